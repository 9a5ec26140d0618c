// SPDX-License-Identifier: MIT
// The client side of the pipes, for the client tool and the tests: connect to a pipe
// by its name as a native client of this platform does.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oq::transport {

using clock = std::chrono::steady_clock;

// No server took the connection in time, or the pipe could not be opened.
class connect_error : public std::runtime_error {
 public:
  explicit connect_error(const std::string& what, bool timed_out = false, bool not_found = false)
      : std::runtime_error(what), timed_out_(timed_out), not_found_(not_found) {}
  // No server took the connection in time (rather than: the pipe cannot be opened).
  bool timed_out() const noexcept { return timed_out_; }
  // A server runs, but it has no pipe of that name (asked for with report_missing).
  bool not_found() const noexcept { return not_found_; }

 private:
  bool timed_out_;
  bool not_found_;
};

struct connect_options {
  // Lets go of the pipe's queue as soon as the connection is taken, so that the next
  // client connects while this one stays: the watch pipe serves any number at once.
  bool shared = false;
  // When a server runs but the pipe stays missing for a moment (a server that has no
  // such pipe), fails with not_found() instead of waiting until the time-out.
  bool report_missing = false;
};

class client_stream {
 public:
  virtual ~client_stream() = default;
  // Sends bytes to the server; false when it no longer takes them.
  virtual bool write_all(std::string_view bytes) = 0;
  // Waits until the server writes: the count of bytes read, 0 once the server has
  // ended the connection, -1 when nothing came before the deadline.
  virtual long read_some(char* buf, std::size_t n, clock::time_point deadline) = 0;
  // Says that nothing more will be written and waits until the server has taken all
  // that was; false when the deadline passed first.
  virtual bool finish(clock::time_point deadline) = 0;
};

// Connects to the pipe named `name` (no namespace prefix), waiting up to `timeout`
// for a server to take the connection.
std::unique_ptr<client_stream> connect_client(const std::string& name, std::chrono::milliseconds timeout,
                                              const connect_options& options = {});

// How long a missing pipe may stay missing while its server runs before report_missing
// calls it not found: a server makes its pipes one after another as it starts.
inline constexpr std::chrono::milliseconds missing_grace{1000};

// The names of the pipes that a server serves right now, as this platform shows them:
// the pipe namespace on Windows; on the FIFO transport the pipe nodes in the pipe
// directory (never their helper nodes), and none when no server holds that directory,
// since nodes outlive a server that was killed. Unsorted. Throws pipe_error when the
// platform cannot list them.
std::vector<std::string> list_pipes();

// The program's arguments as UTF-8, the encoding of names on the wire (Windows hands
// main() its arguments in the ANSI code page).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Bytes from standard input as they arrive, at most n: the count, 0 at its end.
long read_input(char* buf, std::size_t n);

// Standard input and output pass bytes unchanged (no newline translation).
void set_binary_stdio();

}  // namespace oq::transport
