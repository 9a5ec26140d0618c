// SPDX-License-Identifier: MIT
// Soak test with faults: runs the real server binary over real FIFOs in a temporary
// home directory, loads it from many threads for a bounded time, injects faults, and
// checks every answer, the channels' final data, and the server's fds, threads and
// memory from one round to the next. Prints its figures; exits 1 on any failure.
//
// Host lines identify themselves: "c<channel>\t<seq>\t<payload>\t<checksum>", so a
// receiver can tell a torn line, a line of another channel and a stale line apart.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent_protocol.h"
#include "rss_trend.h"
#include "transport/client.h"
#include "transport/framing.h"
#include "transport/posixfifo.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oq::transport::clock;

// ---- failures and figures -------------------------------------------------------

std::mutex failures_mutex;
std::vector<std::string> failures;
std::atomic<bool> failed{false};

void fail(const std::string& what) {
  std::lock_guard lock(failures_mutex);
  // Names with control characters show escaped, as on the server's console.
  if (failures.size() < 50) failures.push_back(oq::transport::printable(what));
  failed = true;
}

struct figures {
  std::atomic<long> host_lines{0}, requests{0}, answers_checked{0}, registrations{0};
  std::atomic<long> host_sessions{0}, receiver_sessions{0};
  std::atomic<long> killed_mid_line{0}, killed_at_random{0}, left_mid_line{0};
  std::atomic<long> bad_utf8{0}, over_long{0}, bad_then_good{0};
  std::atomic<long> dup_names{0}, slash_names{0}, control_names{0}, bad_registrations{0};
  std::atomic<long> burst_registrations{0}, plain_writes{0};
  std::atomic<long> native_calls{0}, windows_calls{0};  // of the mixed run
  std::atomic<long> torn{0}, foreign{0}, unknown{0}, stale{0}, wrong_count{0}, lost{0};
  std::atomic<long> watch_events{0}, watch_sessions{0}, watchers_killed_mid_line{0}, watchers_killed_at_random{0};
  std::atomic<long> watchers_left_mid_line{0}, watch_bad_requests{0}, out_of_order{0}, wrong_missed{0};
  std::atomic<long> slow_missed{0}, steady_missed{0};  // changes conflated away, by the live watchers
} fig;

// ---- the server -----------------------------------------------------------------

struct server_proc {
  pid_t pid = -1;
  std::string out_path, err_path;
  // The watchdog reaps under this lock, so once the run has ended and killed the
  // server itself, the watchdog never takes that end for a death.
  std::mutex reap;
  bool stopping = false;
};
// Never destroyed: the detached watchdog may still wake while the program exits.
server_proc& server = *new server_proc;

bool server_alive() {
  int status;
  return ::waitpid(server.pid, &status, WNOHANG) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

long count_entries(const std::string& dir) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}

