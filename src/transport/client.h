// SPDX-License-Identifier: MIT
// The client side of the pipes, for the client tool and the tests: connect to a pipe
// by its name as a native client of this platform does.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "transport/pipe_names.h"

namespace oq::transport {

using clock = std::chrono::steady_clock;

// No server took the connection in time, the pipe could not be opened, or the server
// runs but serves no pipe of that name.
class connect_error : public std::runtime_error {
 public:
  explicit connect_error(const std::string& what, bool timed_out = false)
      : std::runtime_error(what), timed_out_(timed_out) {}
  // The server runs, but no pipe of that name exists (a channel that is not registered).
  static connect_error no_such_pipe(const std::string& what) {
    connect_error e(what);
    e.not_found_ = true;
    return e;
  }
  // No server runs at all, which the platform tells at once.
  static connect_error no_server(const std::string& what) {
    connect_error e(what);
    e.no_server_ = true;
    return e;
  }
  // No server took the connection in time (rather than: the pipe cannot be opened).
  bool timed_out() const noexcept { return timed_out_; }
  bool not_found() const noexcept { return not_found_; }
  bool server_missing() const noexcept { return no_server_; }

 private:
  bool timed_out_;
  bool not_found_ = false;
  bool no_server_ = false;
};

struct connect_options {
  // Lets go of the pipe's queue as soon as the connection is taken, so that the next
  // client connects while this one stays: the watch pipe serves any number at once.
  bool shared = false;
};

// How long a client waits for a pipe that is missing while the server runs before it
// says that the pipe does not exist. The server makes a channel's pipes on a thread of
// their own right after it has read the registration, so a client that comes at once
// after `register` (or after the server's "Start relay for" line) finds them missing
// for the moment that thread takes to start and create them: well under a millisecond
// natively, milliseconds under Wine, tens on a loaded machine. A few hundred
// milliseconds cover that many times over and still answer a name that nobody
// registered well within a second; longer would make every such answer slow.
inline constexpr std::chrono::milliseconds missing_pipe_grace{300};

// The registration pipe, which a server serves for as long as it runs: where the
// platform has nothing better, its presence tells that a server runs.
inline constexpr const char* registration_pipe = names::registration;

// The message of connect_error::no_such_pipe for pipe `name` (`where` is its path).
inline std::string no_such_pipe_text(const std::string& name, const std::string& where) {
  return "pipe " + name + " does not exist: the server runs, but serves no such pipe (" + where + ")";
}

// The message of connect_error::no_server for pipe `name` (`where` is its path): a user
// who sees it wants to know how to get a server, not how long the client waited.
inline std::string no_server_text(const std::string& name, const std::string& where) {
  return "no server is running, so pipe " + name + " is not served (" + where +
         "); start one: 'scripts/run' in the source tree, 'systemctl --user start orbiquill-relay', or "
         "orbiquill-relay.exe (under Wine for Windows programs)";
}

class client_stream {
 public:
  virtual ~client_stream() = default;
  // Sends bytes to the server; false when it no longer takes them.
  virtual bool write_all(std::string_view bytes) = 0;
  // Waits until the server writes: the count of bytes read, 0 once the server has
  // ended the connection, -1 when nothing came before the deadline.
  virtual long read_some(char* buf, std::size_t n, clock::time_point deadline) = 0;
  // What has arrived by now, without waiting, as read_some counts it (-1: nothing).
  // Meant for right after read_some, to take a backlog whole: a transport that knows
  // that read emptied the pipe says so without asking the system again.
  virtual long read_now(char* buf, std::size_t n) { return read_some(buf, n, clock::now() - std::chrono::seconds(1)); }
  // Says that nothing more will be written and waits until the server has taken all
  // that was; false when the deadline passed first.
  virtual bool finish(clock::time_point deadline) = 0;

 protected:
  // Reads and drops what the server still sends until it hangs up; false when the
  // deadline passed first.
  bool read_to_end(clock::time_point deadline);
};

// Bytes of one read, handed out to read_some calls that ask for fewer.
struct read_chunk {
  char bytes[4096];
  std::size_t ready = 0, got = 0;

  bool empty() const { return ready == got; }
  void filled(std::size_t n) {
    ready = 0;
    got = n;
  }
  long take(char* buf, std::size_t n) {
    const std::size_t k = std::min(n, got - ready);
    std::copy_n(bytes + ready, k, buf);
    ready += k;
    return static_cast<long>(k);
  }
};

// Connects to the pipe named `name` (no namespace prefix), waiting up to `timeout`
// for a server to take the connection.
std::unique_ptr<client_stream> connect_client(const std::string& name, std::chrono::milliseconds timeout,
                                              const connect_options& options = {});

// The names of the pipes that a server serves right now, as this platform shows them:
// the pipe namespace on Windows; on the FIFO transport the pipe nodes in the pipe
// directory (never their helper nodes), and none when no server holds that directory,
// since nodes outlive a server that was killed. Unsorted. Throws pipe_error when the
// platform cannot list them.
std::vector<std::string> list_pipes();

// The characters besides NUL that no pipe name may hold here: '/' everywhere, and '\'
// on Windows, where path normalisation could lead a name to another pipe.
std::string_view forbidden_name_characters();

// UTF-16 text as UTF-8 and back, for the library's wide-character calls on Windows
// (defined there only). Nothing for a lone surrogate or bytes that are not UTF-8:
// refused, never replaced.
std::optional<std::string> utf8_from_utf16(std::wstring_view text);
std::optional<std::wstring> utf16_from_utf8(std::string_view text);

// The program's arguments as UTF-8, the encoding of names on the wire (Windows hands
// main() its arguments in the ANSI code page).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Bytes from standard input as they arrive, at most n: the count, 0 at its end.
long read_input(char* buf, std::size_t n);

// Standard input and output pass bytes unchanged (no newline translation).
void set_binary_stdio();

}  // namespace oq::transport
