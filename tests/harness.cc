// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

// Runs real programs for the tests, feeds their standard input, gathers their output and collects
// their exit status. A process spawns its child on three pipes, and two threads running pump
// append what arrives to out_ and err_ under one mutex, waking the wait_for calls that look for
// text. Once wait has reaped the child it joins both threads, so the output is then whole. The
// server and client helpers build on this, with binaries chosen by environment settings and a HOME
// from a sandbox, whose destructor deletes that directory.
extern char** environ;

namespace oq::test {
namespace {

// A variable set to the empty string counts as unset.
std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Words are split at white space alone; quotes have no special meaning.
std::vector<std::string> runner() {
  std::vector<std::string> words;
  std::istringstream in(setting("OQ_TEST_RUNNER", ""));
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> command(const std::string& binary, const std::vector<std::string>& args) {
  auto argv = runner();
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

bool on_windows() { return setting("OQ_TEST_PLATFORM", "posix") == "windows"; }

process::process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 const std::string& input, bool keep_stdin_open) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold back end of file. The copies made by dup2 for the child do not have the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Given values replace inherited ones, so a name such as HOME appears once.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The pointers lead into env_strings and argv, which must not change until the spawn has
  // returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  // The parent must also close its copies of the child's ends: with out[1] or err[1] open here,
  // pump would never see end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  stdin_fd_ = in[1];
  // The readers start before input is written. Otherwise a child blocked on a full output pipe
  // would stop reading, and the write here would block as well.
  out_thread_ = std::thread(&process::pump, this, out[0], std::ref(out_));
  err_thread_ = std::thread(&process::pump, this, err[0], std::ref(err_));
  if (!input.empty()) write_stdin(input);
  if (!keep_stdin_open) close_stdin();
}

// The child is killed first so that its pipe ends close and the readers can finish. A thread still
// joinable at its destruction would end the test program.
process::~process() {
  kill();
  close_stdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void process::pump(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken after the read, so out() and err() are not held up while the child is
    // silent.
    std::lock_guard lock(m_);
    into.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

// With SIGPIPE ignored, for the whole test program, writing to a child that has gone fails with an
// error and the remaining bytes are dropped.
void process::write_stdin(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  ::signal(SIGPIPE, SIG_IGN);
  while (left > 0 && stdin_fd_ >= 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void process::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // The -1 makes a second close do nothing and stops later writes.
  stdin_fd_ = -1;
}

int process::wait(clock::duration within) {
  if (reaped_) return status_;
  const auto deadline = clock::now() + within;
  for (;;) {
    int st;
    // The child is polled before the deadline is looked at, so a wait of zero still checks once.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Death by a signal is told as shells do: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    if (clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

void process::kill() {
  // After reaping, the system may give the pid to another process, which must not be signalled.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

std::string process::out() const {
  std::lock_guard lock(m_);
  return out_;
}

std::string process::err() const {
  std::lock_guard lock(m_);
  return err_;
}

// `pred` gets all the output so far and runs with m_ held, so it must not call out() or err(),
// which lock it too.
bool process::wait_for_out(const std::function<bool(const std::string&)>& pred, clock::duration within) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, within, [&] { return pred(out_); });
}

bool process::wait_for_err(const std::function<bool(const std::string&)>& pred, clock::duration within) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, within, [&] { return pred(err_); });
}

bool process::wait_for_err(const std::string& text, clock::duration within) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, within, [&] { return err_.find(text) != std::string::npos; });
}

sandbox::sandbox() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "oq-test-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  std::filesystem::create_directories(pipe_dir());
}

sandbox::~sandbox() {
  std::error_code ec;
  // The error code form does not throw on failure, as a destructor needs.
  std::filesystem::remove_all(home_, ec);
}

std::map<std::string, std::string> sandbox::env() const {
  std::map<std::string, std::string> env{{"HOME", home_}};
  if (on_windows()) env["WINEDEBUG"] = "-all";
  return env;
}

std::vector<std::string> server_command(const std::vector<std::string>& args, bool debug) {
  return command(debug ? setting("OQ_TEST_SERVER_DEBUG", OQ_SERVER_DEBUG_PATH) : setting("OQ_TEST_SERVER", OQ_SERVER_PATH),
                 args);
}

namespace {
std::vector<std::string> wrapped(std::vector<std::string> wrapper, const std::vector<std::string>& cmd) {
  wrapper.insert(wrapper.end(), cmd.begin(), cmd.end());
  return wrapper;
}
}  // namespace

// The order is wrapper, runner, binary. Standard input stays open for the server's life.
relay_server::relay_server(const sandbox& box, bool debug, const std::vector<std::string>& wrapper)
    : proc_(wrapped(wrapper, server_command({}, debug)), box.env(), "", true) {}

std::vector<std::string> relay_server::messages() const { return console_messages(proc_.out()); }

int relay_server::count(const std::string& message) const {
  int n = 0;
  for (const auto& m : messages()) n += m == message;
  return n;
}

bool relay_server::wait_for(const std::string& message, int times, clock::duration within) {
  return proc_.wait_for_out(
      [&](const std::string& out) {
        int n = 0;
        // All output is counted afresh at each wake-up; a line whose LF has not come yet is not
        // counted.
        for (const auto& m : console_messages(out)) n += m == message;
        return n >= times;
      },
      within);
}

bool relay_server::alive() { return proc_.wait(0s) == -1; }

result client(const sandbox& box, const std::vector<std::string>& args, const std::string& input) {
  process p(command(setting("OQ_TEST_CLIENT", OQ_CLIENT_PATH), args), box.env(), input);
  int status = p.wait();
  // The status stays -1 after a time-out, and killing the child lets the output gathered so far be
  // returned.
  if (status == -1) p.kill();
  return {status, p.out(), p.err()};
}

std::vector<std::string> console_messages(const std::string& out, bool* stamps_ok) {
  static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? (.*)$)");
  std::vector<std::string> messages;
  if (stamps_ok) *stamps_ok = true;
  std::size_t start = 0;
  for (std::size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = out.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, stamped)) {
      // A fraction of exactly .000000 clears stamps_ok, while a stamp without a fraction passes.
      // Either way the message is kept.
      if (m[1].matched && m[1].str() == ".000000" && stamps_ok) *stamps_ok = false;
      messages.push_back(m[2].str());
    } else {
      if (line != "DEBUG MODE" && stamps_ok) *stamps_ok = false;
      messages.push_back(line);
    }
  }
  return messages;
}

}  // namespace oq::test