long server_fds() { return count_entries("/proc/" + std::to_string(server.pid) + "/fd"); }
long server_tasks() { return count_entries("/proc/" + std::to_string(server.pid) + "/task"); }
long server_rss_kib() {
  std::ifstream f("/proc/" + std::to_string(server.pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kib;
      f >> kib;
      return kib;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

// ---- the client protocol, by hand ---------------------------------------------------
// Queue on NAME.lock, open NAME.reply for reading, then NAME for writing, wait for the
// renewal and check for a reply stream; the server has ended the connection when
// NAME.reply hangs up. Used where the driver must see every
// byte (receivers) or die at a chosen moment (children that are killed).

std::string pipe_dir;

using oq::transport::write_fd;

struct raw_client {
  int lock = -1, reply = -1, requests = -1;
  ~raw_client() { close_all(); }
  void close_all() {
    for (int* fd : {&requests, &reply, &lock})
      if (*fd >= 0) ::close(*fd), *fd = -1;
  }
  bool connect(const std::string& pipe) {
    const std::string path = pipe_dir + "/" + pipe;
    lock = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(lock, F_OFD_SETLKW, &whole) != 0)
      if (errno != EINTR) return false;
    for (;;) {
      reply = ::open((path + ".reply").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (reply < 0) return false;
      do requests = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      while (requests < 0 && errno == EINTR);
      if (requests < 0) return false;
      // Nothing is sent before the server has swapped fresh FIFOs in under both names.
      for (bool fresh = false; !fresh;) {
        fresh = true;
        for (auto [p, fd] : {std::pair{path, requests}, std::pair{path + ".reply", reply}}) {
          struct stat at, mine;
          if (::stat(p.c_str(), &at) == 0 && ::fstat(fd, &mine) == 0 && at.st_ino == mine.st_ino) fresh = false;
        }
        if (!fresh) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // An end of file before anything was sent: this joined the connection of a
      // client that died before the renewal, one with no reply stream. Again, then.
      char c;
      ssize_t n;
      do n = ::read(reply, &c, 1);
      while (n < 0 && errno == EINTR);
      if (n != 0) {
        if (n == 1) early.assign(1, c);
        return true;
      }
      ::close(requests), requests = -1;
      ::close(reply), reply = -1;
    }
  }
  std::string early;  // a reply byte that the connection check took
  bool write_all(std::string_view bytes) { return write_fd(requests, bytes); }
  // Sends `bytes` while reading replies (a server blocked on a full reply FIFO reads no
  // more requests), ends the requests, and gathers every reply byte until the server
  // hangs up. A write that fails because the server hung up ends the sending.
  std::optional<std::string> exchange(std::string_view bytes, clock::time_point deadline) {
    ::fcntl(requests, F_SETFL, ::fcntl(requests, F_GETFL) | O_NONBLOCK);
    std::string got = std::move(early);
    char buf[8192];
    for (;;) {
      if (bytes.empty() && requests >= 0) ::close(requests), requests = -1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p[2] = {{reply, POLLIN, 0}, {requests, POLLOUT, 0}};
      int r = ::poll(p, requests >= 0 ? 2 : 1, static_cast<int>(left));
      if (r <= 0) continue;
      if (requests >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::write(requests, bytes.data(), std::min<std::size_t>(bytes.size(), 65536));
        if (n > 0)
          bytes.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          bytes = {};
      }
      if (p[0].revents) {
        ssize_t n = ::read(reply, buf, sizeof buf);
        if (n > 0)
          got.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
          return got;
        else if (errno != EINTR && errno != EAGAIN)
          return std::nullopt;
      }
    }
  }
};

// ---- channels and their lines ---------------------------------------------------

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct channel {
  int id;
  std::string name;  // as registered
  std::mutex host_turn;  // one host client at a time, so "the last line" is defined
  std::mutex m;
  std::uint64_t next_seq = 1;
  std::unordered_set<std::uint64_t> sent;       // lines whose every byte was written
  std::unordered_set<std::uint64_t> forbidden;  // lines sent after a refused one
  std::unordered_set<std::uint64_t> taken;      // lines the server surely took (a change each)
  std::vector<std::uint64_t> last;              // what it must serve now: any of these
  std::uint64_t confirmed = 0;                  // seq the server is known to have taken
  bool plain_only = false;                      // hosts are plain writers, alone on it

  std::string host_pipe() const { return "oq_td_pipe-" + name + "-H"; }
  std::string receiver_pipe() const { return "oq_td_pipe-" + name + "-R"; }
};
std::vector<std::unique_ptr<channel>> channels;

const char* const payload_pieces[] = {"EURUSD", "buy", "1.0850", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\x88", "-", "0"};

std::string make_line(const channel& c, std::uint64_t seq, std::mt19937_64& rng) {
  std::string payload;
  std::size_t pieces = rng() % 12 == 0 ? 1000 + rng() % 6000 : rng() % 30;
  for (std::size_t i = 0; i < pieces; ++i) payload += payload_pieces[rng() % std::size(payload_pieces)];
  std::string body = "c" + std::to_string(c.id) + "\t" + std::to_string(seq) + "\t" + payload;
  char sum[20];
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(fnv1a(body)));
  return body + "\t" + sum;
}

std::uint64_t take_seq(channel& c) {
  std::lock_guard lock(c.m);
  return c.next_seq++;
}
void mark_sent(channel& c, std::uint64_t seq) {
  std::lock_guard lock(c.m);
  c.sent.insert(seq);
}

// Checks one answer line (CR LF removed) of channel c; gives its seq.
std::optional<std::uint64_t> check_answer(channel& c, const std::string& line, std::uint64_t at_least,
                                          const char* where) {
  fig.answers_checked++;
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    f.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  const std::string who = "channel c" + std::to_string(c.id) + " (" + where + "): ";
  if (f.size() != 4 || f[3].size() != 16) {
    fig.torn++;
    fail(who + "torn answer: " + line.substr(0, 80));
    return std::nullopt;
  }
  char sum[20];
  std::snprintf(sum, sizeof sum, "%016llx",
                static_cast<unsigned long long>(fnv1a(std::string_view(line).substr(0, line.size() - 17))));
  if (f[3] != sum) {
    fig.torn++;
    fail(who + "answer with a wrong checksum: " + line.substr(0, 80));
    return std::nullopt;
  }
  if (f[0] != "c" + std::to_string(c.id)) {
    fig.foreign++;
    fail(who + "answer from " + f[0]);
    return std::nullopt;
  }
  std::uint64_t seq = std::stoull(f[1]);
  std::lock_guard lock(c.m);
  if (c.forbidden.count(seq)) {
    fig.unknown++;
    fail(who + "served line " + f[1] + ", which came after a refused line");
  } else if (!c.sent.count(seq)) {
    fig.unknown++;
    fail(who + "served line " + f[1] + ", which was never sent whole");
  } else if (seq < at_least) {
    fig.stale++;
    fail(who + "stale answer " + f[1] + "; the server had taken " + std::to_string(at_least));
  }
  return seq;
}

std::vector<std::string> split_replies(const std::string& bytes, bool& whole) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  whole = true;
  while (start < bytes.size()) {
    auto lf = bytes.find("\r\n", start);
    if (lf == std::string::npos) {
      whole = false;
      break;
    }
    lines.push_back(bytes.substr(start, lf - start));
    start = lf + 2;
  }
  return lines;
}

constexpr auto client_timeout = 60s;

// ---- children that are killed -------------------------------------------------------

std::string self_exe;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd, int stdin_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, STDIN_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The child: connects as a protocol client, writes its bytes (which end inside a
// line), says so on stdout, and waits to be killed.
int child_main(const std::string& pipe, const std::string& bytes) {
  pipe_dir = std::string(std::getenv("HOME")) + "/.wine/dosdevices/pipe";
  raw_client cl;
  if (!cl.connect(pipe)) return 3;
  // A watcher lets go of the queue once connected, as every watcher does; it then dies
  // holding only its connection.
  if (pipe == "oq_watch_pipe") ::close(cl.lock), cl.lock = -1;
  cl.write_all(bytes);
  (void)!::write(STDOUT_FILENO, "R", 1);
  for (;;) ::pause();
}

// Runs a child that sends `bytes` on `pipe`; kills it once it has written them all
// (at_random false), or after a random short while, wherever it is then.
void native_kill_child(const std::string& pipe, const std::string& bytes, bool at_random, std::mt19937_64& rng) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe2: " + std::string(std::strerror(errno)));
  pid_t pid = spawn({self_exe, "--child", pipe, bytes}, p[1]);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return fail("cannot start a child");
  }
  if (at_random) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  } else {
    pollfd pf{p[0], POLLIN, 0};
    char c;
    if (::poll(&pf, 1, 60000) != 1 || ::read(p[0], &c, 1) != 1) fail("child on " + pipe + " did not get through");
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(p[0]);
}


// ---- the clients: native ones, or Windows agents under Wine ------------------------

// What the workers do to the server's pipes, on either platform.
struct client_side {
  virtual ~client_side() = default;
  // Sends lines, then tail (which a refused line may cut short), and waits until the
  // server has taken all; "" when it went so, else what failed.
  virtual std::string host(const std::string& pipe, const std::string& lines, const std::string& tail,
                           bool refused) = 0;
  // Sends requests while gathering the replies; false with the reason in `out` when
  // the exchange did not end. `answers` is how many replies the requests ask for.
  virtual bool exchange(const std::string& pipe, const std::string& requests, int answers, std::string& out) = 0;
  // A client that sends bytes on pipe and is killed with SIGKILL: once all is written
  // (at_random false), or at a random moment.
  virtual void kill_child(const std::string& pipe, const std::string& bytes, bool at_random,
                          std::mt19937_64& rng) = 0;
  virtual void register_at_once(const std::vector<std::string>& lines) = 0;
  virtual bool exist(const std::vector<std::string>& pipes) = 0;
  // Whether plain one-way writers (printf LINE > NODE) exist on this platform.
  virtual bool plain_writers() const = 0;
  // Whether answers that a dropped client had not read stay readable.
  virtual bool keeps_unread_answers() const = 0;
  // The server's handles where they are not all file descriptors; -1 where they are,
  // -2 when they could not be counted.
  virtual long server_handles() = 0;
};

class native_side final : public client_side {
 public:
  std::string host(const std::string& pipe, const std::string& lines, const std::string& tail,
                   bool refused) override {
    auto cl = oq::transport::connect_client(pipe, client_timeout);
    if (!cl->write_all(lines)) return "the server stopped taking lines";
    if (!tail.empty() && !cl->write_all(tail) && !refused) return "could not send the tail";
    if (!cl->finish(clock::now() + client_timeout)) return "no hang-up in time";
    return "";
  }
  bool exchange(const std::string& pipe, const std::string& requests, int, std::string& out) override {
    raw_client cl;
    if (!cl.connect(pipe)) return out = "cannot connect", false;
    auto replies = cl.exchange(requests, clock::now() + client_timeout);
    if (!replies) return out = "no hang-up in time", false;
    out = std::move(*replies);
    return true;
  }
  void kill_child(const std::string& pipe, const std::string& bytes, bool at_random,
                  std::mt19937_64& rng) override {
    native_kill_child(pipe, bytes, at_random, rng);
  }
  void register_at_once(const std::vector<std::string>& lines) override;
  bool exist(const std::vector<std::string>& pipes) override {
    return std::all_of(pipes.begin(), pipes.end(),
                       [](const std::string& p) { return fs::exists(pipe_dir + "/" + p + ".lock"); });
  }
  bool plain_writers() const override { return true; }
  bool keeps_unread_answers() const override { return true; }
  long server_handles() override { return -1; }
};

// One Windows client process under Wine, asked over its standard input.
class agent {
 public:
  static std::unique_ptr<agent> start(const std::vector<std::string>& command) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) return ::close(in[0]), ::close(in[1]), nullptr;
    auto a = std::make_unique<agent>();
    a->pid_ = spawn(command, out[1], in[0]);
    ::close(in[0]);
    ::close(out[1]);
    a->to_ = in[1];
    a->from_ = out[0];
    if (a->pid_ < 0) return nullptr;
    return a;
  }
  ~agent() {
    ::close(to_);  // its end of input: it exits
    ::close(from_);
    if (killed_) return;
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool send(const std::string& request) { return write_fd(to_, request); }
  // The next answer line, or nullopt when the agent has gone or gave no answer before
  // the deadline.
  std::optional<std::string> answer(clock::time_point deadline) {
    for (;;) {
      auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string call(const std::string& request) {
    // The agent's own waits end within the client time-out; this is its margin.
    auto a = send(request + "\n") ? answer(clock::now() + 3 * client_timeout) : std::nullopt;
    if (!a) broken = true;
    return a ? *a : "E the agent has gone or hangs";
  }
  bool broken = false;
  void kill() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    killed_ = true;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool killed_ = false;
  std::string buf_;
};

class wine_side final : public client_side {
 public:
  wine_side(std::string wine, std::string agent_exe, std::string server_exe)
      : command_{std::move(wine), std::move(agent_exe)}, server_exe_(std::move(server_exe)) {}

  std::string host(const std::string& pipe, const std::string& lines, const std::string& tail,
                   bool refused) override {
    auto a = call("H " + hex(pipe) + " " + hex(lines) + " " + hex(tail) + (refused ? " 1" : " 0"));
    return a[0] == 'K' ? "" : a.substr(2);
  }
  bool exchange(const std::string& pipe, const std::string& requests, int answers, std::string& out) override {
    auto a = call("X " + hex(pipe) + " " + hex(requests) + " " + std::to_string(answers));
    auto bytes = a[0] == 'K' && a.size() > 2 ? oq::soak::from_hex(a.substr(2)) : std::nullopt;
    out = bytes ? *bytes : a.substr(std::min<std::size_t>(2, a.size()));
    return bytes.has_value();
  }
  void kill_child(const std::string& pipe, const std::string& bytes, bool at_random,
                  std::mt19937_64& rng) override {
    auto a = agent::start(command_);
    if (!a) return fail("cannot start an agent");
    if (!a->send("C " + hex(pipe) + " " + hex(bytes) + "\n")) fail("agent for " + pipe + " has gone");
    if (at_random) {
      // Starting a Windows process takes Wine a good part of this: the kill lands in
      // the start, the queue, the connection or the writing.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    } else if (a->answer(clock::now() + client_timeout) != std::optional<std::string>("K")) {
      fail("child on " + pipe + " did not get through");
    }
    a->kill();
  }
  void register_at_once(const std::vector<std::string>& lines) override {
    std::string request = "B";
    for (const auto& l : lines) request.append(" ").append(hex(l));
    auto a = call(request);
    if (a[0] != 'K') return fail("registrations: " + a.substr(2));
    fig.registrations += static_cast<long>(lines.size());
  }
  bool exist(const std::vector<std::string>& pipes) override {
    std::string request = "Q";
    for (const auto& p : pipes) request.append(" ").append(hex(p));
    return call(request) == "K";
  }
  bool plain_writers() const override { return false; }
  bool keeps_unread_answers() const override { return false; }
  // Most Windows handles (events, threads, pipes) have no file descriptor under Wine.
  long server_handles() override {
    auto a = call("N " + hex(server_exe_));
    if (a.size() > 2 && a[0] == 'K') return std::atol(a.c_str() + 2);
    // A check that cannot be made fails the run; once, since the count is polled and
    // the reason (say, a second server of that name in the prefix) stays.
    static std::once_flag said;
    std::call_once(said, [&] { fail("cannot count the server's handles: " + a.substr(std::min<std::size_t>(2, a.size()))); });
    return -2;
  }

 private:
  static std::string hex(std::string_view bytes) { return oq::soak::to_hex(bytes); }

  // Agents are kept between requests: each start costs Wine some 100 ms.
  std::string call(const std::string& request) {
    std::unique_ptr<agent> a;
    {
      std::lock_guard lock(m_);
      if (!idle_.empty()) {
        a = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!a) a = agent::start(command_);
    if (!a) return "E cannot start an agent";
    std::string answer = a->call(request);
    if (answer.empty()) answer = "E empty answer";
    if (a->broken) {
      a->kill();
      return answer;
    }
    std::lock_guard lock(m_);
    idle_.push_back(std::move(a));
    return answer;
  }

  std::vector<std::string> command_;
  std::string server_exe_;  // its file name, as Windows lists the process
  std::mutex m_;
  std::vector<std::unique_ptr<agent>> idle_;
};

// Native clients and Windows agents under Wine taking turns on the Linux server's
// pipes: the agents' prefix maps \\.\pipe\ to the server's FIFOs.
class mixed_side final : public client_side {
 public:
  mixed_side(std::string wine, std::string agent_exe) : windows_(std::move(wine), std::move(agent_exe), "") {}

  std::string host(const std::string& pipe, const std::string& lines, const std::string& tail,
                   bool refused) override {
    return pick(pipe, turn_++).host(pipe, lines, tail, refused);
  }
  bool exchange(const std::string& pipe, const std::string& requests, int answers, std::string& out) override {
    return pick(pipe, turn_++).exchange(pipe, requests, answers, out);
  }
  void kill_child(const std::string& pipe, const std::string& bytes, bool at_random,
                  std::mt19937_64& rng) override {
    pick(pipe, static_cast<unsigned>(rng())).kill_child(pipe, bytes, at_random, rng);
  }
  void register_at_once(const std::vector<std::string>& lines) override { pick("", turn_++).register_at_once(lines); }
  bool exist(const std::vector<std::string>& pipes) override { return native_.exist(pipes); }
  bool plain_writers() const override { return true; }
  bool keeps_unread_answers() const override { return true; }
  long server_handles() override { return -1; }

 private:
  // A Windows path holds no control character, so through Wine's mapping the pipes of
  // such names are out of a Windows client's reach (ERROR_INVALID_NAME): natives serve them.
  client_side& pick(const std::string& pipe, unsigned turn) {
    const bool windows_may_open = std::none_of(pipe.begin(), pipe.end(), [](char ch) {
      auto u = static_cast<unsigned char>(ch);
      return u < 0x20 || u == 0x7f;
    });
    if (windows_may_open && turn % 2) return ++fig.windows_calls, windows_;
    return ++fig.native_calls, native_;
  }
  native_side native_;
  wine_side windows_;
  std::atomic<unsigned> turn_{0};
};

std::unique_ptr<client_side> side;

struct resources {
  long fds = -1, threads = -1, handles = -1;
  bool operator==(const resources&) const = default;
  std::string text() const {
    return std::to_string(fds) + " fds, " + std::to_string(threads) + " threads" +
           (handles == -1 ? "" : handles < 0 ? ", handles not counted" : ", " + std::to_string(handles) + " handles");
  }
};
resources server_resources() { return {server_fds(), server_tasks(), side->server_handles()}; }

// ---- what the workers do --------------------------------------------------------

void host_session(channel& c, std::mt19937_64& rng, bool clean = false) {
  std::lock_guard turn(c.host_turn);
  const int kind = clean ? 99 : static_cast<int>(rng() % 100);
  const int n = 1 + static_cast<int>(rng() % 5);
  std::vector<std::uint64_t> seqs;
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    seqs.push_back(take_seq(c));
    lines.push_back(make_line(c, seqs.back(), rng));
  }
  if (c.plain_only) {
    // A plain one-way writer, as `printf LINE > NODE` is: no queue, no reply stream.
    int fd = ::open((pipe_dir + "/" + c.host_pipe()).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail("plain writer cannot open " + c.host_pipe());
    std::string bytes;
    for (auto& l : lines) bytes += l + "\r\n";
    for (auto s : seqs) mark_sent(c, s);
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok) return fail("plain writer on " + c.host_pipe() + " could not write");
    std::lock_guard lock(c.m);
    c.last = {seqs.back()};
    c.taken.insert(seqs.begin(), seqs.end());
    fig.plain_writes++;
    fig.host_lines += n;
    return;
  }
  if (kind < 6) {  // killed after a whole line and half of the next one
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += lines[i] + "\r\n";
    for (auto s : seqs) mark_sent(c, s);
    std::string part = make_line(c, take_seq(c), rng);
    bytes += part.substr(0, part.size() / 2);
    side->kill_child(c.host_pipe(), bytes, false, rng);
    std::lock_guard lock(c.m);
    c.last = {seqs.back()};
    c.taken.insert(seqs.begin(), seqs.end());
    fig.killed_mid_line++;
    fig.host_lines += n;
    return;
  }
  if (kind < 9) {  // killed anywhere: in the queue, while connecting, or while writing
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += lines[i] + "\r\n";
    for (auto s : seqs) mark_sent(c, s);
    side->kill_child(c.host_pipe(), bytes, true, rng);
    std::lock_guard lock(c.m);
    c.last.insert(c.last.end(), seqs.begin(), seqs.end());
    fig.killed_at_random++;
    return;
  }
  std::string tail;
  bool refused = false;
  if (kind < 13) {  // leaves in the middle of a line
    tail = make_line(c, take_seq(c), rng);
    tail.resize(tail.size() / 3);
    fig.left_mid_line++;
  } else if (kind < 17) {  // a line that is not UTF-8, then a good one that must be dropped
    tail = "c" + std::to_string(c.id) + "\t0\t\xff\xfe\xc0\xaf\t0\r\n";
    const auto after = take_seq(c);
    tail += make_line(c, after, rng) + "\r\n";
    std::lock_guard lock(c.m);
    c.forbidden.insert(after);
    refused = true;
    fig.bad_utf8++;
    fig.bad_then_good++;
  } else if (kind < 19) {  // over the line bound
    tail.assign(oq::transport::max_line_bytes + 1 + rng() % 1000, 'A');
    tail += "\r\n";
    refused = true;
    fig.over_long++;
  }
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    mark_sent(c, seqs[i]);
    bytes += lines[i] + "\r\n";
  }
  if (auto error = side->host(c.host_pipe(), bytes, tail, refused); !error.empty())
    return fail("host on " + c.host_pipe() + ": " + error);
  fig.host_lines += n;
  fig.host_sessions++;
  std::lock_guard lock(c.m);
  c.last = {seqs.back()};
  c.confirmed = seqs.back();
  c.taken.insert(seqs.begin(), seqs.end());
}

void receiver_session(channel& c, std::mt19937_64& rng) {
  const int kind = static_cast<int>(rng() % 100);
  std::uint64_t at_least;
  {
    std::lock_guard lock(c.m);
    at_least = c.confirmed;
  }
  if (kind < 4) {  // killed in the middle of a request
    side->kill_child(c.receiver_pipe(), "get\r\nge", false, rng);
    fig.killed_mid_line++;
    return;
  }
  std::string requests;
  int gets = 1 + static_cast<int>(rng() % 6);
  int answered = gets;
  for (int i = 0; i < gets; ++i) requests += (rng() % 4 == 0) ? "x\tget\r\nGET\r\nget it\r\n" : "get\r\n";
  if (kind < 8) {  // a request that is not UTF-8: answered up to it, then hung up on
    requests += "get\xed\xa0\x80\r\nget\r\n";
    fig.bad_utf8++;
  } else if (kind < 10) {
    requests += std::string(oq::transport::max_line_bytes + 2, 'g') + "\r\nget\r\n";
    fig.over_long++;
  }
  std::string replies;
  if (!side->exchange(c.receiver_pipe(), requests, answered, replies))
    return fail("receiver on " + c.receiver_pipe() + ": " + replies);
  // Windows discards what a client has not read yet when the server drops it for a
  // bad line: there, such a client may get only the first answers, the last cut short.
  const bool may_lose = kind < 10 && !side->keeps_unread_answers();
  bool whole;
  auto lines = split_replies(replies, whole);
  const int got = static_cast<int>(lines.size());
  if (may_lose ? got > answered : !whole || got != answered) {
    fig.wrong_count++;
    return fail("receiver on " + c.receiver_pipe() + ": " + std::to_string(gets) + " requests, " +
                std::to_string(lines.size()) + " answers" + (whole ? "" : " and a partial one"));
  }
  std::uint64_t prev = at_least;
  for (const auto& l : lines) {
    auto seq = check_answer(c, l, prev, "get");
    if (seq) prev = *seq;
  }
  fig.requests += gets;
  fig.receiver_sessions++;
}

void register_name(const std::string& line) {
  if (auto error = side->host("oq_init_pipe", line, "", false); !error.empty())
    return fail("registration of a name was not taken: " + error);
  fig.registrations++;
}

// Names that the console must show escaped, as registered and as shown.
const std::pair<const char*, const char*> control_names[] = {
    {"ctl-esc\x1b[31m", "ctl-esc\\x1b[31m"},
    {"ctl-cr\rforged", "ctl-cr\\rforged"},
    {"ctl-nel\xc2\x85x", "ctl-nel\\u0085x"},
    {"ctl-lf\n", "ctl-lf\\n"},  // registered with a bare LF, which the name keeps
};

void fault_registration(std::mt19937_64& rng) {
  switch (rng() % 3) {
    case 0:
      register_name(channels[rng() % channels.size()]->name + "\r\n");
      fig.dup_names++;
      break;
    case 1: {
      const char* const bad[] = {"soak/../../escape", "../escape", "/escape", "a/b"};
      register_name(std::string(bad[rng() % std::size(bad)]) + "\r\n");
      fig.slash_names++;
      break;
    }
    default: {
      const auto& n = control_names[rng() % std::size(control_names)];
      register_name(std::string(n.first) + (std::string(n.first).back() == '\n' ? "" : "\r\n"));
      fig.control_names++;
      break;
    }
  }
}

// ---- watchers ---------------------------------------------------------------------
// The watch pipe takes any number of watchers at once. Every event a watcher reads is
// checked: a data line must be a line its channel's host sent whole, of a channel it
// watches, newer than the last it got of that channel; and MISSED must lie between the
// changes the server surely took in between and the lines sent whole in between.

constexpr const char* watch_pipe = "oq_watch_pipe";
// Watched by name, never registered: its state is one "end", and nothing after it.
const std::string unregistered_name = "soak-never-registered";
bool watchers_on = false;  // only where the driver reaches the server's FIFOs

channel* channel_named(const std::string& name) {
  for (auto& c : channels)
    if (c->name == name) return c.get();
  return nullptr;
}

// A connection to the watch pipe: queued for and connected as any client, then the
// queue is let go, so that the next watcher connects while this one stays.
struct watch_conn {
  raw_client cl;
  std::string in;
  std::size_t at = 0;  // start of the first line not taken yet

  bool connect() {
    if (!cl.connect(watch_pipe)) return false;
    ::close(cl.lock);
    cl.lock = -1;
    in = std::move(cl.early);
    return true;
  }
  bool send(std::string_view bytes) { return cl.write_all(bytes); }
  // Reads what has come, waiting up to `ms`, at most `max` bytes: false once the server
  // has ended the connection.
  bool read_some(int ms, std::size_t max = 65536) {
    pollfd p{cl.reply, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    char buf[65536];
    ssize_t n = ::read(cl.reply, buf, std::min(max, sizeof buf));
    if (n > 0) {
      if (at > 0 && at == in.size()) in.clear(), at = 0;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  }
  std::optional<std::string> take_line() {
    auto end = in.find("\r\n", at);
    if (end == std::string::npos) {
      if (at > (1u << 20)) in.erase(0, at), at = 0;
      return std::nullopt;
    }
    std::string line = in.substr(at, end - at);
    at = end + 2;
    return line;
  }
  bool partial() const { return at < in.size(); }
};

// What one watcher has been told, and the checks of each event.
struct watch_view {
  std::string who;
  bool all = false;
  std::unordered_set<std::string> names;
  struct of_channel {
    std::uint64_t last = 0;  // seq of the latest data event
    // (seq, missed) of the data events since the last check of the counts; the first is
    // the one before them, already checked.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> run;
    std::uint64_t floor = 0;  // what the server had surely taken when it was asked
  };
  std::unordered_map<channel*, of_channel> seen;
  long readies = 0;
  bool unregistered_ended = false;
  std::atomic<long>* missed_total = nullptr;

  // A name with a LF in it would end the event line early: such a channel is never
  // watched, not even by watch-all.
  bool watches(const channel& c) const {
    return (all && c.name.find('\n') == std::string::npos) || names.count(c.name);
  }
  // Before a request: its initial state may not be older than what the server had
  // taken by then.
  void asking(const std::vector<channel*>& cs) {
    for (channel* c : cs) {
      std::lock_guard lock(c->m);
      auto& s = seen[c];
      if (s.last == 0) s.floor = c->confirmed;
    }
  }
  void event(const std::string& line) {
    fig.watch_events++;
    if (line == "ready") {
      ++readies;
      return;
    }
    const auto t1 = line.find('\t');
    const auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    const auto t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
    if (t2 == std::string::npos) {
      fig.torn++;
      return fail(who + ": torn event: " + line.substr(0, 80));
    }
    const std::string kind = line.substr(0, t1), name = line.substr(t1 + 1, t2 - t1 - 1);
    const std::string count = line.substr(t2 + 1, t3 == std::string::npos ? std::string::npos : t3 - t2 - 1);
    if (count.empty() || count.size() > 19 || count.find_first_not_of("0123456789") != std::string::npos) {
      fig.torn++;
      return fail(who + ": event with a bad count: " + line.substr(0, 80));
    }
    const std::uint64_t missed = std::stoull(count);
    if (kind == "end" && t3 == std::string::npos && name == unregistered_name) {
      if (!names.count(name) || unregistered_ended || missed != 0) {
        fig.foreign++;
        return fail(who + ": an end of " + name + " it was not owed: " + line.substr(0, 80));
      }
      unregistered_ended = true;
      return;
    }
    channel* c = channel_named(name);
    if (kind == "data" && t3 != std::string::npos && c) {
      if (!watches(*c)) {
        fig.foreign++;
        return fail(who + ": told of a channel it does not watch: " + line.substr(0, 80));
      }
      auto& s = seen[c];
      auto seq = check_answer(*c, line.substr(t3 + 1), s.last == 0 ? s.floor : 0, who.c_str());
      if (!seq) return;
      if (*seq <= s.last) {
        fig.out_of_order++;
        return fail(who + ": channel c" + std::to_string(c->id) + " line " + std::to_string(*seq) + " after line " +
                    std::to_string(s.last));
      }
      s.last = *seq;
      s.run.emplace_back(*seq, missed);
      if (missed_total) *missed_total += static_cast<long>(missed);
      return;
    }
    fig.torn++;
    fail(who + ": " + (c && kind == "start" ? "start of a channel that holds data" : c && kind == "end" ? "end of a running channel" : "event not understood") +
         ": " + line.substr(0, 80));
  }
  // MISSED of each data event against the host lines between it and the one before:
  // no fewer than the server surely took, no more than were sent whole. With
  // `upper_only`, while hosts still write (their lines are "surely taken" only once
  // their sessions end).
  void check_missed(bool upper_only) {
    for (auto& [cp, s] : seen) {
      channel& c = *cp;
      std::lock_guard lock(c.m);
      for (std::size_t i = 1; i < s.run.size(); ++i) {
        const auto [a, missed_a] = s.run[i - 1];
        const auto [b, missed] = s.run[i];
        (void)missed_a;
        std::uint64_t taken = 0, sent = 0;
        for (std::uint64_t q = a + 1; q < b; ++q) {
          taken += c.taken.count(q);
          sent += c.sent.count(q);
        }
        if (missed > sent || (!upper_only && missed < taken)) {
          fig.wrong_missed++;
          fail(who + ": channel c" + std::to_string(c.id) + " line " + std::to_string(b) + " after line " +
               std::to_string(a) + " says " + std::to_string(missed) + " missed; between them " +
               std::to_string(taken) + " were surely taken, " + std::to_string(sent) + " sent whole");
        }
      }
      if (s.run.size() > 1) s.run.erase(s.run.begin(), s.run.end() - 1);
    }
  }
  // Whether every channel it asked for has had its state.
  bool complete() const {
    for (auto& c : channels)
      if (watches(*c) && (!seen.count(c.get()) || seen.at(c.get()).last == 0)) return false;
    return !names.count(unregistered_name) || unregistered_ended;
  }
};

std::string watch_request(const std::vector<channel*>& cs, bool unregistered) {
  std::string r = "watch";
  for (channel* c : cs) r += "\t" + c->name;
  if (unregistered) r += "\t" + unregistered_name;
  return r + "\r\n";
}

// Channels a watch request can name: a name with a LF in it would end the request.
std::vector<channel*> nameable_channels() {
  std::vector<channel*> cs;
  for (auto& c : channels)
    if (c->name.find('\n') == std::string::npos) cs.push_back(c.get());
  return cs;
}

// A watcher that comes and goes: it asks, checks the states up to "ready" and what
// follows for a moment, and leaves (now and then in the middle of a request, or after
// one the server refuses); or one killed in the middle of a request, or at any moment.
void watcher_session(std::mt19937_64& rng) {
  const int kind = static_cast<int>(rng() % 100);
  if (kind < 15) {
    native_kill_child(watch_pipe, "watch\t" + channels[rng() % 50 % channels.size()]->name + "\r\nwatch\tsoak-0",
                      false, rng);
    fig.watchers_killed_mid_line++;
    return;
  }
  if (kind < 30) {  // asks for everything and never reads: killed wherever it is
    native_kill_child(watch_pipe, "watch-all\r\n", true, rng);
    fig.watchers_killed_at_random++;
    return;
  }
  watch_conn w;
  if (!w.connect()) return fail("a watcher cannot connect to the watch pipe");
  watch_view v;
  v.who = "a passing watcher";
  std::vector<channel*> asked;
  std::string requests;
  long expected_readies = 1;
  if (kind < 50) {
    v.all = true;
    for (auto& c : channels) asked.push_back(c.get());
    requests = "watch-all\r\n";
  } else {
    auto pool = nameable_channels();
    std::shuffle(pool.begin(), pool.end(), rng);
    pool.resize(1 + rng() % 8);
    const bool unregistered = rng() % 4 == 0;
    for (channel* c : pool) v.names.insert(c->name);
    if (unregistered) v.names.insert(unregistered_name);
    asked = pool;
    // Sometimes in two requests: the second adds to the first.
    const std::size_t half = rng() % 2 ? pool.size() / 2 : 0;
    if (half > 0) {
      requests = watch_request({pool.begin(), pool.begin() + static_cast<long>(half)}, false);
      expected_readies = 2;
    }
    requests += watch_request({pool.begin() + static_cast<long>(half), pool.end()}, unregistered);
  }
  const bool bad = kind >= 90;
  if (bad) {
    const char* const refused[] = {"watch\r\n", "unwatch\tsoak-01\r\n", "watch-all\tsoak-01\r\n", "watch\t\xff\xfe\r\n"};
    requests += refused[rng() % std::size(refused)];
    fig.watch_bad_requests++;
  }
  v.asking(asked);
  if (!w.send(requests)) return fail("a watcher could not send its requests");
  const auto deadline = clock::now() + client_timeout;
  bool open = true;
  while (open && (bad || v.readies < expected_readies) && clock::now() < deadline) {
    open = w.read_some(100);
    while (auto l = w.take_line()) v.event(*l);
  }
  if (bad) {
    // The server ends the connection of a watcher that asked what it does not serve.
    if (open) fail("a watcher's refused request did not end its connection in time");
    v.check_missed(true);
    fig.watch_sessions++;
    return;
  }
  if (v.readies < expected_readies)
    return fail(std::string("a passing watcher ") + (open ? "got no ready in time" : "was ended by the server"));
  if (!v.complete()) fail("a passing watcher got \"ready\" before the state of every channel it asked for");
  const auto stay = clock::now() + std::chrono::milliseconds(rng() % 40);
  while (open && clock::now() < stay) {
    open = w.read_some(5);
    while (auto l = w.take_line()) v.event(*l);
  }
  if (!open) fail("the server ended a passing watcher's watch");
  v.check_missed(true);
  if (rng() % 5 == 0) {
    w.send("watch\tsoak-0");
    fig.watchers_left_mid_line++;
  }
  fig.watch_sessions++;
}

void worker(unsigned seed, clock::time_point until) {
  std::mt19937_64 rng(seed);
  while (clock::now() < until && !failed) {
    channel& c = *channels[rng() % channels.size()];
    const int what = static_cast<int>(rng() % 100);
    try {
      if (what < 40)
        host_session(c, rng);
      else if (what < 88 || (what < 95 && !watchers_on))
        receiver_session(c, rng);
      else if (what < 95)
        watcher_session(rng);
      else
        fault_registration(rng);
    } catch (const std::exception& e) {
      fail(std::string("client: ") + e.what());
    }
  }
}

// Registers every name in `lines` at the same moment, one client each.
void native_side::register_at_once(const std::vector<std::string>& lines) {
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  for (const auto& l : lines)
    ts.emplace_back([&, l] {
      ready++;
      while (ready < static_cast<int>(lines.size())) std::this_thread::yield();
      try {
        register_name(l);
      } catch (const std::exception& e) {
        fail(std::string("registration: ") + e.what());
      }
    });
  for (auto& t : ts) t.join();
}

template <class P>
bool wait_until(P cond, std::chrono::seconds limit) {
  const auto deadline = clock::now() + limit;
  while (!cond()) {
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}


// After the load: each channel serves what its host sent last.
void check_final_data(const char* when) {
  for (auto& cp : channels) {
    channel& c = *cp;
    std::string replies;
    bool whole = false;
    auto lines = side->exchange(c.receiver_pipe(), "get\r\n", 1, replies) ? split_replies(replies, whole)
                                                                         : std::vector<std::string>{};
    if (!whole || lines.size() != 1) {
      fig.wrong_count++;
      fail("final get on " + c.receiver_pipe() + ": " + std::to_string(lines.size()) + " answers" +
           (lines.empty() ? " (" + replies.substr(0, 200) + ")" : ""));
      continue;
    }
    auto seq = check_answer(c, lines[0], 0, when);
    std::lock_guard lock(c.m);
    if (seq && std::find(c.last.begin(), c.last.end(), *seq) == c.last.end()) {
      fig.lost++;
      fail("channel c" + std::to_string(c.id) + " serves line " + std::to_string(*seq) + ", not its host's last (" +
           std::to_string(c.last.empty() ? 0 : c.last.back()) + ")");
    }
    if (seq) {
      c.last = {*seq};
      c.confirmed = *seq;
    }
  }
}

// Watchers that stay for the whole run: two that read all the time and two that read
// rarely and little, so that the server has to conflate for them; of each pair one
// watches every channel, the other half of them by name (in two requests) and a name
// that is never registered.
struct live_watcher {
  std::string who;
  bool slow = false;
  watch_conn conn;
  std::mutex m;
  watch_view view;
  std::atomic<bool> stop{false};
  std::thread reader;

  void run(unsigned seed) {
    std::mt19937_64 rng(seed);
    while (!stop) {
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 900));
      if (!conn.read_some(100, slow ? 16384 : 65536)) {
        if (!stop) fail(who + ": the server ended its watch");
        return;
      }
      std::lock_guard lock(m);
      while (auto l = conn.take_line()) view.event(*l);
    }
  }
};
std::vector<std::unique_ptr<live_watcher>> live_watchers;

void start_live_watchers(unsigned seed) {
  for (int i = 0; i < 4; ++i) {
    auto w = std::make_unique<live_watcher>();
    w->slow = i >= 2;
    const bool all = i % 2 == 0;
    w->who = std::string(w->slow ? "slow" : "steady") + " watcher of " + (all ? "every channel" : "channels by name");
    w->view.who = w->who;
    w->view.missed_total = w->slow ? &fig.slow_missed : &fig.steady_missed;
    if (!w->conn.connect()) return fail(w->who + ": cannot connect to the watch pipe");
    std::vector<channel*> asked;
    std::string requests;
    long readies = 1;
    if (all) {
      w->view.all = true;
      for (auto& c : channels) asked.push_back(c.get());
      requests = "watch-all\r\n";
    } else {
      for (channel* c : nameable_channels())
        if (c->id % 2 == i / 2) asked.push_back(c);
      for (channel* c : asked) w->view.names.insert(c->name);
      w->view.names.insert(unregistered_name);
      const auto mid = asked.begin() + static_cast<long>(asked.size() / 2);
      requests = watch_request({asked.begin(), mid}, false) + watch_request({mid, asked.end()}, true);
      readies = 2;
    }
    w->view.asking(asked);
    if (!w->conn.send(requests)) return fail(w->who + ": cannot send its requests");
    live_watcher* p = w.get();
    w->reader = std::thread([p, s = seed + static_cast<unsigned>(i)] { p->run(s); });
    live_watchers.push_back(std::move(w));
    if (!wait_until([&] {
          std::lock_guard lock(p->m);
          return p->view.readies >= readies || failed;
        }, 60s))
      return fail(p->who + ": no ready in time");
    std::lock_guard lock(p->m);
    if (!p->view.complete()) fail(p->who + ": \"ready\" before the state of every channel it asked for");
  }
}

void stop_live_watchers() {
  for (auto& w : live_watchers) w->stop = true;
  for (auto& w : live_watchers)
    if (w->reader.joinable()) w->reader.join();
  live_watchers.clear();
}

// After the load and check_final_data: every live watcher comes to hold each channel's
// final line, and the counts of what it missed add up.
void check_watchers(const char* when) {
  for (auto& w : live_watchers) {
    std::string behind;
    const bool caught_up = wait_until([&] {
      std::lock_guard lock(w->m);
      for (auto& cp : channels) {
        channel& c = *cp;
        if (!w->view.watches(c)) continue;
        std::uint64_t final_seq;
        {
          std::lock_guard cl(c.m);
          final_seq = c.last.empty() ? 0 : c.last.back();
        }
        auto it = w->view.seen.find(&c);
        const std::uint64_t got = it == w->view.seen.end() ? 0 : it->second.last;
        if (got != final_seq) {
          behind = "channel c" + std::to_string(c.id) + " at line " + std::to_string(got) + ", not its final " +
                   std::to_string(final_seq);
          return false;
        }
      }
      return true;
    }, 60s);
    if (!caught_up) {
      fig.lost++;
      fail(w->who + " " + when + ": " + behind);
    }
    std::lock_guard lock(w->m);
    if (w->conn.partial() && caught_up) {
      fig.torn++;
      fail(w->who + " " + when + ": a part of a line after the final lines");
    }
    w->view.check_missed(false);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: oq_soak --server PATH [--seconds N] [--rounds N] [--workers N] [--channels N] [--nofile N]\n"
               "               [--seed N] [--no-rss-check] [--keep] [--wine WINE64 --agent AGENT.EXE [--mixed]]\n"
               "With --wine, PATH is the Windows server, run under Wine in $WINEPREFIX, and the\n"
               "clients are Windows agents (oq_soak_agent.exe). With --mixed as well, PATH is the\n"
               "Linux server, and native clients and agents take turns on its FIFOs; the agents run\n"
               "in a copy of $WINEPREFIX whose pipe directory is the server's.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child_main(argv[2], argv[3]);
  std::string server_path, wine, agent_exe;
  double seconds = 60;
  int rounds = 0, workers = 8, nchannels = 50;
  long nofile = 0;  // the server's descriptor limit (soft and hard); 0: as inherited
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  bool rss_check = true, keep = false, mixed = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--server") server_path = next();
    else if (a == "--seconds") seconds = std::atof(next().c_str());
    else if (a == "--rounds") rounds = std::atoi(next().c_str());
    else if (a == "--workers") workers = std::atoi(next().c_str());
    else if (a == "--channels") nchannels = std::atoi(next().c_str());
    else if (a == "--seed") seed = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--no-rss-check") rss_check = false;
    else if (a == "--keep") keep = true;
    else if (a == "--wine") wine = next();
    else if (a == "--agent") agent_exe = next();
    else if (a == "--mixed") mixed = true;
    else if (a == "--nofile") nofile = std::atol(next().c_str());
    else return usage();
  }
  if (server_path.empty() || seconds <= 0 || workers < 1 || nchannels < 1 || wine.empty() != agent_exe.empty() ||
      (mixed && wine.empty()))
    return usage();
  if (rounds <= 0) rounds = std::max(3, static_cast<int>(seconds / 15));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  self_exe = fs::canonical("/proc/self/exe").string();
  server_path = fs::absolute(server_path).string();
  ::signal(SIGPIPE, SIG_IGN);

  // A home of our own: the server and the clients find their pipes under it.
  std::string tmpl = (fs::temp_directory_path() / "oq-soak-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::perror("mkdtemp"), 1;
  const std::string home = tmpl;
  const bool native_server = wine.empty() || mixed;
  if (native_server) {
    ::setenv("HOME", home.c_str(), 1);
    pipe_dir = home + "/.wine/dosdevices/pipe";
    if (mixed) {
      // A prefix takes Wine many seconds to make; a copy of one at rest takes none.
      const char* from = std::getenv("WINEPREFIX");
      std::error_code ec;
      if (from && *from && fs::is_directory(from))
        fs::copy(from, home + "/.wine", fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) return std::fprintf(stderr, "soak: cannot copy the prefix %s: %s\n", from, ec.message().c_str()), 1;
      fs::remove_all(pipe_dir, ec);
      ::setenv("WINEPREFIX", (home + "/.wine").c_str(), 1);
    }
    fs::create_directories(pipe_dir);
    if (mixed)
      side = std::make_unique<mixed_side>(wine, agent_exe);
    else
      side = std::make_unique<native_side>();
  } else {
    side = std::make_unique<wine_side>(wine, agent_exe, fs::path(server_path).filename().string());
  }
  std::printf("soak: seed %u, %d channels, %d workers, %d rounds over %.0f s, home %s\n", seed, nchannels, workers,
              rounds, seconds, home.c_str());
  std::fflush(stdout);

  server.out_path = home + "/server.out";
  server.err_path = home + "/server.err";
  {
    int out = ::open(server.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(server.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Still one thread here, so fork is safe; the server dies with the driver.
    server.pid = ::fork();
    if (server.pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      if (nofile > 0) {
        rlimit files{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
      }
      char* sargv[] = {server_path.data(), nullptr};
      char* wargv[] = {wine.data(), server_path.data(), nullptr};
      if (native_server)
        ::execv(server_path.c_str(), sargv);
      else
        ::execv(wine.c_str(), wargv);
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    if (server.pid < 0) return std::perror("fork"), 1;
  }
  // If the server dies or hangs, clients block; the watchdog ends the run instead.
  const auto hard_deadline = clock::now() + std::chrono::duration<double>(seconds) + 300s;
  std::thread([hard_deadline] {
    for (;;) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(server.reap);
      if (server.stopping) return;
      int status;
      pid_t r = ::waitpid(server.pid, &status, WNOHANG);
      if (r == server.pid || clock::now() > hard_deadline) {
        std::fprintf(stderr, "soak: FAILED: %s\n--- server stderr (end) ---\n%s\n",
                     r == server.pid ? "the server process died" : "the run did not finish in time",
                     read_file(server.err_path).substr(0, 4000).c_str());
        if (r != server.pid) ::kill(server.pid, SIGKILL);
        std::_Exit(1);
      }
    }
  }).detach();

  auto finish = [&](int rc) {
    stop_live_watchers();
    side.reset();  // the agents, if any, end with their input
    if (mixed) {
      // The prefix's own wineserver (beside the loader) ends before its home goes.
      std::string ws = fs::path(wine).parent_path() / fs::path(wine).filename().string().replace(0, 4, "wineserver");
      if (::access(ws.c_str(), X_OK) == 0)
        for (const char* op : {"-k", "-w"})
          if (pid_t p = spawn({ws, op}, -1); p > 0) ::waitpid(p, nullptr, 0);
    }
    {
      std::lock_guard lock(server.reap);
      server.stopping = true;
    }
    ::kill(server.pid, SIGKILL);
    int status;
    ::waitpid(server.pid, &status, 0);
    if (!keep) fs::remove_all(home);
    return rc;
  };

  if (!wait_until([] { return read_file(server.out_path).find("OrbiquillRelayServer started.") != std::string::npos; },
                  60s)) {
    std::fprintf(stderr, "soak: FAILED: the server did not start\n%s", read_file(server.err_path).c_str());
    return finish(1);
  }

  // Setup: all channels registered at the same moment, plus the names with control
  // characters; each gets a first receiver (which takes the line sent at connection)
  // and a first host line.
  for (int i = 0; i < nchannels; ++i) {
    auto c = std::make_unique<channel>();
    c->id = i;
    char n[16];
    std::snprintf(n, sizeof n, "soak-%02d", i);
    c->name = n;
    channels.push_back(std::move(c));
  }
  for (const auto& cn : control_names) {
    auto c = std::make_unique<channel>();
    c->id = static_cast<int>(channels.size());
    c->name = cn.first;
    channels.push_back(std::move(c));
  }
  channels.back()->plain_only = side->plain_writers();
  std::vector<std::string> reg;
  for (auto& c : channels) reg.push_back(c->name + (c->name.back() == '\n' ? "" : "\r\n"));
  side->register_at_once(reg);
  fig.burst_registrations += static_cast<long>(reg.size());
  std::vector<std::string> all_pipes;
  for (auto& c : channels) all_pipes.insert(all_pipes.end(), {c->host_pipe(), c->receiver_pipe()});
  if (!wait_until([&] { return side->exist(all_pipes); }, 60s))
    fail("not every registered channel made its pipes");
  std::mt19937_64 setup_rng(seed);
  try {
  for (auto& c : channels) {
    std::string first;
    if (!side->exchange(c->receiver_pipe(), "", 1, first) || first != "\r\n")
      fail("first receiver of " + c->receiver_pipe() + " did not get an empty line: " + first.substr(0, 200));
    bool plain = c->plain_only;
    c->plain_only = false;
    host_session(*c, setup_rng, true);
    c->plain_only = plain;
  }
  check_final_data("setup");
  // Watchers need the server's FIFOs; a Windows server's named pipes are out of reach.
  watchers_on = native_server;
  if (watchers_on) start_live_watchers(seed);
  } catch (const std::exception& e) {
    fail(std::string("setup: ") + e.what());
  }
  if (failed) {
    for (auto& f : failures) std::fprintf(stderr, "soak: FAILED: %s\n", f.c_str());
    return finish(1);
  }

  // Idle figures with every channel waiting for clients: what the channels need.
  resources base;
  wait_until([&] {
    resources now = server_resources();
    bool same = now == base;
    base = now;
    return same;
  }, 30s);
  std::printf("soak: idle server: %s for %zu channels\n", base.text().c_str(), channels.size());

  std::vector<long> rss;
  const auto round_len = std::chrono::duration<double>(seconds / rounds);
  const auto load_start = clock::now();
  double load_seconds = 0;
  for (int r = 1; r <= rounds && !failed; ++r) {
    const auto t0 = clock::now();
    const auto until = t0 + std::chrono::duration_cast<clock::duration>(round_len);
    std::vector<std::thread> ws;
    for (int w = 0; w < workers; ++w) ws.emplace_back(worker, seed * 1000003u + r * 101u + w, until);
    // Meanwhile: a burst of registrations of running names, and one that is not UTF-8
    // (the listener ends on it and is restarted).
    std::vector<std::string> burst;
    for (int i = 0; i < 50; ++i) burst.push_back(channels[i % channels.size()]->name + "\r\n");
    side->register_at_once(burst);
    fig.burst_registrations += 50;
    fig.dup_names += 50;
    try {
      side->host("oq_init_pipe", "bad\xc3(\r\n", "", true);
      fig.bad_registrations++;
    } catch (const std::exception& e) {
      fail(std::string("bad registration: ") + e.what());
    }
    for (auto& w : ws) w.join();
    load_seconds += std::chrono::duration<double>(clock::now() - t0).count();
    if (!server_alive()) break;

    // Load stopped: fds, threads (and handles) back to what the channels need, data as
    // last sent.
    // Windows handles may grow by a few for good: a lock gets its event the first time
    // it is contended, and an error path its message table the first time it is taken.
    // A leak of one handle per client would exceed that slack many times over.
    const long handle_slack = static_cast<long>(channels.size()) + 16;
    resources now, before;
    if (!wait_until([&] {
          before = now;
          now = server_resources();
          return now.fds == base.fds && now.threads == base.threads && now.handles == before.handles &&
                 now.handles <= base.handles + handle_slack;
        }, 60s))
      fail("round " + std::to_string(r) + ": server has " + now.text() + ", idle needs " + base.text() +
           (base.handles == -1 ? "" : " (handles: " + std::to_string(handle_slack) + " more at most)"));
    check_final_data("after the load");
    check_watchers("after the load");
    rss.push_back(server_rss_kib());
    std::printf("soak: round %d: %.1f s, server %s, RSS %ld KiB\n", r,
                std::chrono::duration<double>(clock::now() - t0).count(), now.text().c_str(), rss.back());
    std::fflush(stdout);
  }
  (void)load_start;

  // The round at the resource limit: with a descriptor limit set, channels are
  // registered until the server refuses one for it; every channel that runs is then
  // still served, and a new watcher is refused with the reason. Nothing may fail for
  // want of a descriptor.
  if (nofile > 0 && wine.empty() && !failed && server_alive()) {
    const auto t0 = clock::now();
    // The live watchers know the soak's channels only; they were checked after the
    // last round.
    stop_live_watchers();
    long started = 0;
    std::string refusal;
    for (int i = 0; i < 100000 && refusal.empty() && !failed; ++i) {
      std::string answer;
      if (!side->exchange("oq_init_pipe", "soak-limit-" + std::to_string(i) + "\r\n", 1, answer)) {
        fail("limit round: registration " + std::to_string(i) + ": " + answer);
        break;
      }
      fig.registrations++;
      if (answer == "started\r\n")
        ++started;
      else if (answer.rfind("refused\t", 0) == 0)
        refusal = answer;
      else
        fail("limit round: registration answered " + answer.substr(0, 200));
    }
    if (refusal.find("open descriptors") == std::string::npos)
      fail("limit round: no registration refused for the descriptor limit: " + refusal.substr(0, 200));
    std::mt19937_64 rng(seed + 7);
    try {
      for (auto& c : channels) host_session(*c, rng, true);
    } catch (const std::exception& e) {
      fail(std::string("limit round: ") + e.what());
    }
    check_final_data("at the descriptor limit");
    std::string watch_answer;
    if (!side->exchange("oq_watch_pipe", "watch-all\r\n", 1, watch_answer) || watch_answer.rfind("refused\t", 0) != 0)
      fail("limit round: a watcher beyond the budget was answered " + watch_answer.substr(0, 200));
    if (read_file(server.err_path).find("Too many open files") != std::string::npos)
      fail("limit round: the server ran out of descriptors");
    const std::string shown = refusal.substr(0, refusal.find('\r'));
    std::printf("soak: limit round: %.1f s, %ld more channels started under %ld descriptors, then: %s\n",
                std::chrono::duration<double>(clock::now() - t0).count(), started, nofile, shown.c_str());
    std::fflush(stdout);
  }

  // Memory: judged by its trend over all rounds, not by any one round.
  if (rss_check) {
    const oq::soak::rss_judgement j = oq::soak::judge_rss(rss);
    if (rss.size() >= oq::soak::rss_trend_rounds)
      std::printf("soak: RSS trend %.1f KiB per round, later half's median %+.0f KiB against the earlier half's\n",
                  j.slope_kib, j.growth_kib);
    if (j.failure) fail(*j.failure);
  }

  // The console: every event is one stamped line; no raw control character in it.
  const std::string out = read_file(server.out_path);
  const std::string err = read_file(server.err_path);
  long starts = 0, restarts = 0, lines_out = 0;
  std::istringstream os(out);
  for (std::string line; std::getline(os, line);) {
    ++lines_out;
    bool stamped = line.size() > 20 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' &&
                   line[10] == ' ' && line[13] == ':';
    bool clean = std::none_of(line.begin(), line.end(), [](char ch) {
      auto u = static_cast<unsigned char>(ch);
      return u < 0x20 || u == 0x7f;
    });
    if (!stamped || !clean) fail("console line not stamped or not clean: " + line.substr(0, 80));
    if (line.find(" Start relay for ") != std::string::npos) ++starts;
    if (line.find(" Server stopped. Restarting...") != std::string::npos) ++restarts;
  }
  for (const auto& cn : control_names)
    if (out.find(std::string(" Start relay for ") + cn.second + "\n") == std::string::npos)
      fail(std::string("console does not show the escaped name ") + cn.second);
  if (starts != fig.registrations) fail("server started " + std::to_string(starts) + " relays for " + std::to_string(fig.registrations.load()) + " registrations");
  if (restarts != fig.bad_registrations) fail("listener restarted " + std::to_string(restarts) + " times for " + std::to_string(fig.bad_registrations.load()) + " bad registrations");
  if (err.find("end stopped") != std::string::npos) fail("a channel end stopped: see the server's standard error");
  if (fs::exists(home + "/.wine/dosdevices/escape") || fs::exists(home + "/.wine/escape") || fs::exists("/escape-H"))
    fail("a name with '/' placed a node outside the pipe directory");
  bool alive = server_alive();
  if (!alive) fail("the server process died");

  const double secs = load_seconds > 0 ? load_seconds : 1;
  const long faults = fig.killed_mid_line + fig.killed_at_random + fig.left_mid_line;
  const long bad_inputs = fig.bad_utf8 + fig.over_long + fig.dup_names + fig.slash_names + fig.control_names + fig.bad_registrations;
  std::printf("soak: load %.1f s: %ld host lines (%.0f/s), %ld requests (%.0f/s), %ld answers checked\n", secs,
              fig.host_lines.load(), fig.host_lines / secs, fig.requests.load(), fig.requests / secs,
              fig.answers_checked.load());
  std::printf("soak: faults survived: %ld (%ld clients killed mid-line, %ld killed at random, %ld left mid-line)\n",
              faults, fig.killed_mid_line.load(), fig.killed_at_random.load(), fig.left_mid_line.load());
  std::printf("soak: bad inputs: %ld (%ld not UTF-8, %ld over 1 MiB, %ld names already running, %ld with '/', "
              "%ld with control characters, %ld registrations not UTF-8), %ld lines after a refused line dropped\n",
              bad_inputs, fig.bad_utf8.load(), fig.over_long.load(), fig.dup_names.load(), fig.slash_names.load(),
              fig.control_names.load(), fig.bad_registrations.load(), fig.bad_then_good.load());
  std::printf("soak: %ld registrations (%ld in bursts of 50 or more at once), %ld plain writes, %ld console lines\n",
              fig.registrations.load(), fig.burst_registrations.load(), fig.plain_writes.load(), lines_out);
  if (mixed)
    std::printf("soak: client sessions: %ld native, %ld Windows under Wine\n", fig.native_calls.load(),
                fig.windows_calls.load());
  if (watchers_on)
    std::printf("soak: watchers: %ld events checked; 4 live watchers (2 reading all the time, 2 rarely) held every "
                "channel's final line after each round; %ld passing watch sessions, %ld watchers killed mid-line, "
                "%ld killed at random, %ld left mid-line, %ld refused requests; changes conflated away: %ld for "
                "the slow live watchers, %ld for the steady ones; out of order %ld, wrong missed counts %ld\n",
                fig.watch_events.load(), fig.watch_sessions.load(), fig.watchers_killed_mid_line.load(),
                fig.watchers_killed_at_random.load(), fig.watchers_left_mid_line.load(),
                fig.watch_bad_requests.load(), fig.slow_missed.load(), fig.steady_missed.load(), fig.out_of_order.load(), fig.wrong_missed.load());
  std::printf("soak: lines lost %ld, torn %ld, from another channel %ld, never sent %ld, stale %ld, wrong answer "
              "counts %ld\n",
              fig.lost.load(), fig.torn.load(), fig.foreign.load(), fig.unknown.load(), fig.stale.load(),
              fig.wrong_count.load());
  std::printf("soak: server %s; RSS by round (KiB):", alive ? "alive" : "DEAD");
  for (long v : rss) std::printf(" %ld", v);
  std::printf("\n");
  if (failed) {
    for (auto& f : failures) std::fprintf(stderr, "soak: FAILED: %s\n", f.c_str());
    std::fprintf(stderr, "soak: %zu failures (seed %u)\n", failures.size(), seed);
    return finish(1);
  }
  std::printf("soak: passed\n");
  return finish(0);
}
