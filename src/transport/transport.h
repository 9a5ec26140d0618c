// SPDX-License-Identifier: MIT
// The pipe transport: six operations on pipe handles, the same on every platform.
// The relay reaches pipes only through this interface; which implementation it gets
// is decided when the program is built (platform_transport()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace oq::transport {

// The fields of one line, in order; at least one (an empty line is one empty field).
using line_fields = std::vector<std::string>;

// What writepipe sends: line fields, or a text value (the empty text stands for
// "no data yet").
using data_to_write = std::variant<line_fields, std::string>;

// Per-pipe state of a transport. Opaque to callers; destroying a handle frees what it
// holds in this process (open descriptors) but never removes a pipe that closepipe
// would remove.
struct pipe {
  virtual ~pipe() = default;
};
using pipe_handle = std::unique_ptr<pipe>;

// A failed pipe operation: what was done, on which pipe, and the platform's error code
// and message.
class pipe_error : public std::runtime_error {
 public:
  pipe_error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A line that the framing refuses: not valid UTF-8, or longer than max_line_bytes
// before its LF. Its bytes are consumed.
class bad_line : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one server process may hold at once, as the platform allows it.
struct resource_limits {
  std::size_t descriptors = SIZE_MAX;  // open descriptors; SIZE_MAX: no such limit
  std::size_t threads = 4096;
  // What a user raises when the descriptors run short, and how.
  std::string descriptor_hint;
  // The same for threads; empty where the bound is the process's own.
  std::string thread_hint;
};

class transport {
 public:
  virtual ~transport() = default;
  // Creates the pipe; throws pipe_error when it cannot be created.
  virtual pipe_handle createpipe(const std::string& name) = 0;
  // Waits until a client is connected; throws pipe_error on failure.
  virtual void connectpipe(pipe& p) = 0;
  // Ends the current client's connection; throws pipe_error on failure.
  virtual void disconnectpipe(pipe& p) = 0;
  // Removes the pipe; throws pipe_error on failure.
  virtual void closepipe(pipe& p) = 0;
  // The next line, or nothing when the client has gone before a whole line arrived.
  // Throws bad_line for a line the framing refuses.
  virtual std::optional<line_fields> readpipe(pipe& p) = 0;
  // Sends one framed line; false when the client cannot take it. Never throws.
  virtual bool writepipe(pipe& p, const data_to_write& data) = 0;

  // Pipes that serve any number of clients at once (the watch pipe). A transport that
  // has none throws pipe_error from each of these.
  //
  // Creates such a pipe; the same users may connect as to any other pipe.
  virtual pipe_handle createsharedpipe(const std::string& name);
  // Waits for the next client and hands its connection out as a handle of its own, on
  // which readpipe and writepipe work as on any pipe (one thread may read while another
  // writes); the pipe goes on taking clients. Dropping the handle ends the connection.
  virtual pipe_handle acceptpipe(pipe& p);
  // Ends an accepted connection's waits from any thread: a readpipe or writepipe that
  // blocks on it, or comes later, returns at once (no line; false). Never throws.
  virtual void cancelpipe(pipe& connection) noexcept;
  // Whether trywritepipe can ever succeed on this transport's accepted connections.
  virtual bool trywrites() const { return false; }
  // Sends the bytes of one line on an accepted connection, its CR LF included (as
  // frame() gives them), only if the pipe takes them whole at once, without a wait:
  // true when sent; false, with nothing sent, when it has no room, the line is long, or
  // the connection has failed (writepipe then says which). Never throws. Taking the
  // bytes lets one line built once go to many connections.
  virtual bool trywritepipe(pipe& connection, std::string_view framed);
  // Sends one framed line on an accepted connection: `head`, then a TAB and each of
  // `fields` (a last field ending in LF without it), then CR LF, without building the
  // line in one piece: a watcher's event carries a host line that others share.
  virtual bool writeline(pipe& connection, std::string_view head, const line_fields& fields);
  // Waits until an accepted connection has room for a line, or has failed (a write then
  // says so); false once it was cancelled. Where the transport cannot tell, at once.
  virtual bool waitwritable(pipe& connection);

  // Stops a pipe of createpipe for good, from any thread: the connectpipe, readpipe or
  // writepipe that blocks on it returns (connectpipe and readpipe throw pipe_error,
  // writepipe gives false), and so does every later one. Returns once no call on it
  // blocks any more. Where the transport cannot end such a wait, a wait goes on until
  // its client comes or goes.
  virtual void stoppipe(pipe& p) noexcept;
  // Whether stoppipe ends such waits on this transport.
  virtual bool stops() const { return false; }

  // The bounds of the process, raised first where it may raise them itself (the
  // soft descriptor limit to the hard one). Called once, at start.
  virtual resource_limits limits() { return {}; }
  // Descriptors that a pipe of createpipe holds while a client is connected, and
  // that an accepted connection holds.
  virtual std::size_t descriptors_per_pipe() const { return 0; }
  virtual std::size_t descriptors_per_connection() const { return 0; }
  // Why no pipe can be made now (with what to do about it), or nothing.
  virtual std::optional<std::string> unavailable() { return std::nullopt; }
};

// The transport of the platform this program was built for.
transport& platform_transport();

// The platform's text for an error code of pipe_error.
std::string error_text(int code);

// Whether an error code of pipe_error says that the process ran short of something
// that comes back (descriptors, memory, disk space): the operation may succeed later,
// and the pipe stays usable.
bool transient_error(int code);

// Writes bytes to standard output or standard error with one system call, so that a
// console line from one thread is never split or interleaved with another's, and
// reaches a file or pipe at once.
enum class console_stream { out, err };
void write_console(console_stream s, std::string_view bytes);
// Writes as write_console does only when the console takes the bytes now, without a
// wait; false, with nothing written, when it might not (or the platform cannot tell).
bool write_console_now(console_stream s, std::string_view bytes);

}  // namespace oq::transport
