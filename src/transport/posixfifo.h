// SPDX-License-Identifier: MIT
// FIFO transport: each pipe is a FIFO in the pipe directory of the user's Wine prefix.
//
// A FIFO carries bytes one way, so a pipe NAME has three nodes:
//   NAME        FIFO, client to server (a plain `printf ... > NAME` works);
//   NAME.reply  FIFO, server to client;
//   NAME.lock   empty file; protocol clients queue on it with an exclusive fcntl
//               lock (Windows programs under Wine: LockFileEx), so both take turns.
// At each connection the server swaps fresh FIFOs in under both names, so a
// connection owns its two FIFOs: a later client can neither join it, nor read what was
// meant for it, nor leave bytes behind for the next one. docs/protocol.md has the
// client's side.
#pragma once

#include <string>
#include <string_view>

#include "transport/transport.h"

namespace oq::transport {

// $HOME (or the password database's home directory) + "/.wine/dosdevices/pipe".
// Worked out once.
const std::string& wine_pipe_root();

// Writes all of `bytes` to a blocking descriptor; false when it takes no more.
bool write_fd(int fd, std::string_view bytes);

class posixfifo final : public transport {
 public:
  posixfifo();
  pipe_handle createpipe(const std::string& name) override;
  void connectpipe(pipe& p) override;
  void disconnectpipe(pipe& p) override;
  void closepipe(pipe& p) override;
  std::optional<line_fields> readpipe(pipe& p) override;
  bool writepipe(pipe& p, const data_to_write& data) override;
  pipe_handle createsharedpipe(const std::string& name) override;
  pipe_handle acceptpipe(pipe& p) override;
  void cancelpipe(pipe& connection) noexcept override;
  bool trywrites() const override { return true; }
  bool trywritepipe(pipe& connection, std::string_view framed) override;
  bool writeline(pipe& connection, std::string_view head, const line_fields& fields) override;
  bool waitwritable(pipe& connection) override;
  void stoppipe(pipe& p) noexcept override;
  bool stops() const override { return true; }
  resource_limits limits() override;
  // In and out while a client is connected; an accepted connection has its wake pipe too.
  std::size_t descriptors_per_pipe() const override { return 2; }
  std::size_t descriptors_per_connection() const override { return 4; }
  std::optional<std::string> unavailable() override;
};

}  // namespace oq::transport
