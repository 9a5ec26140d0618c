// SPDX-License-Identifier: MIT
// A transport in memory, for testing the relay without real pipes. It behaves like the
// Windows one where they differ: a name is held while its handle lives, and creating
// a held name fails with 231. Failures can be injected. It cannot stop a waiting end
// (stops() is false), so the relay's way with such a transport is tested here too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transport/framing.h"
#include "transport/transport.h"

namespace oq::test {

using namespace std::chrono_literals;

class memory_transport final : public oq::transport::transport {
 public:
  // One client's connection, as the client sees it.
  class connection {
   public:
    void send(const std::string& bytes);
    // The next line the server wrote, CR LF included; nothing at the deadline.
    std::optional<std::string> read_line(std::chrono::milliseconds within = 30s);
    // Whatever the server wrote and the client has not read yet.
    std::string unread();
    bool ended_by_server();
    void close();

   private:
    friend class memory_transport;
    memory_transport* t_ = nullptr;
    std::string to_server_, to_client_;
    bool client_closed_ = false, server_closed_ = false;
  };

  // Test side: connects to a pipe once it exists and the server accepts the client;
  // nothing at the deadline.
  std::shared_ptr<connection> connect(const std::string& name, std::chrono::milliseconds within = 30s);
  // The next creation of `name` fails with `code`.
  void fail_create(const std::string& name, int code);
  // The next `times` calls of connectpipe on `name` fail.
  void fail_connect(const std::string& name, int times = 1);
  bool exists(const std::string& name);
  // Waits until the server waits for a client on `name` (connectpipe).
  bool wait_listening(const std::string& name, std::chrono::milliseconds within = 30s);
  int disconnects(const std::string& name);
  // Every call that blocks from now on, and every later call, waits for ever: a test
  // ends while the server's tasks still run, and they must not touch it again.
  void park();

  oq::transport::pipe_handle createpipe(const std::string& name) override;
  void connectpipe(oq::transport::pipe& p) override;
  void disconnectpipe(oq::transport::pipe& p) override;
  void closepipe(oq::transport::pipe& p) override;
  std::optional<oq::transport::line_fields> readpipe(oq::transport::pipe& p) override;
  bool writepipe(oq::transport::pipe& p, const oq::transport::data_to_write& data) override;

 private:
  struct pipe_state {
    std::string name;
    bool listening = false;
    std::deque<std::shared_ptr<connection>> waiting;
    std::shared_ptr<connection> current;
    int disconnects = 0;
  };
  struct handle;
  void release(const std::shared_ptr<pipe_state>& s);
  std::shared_ptr<pipe_state> state_of(oq::transport::pipe& p);
  void park_if_parked(std::unique_lock<std::mutex>& lock);

  std::mutex m_;
  std::condition_variable cv_;
  bool parked_ = false;
  std::map<std::string, std::shared_ptr<pipe_state>> pipes_;
  std::map<std::string, int> create_failures_;
  std::map<std::string, int> connect_failures_;
};

// A transport that lives as long as the process: tasks left running by a test may
// still be blocked in it.
memory_transport& new_memory_transport();

}  // namespace oq::test
