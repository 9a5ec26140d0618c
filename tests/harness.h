// SPDX-License-Identifier: MIT
// Real processes for the system tests: the server and the client tool, started as a
// user starts them, natively or under a runner such as wine64.
//
// Configuration (environment):
//   OQ_TEST_SERVER, OQ_TEST_SERVER_DEBUG, OQ_TEST_CLIENT  the binaries (defaults: this build's)
//   OQ_TEST_RUNNER    a command put before each binary, e.g. "wine64"
//   OQ_TEST_PLATFORM  "posix" (default) or "windows"
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oq::test {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Generous: these wait for processes on a machine that may be slow and busy.
inline constexpr auto patience = 60s;

bool on_windows();

// A child process with its standard streams on pipes.
class process {
 public:
  process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::string& input = "", bool keep_stdin_open = false);
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit status; -1 when the deadline passed.
  int wait(clock::duration within = patience);
  void kill();
  std::string out() const;
  std::string err() const;
  // Waits until `pred(stdout)` holds; false at the deadline.
  bool wait_for_out(const std::function<bool(const std::string&)>& pred, clock::duration within = patience);
  bool wait_for_err(const std::function<bool(const std::string&)>& pred, clock::duration within = patience);
  // Waits until standard error holds `text`: the two streams are read by threads of
  // their own, so a line on one says nothing of what the other has delivered yet.
  bool wait_for_err(const std::string& text, clock::duration within = patience);
  void write_stdin(const std::string& bytes);
  void close_stdin();

 private:
  void pump(int fd, std::string& into);
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

// One test's world: its own home directory (and so its own FIFO directory) on POSIX.
class sandbox {
 public:
  sandbox();
  ~sandbox();
  const std::string& home() const { return home_; }
  std::string pipe_dir() const { return home_ + "/.wine/dosdevices/pipe"; }
  std::map<std::string, std::string> env() const;

 private:
  std::string home_;
};

struct result {
  int status;
  std::string out, err;
};

// The server's command line (with the runner, if any), with `args` after it.
std::vector<std::string> server_command(const std::vector<std::string>& args = {}, bool debug = false);

// A running server, started by the constructor and ended by the destructor.
class relay_server {
 public:
  // `wrapper`: a command put before the server's, e.g. a shell that sets limits and
  // then runs "$@".
  explicit relay_server(const sandbox& box, bool debug = false, const std::vector<std::string>& wrapper = {});
  // Console messages without their time stamps, in order; the "DEBUG MODE" line as it is.
  std::vector<std::string> messages() const;
  int count(const std::string& message) const;
  // Waits until `message` has been printed at least `times` times.
  bool wait_for(const std::string& message, int times = 1, clock::duration within = patience);
  bool wait_started() { return wait_for("OrbiquillRelayServer started."); }
  std::string err() const { return proc_.err(); }
  // Standard error is read apart from standard output: what it says may come later.
  bool wait_for_err(const std::string& text, clock::duration within = patience) {
    return proc_.wait_for_err([&](const std::string& err) { return err.find(text) != std::string::npos; }, within);
  }
  std::string out() const { return proc_.out(); }
  bool alive();
  pid_t pid() const { return proc_.pid(); }
  // Ends it at once (SIGKILL), as a crash would.
  void kill() { proc_.kill(); }

 private:
  process proc_;
};

// Runs the client tool to its end.
result client(const sandbox& box, const std::vector<std::string>& args, const std::string& input = "");

// Splits console output into lines; checks each time stamp's form.
std::vector<std::string> console_messages(const std::string& out, bool* stamps_ok = nullptr);

}  // namespace oq::test
