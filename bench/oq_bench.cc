// SPDX-License-Identifier: MIT
// oq-bench: the timed clients and the comparison servers of scripts/bench.
//
// Every client connects to the relay's pipes with the transport's own connect_client,
// so it queues and connects exactly as a native client does. The timed loops then run
// over the descriptors that connection opened, with one write(2) per request and
// blocking read(2)s until the answer's LF: no poll, no framing code in the loop, so
// the relay, the echo server and Redis are timed by the same lean client.
//
// Samples go to a file as native int64 nanoseconds; a one-line JSON summary goes to
// standard output. Every loop is bounded by a count and by a time limit.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "transport/client.h"
#include "transport/posixfifo.h"

namespace {

using oq::bench::args;

using namespace std::chrono_literals;

std::int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "oq-bench: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

// The 60 bytes of a data line on the wire, CR LF included; `tag` leads it.
std::string data_line(const std::string& tag) {
  std::string line = tag;
  line += "\tEURUSD\tbuy\t1.08500\t0.10\t";
  while (line.size() < 58) line += 'x';
  line.resize(58);
  return line + "\r\n";
}

void raise_open_files() {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// ---- client connections ---------------------------------------------------------

std::set<int> open_fds() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) die_errno("opendir /proc/self/fd");
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != self) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

bool is_fifo(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A protocol connection to one pipe: the stream keeps the connection (and its queue
// lock); rx and tx are the reply and request FIFOs it opened, found by their access
// mode, for the lean loop.
struct fifo_conn {
  std::unique_ptr<oq::transport::client_stream> stream;
  int rx = -1, tx = -1;
};

fifo_conn connect_fifo(const std::string& pipe, std::chrono::milliseconds timeout = 10s) {
  auto before = open_fds();
  fifo_conn c;
  c.stream = oq::transport::connect_client(pipe, timeout);
  for (int fd : open_fds()) {
    if (before.count(fd) || !is_fifo(fd)) continue;
    int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (mode == O_RDONLY) c.rx = fd;
    if (mode == O_WRONLY) c.tx = fd;
  }
  if (c.rx < 0 || c.tx < 0) die("cannot find the FIFOs of the connection to " + pipe);
  // Blocking reads: the loop sleeps in read(2) as the relay's own ends do.
  ::fcntl(c.rx, F_SETFL, ::fcntl(c.rx, F_GETFL) & ~O_NONBLOCK);
  return c;
}

// The answer to the connection's first request, read through the stream: until the
// server has opened the reply FIFO (just after the client's open of the node returns)
// a plain read(2) of it gives end of stream, while the stream's poll waits.
long first_answer(fifo_conn& c, const char* request, char* buf, std::size_t cap) {
  if (!write_all(c.tx, request, std::strlen(request))) return -1;
  std::size_t got = 0;
  const auto deadline = oq::transport::clock::now() + 10s;
  while (got == 0 || buf[got - 1] != '\n') {
    long n = c.stream->read_some(buf + got, cap - got, deadline);
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
    if (got == cap) return -1;
  }
  return static_cast<long>(got);
}

// Drops whatever the server has written and not been read, waiting up to `ms`.
void drain(int fd, int ms) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return;
    if (::read(fd, buf, sizeof buf) <= 0) return;
  }
}

// Reads until `buf` holds a whole answer; the answer's length when known up front
// (Redis), otherwise up to the first LF. Returns the bytes read, or -1.
long read_answer(int fd, char* buf, std::size_t cap, std::size_t expect) {
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
    if (expect ? got >= expect : buf[got - 1] == '\n') return static_cast<long>(got);
    if (got == cap) return -1;
  }
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die_errno("socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  for (int i = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    if (i > 500) die_errno("connect " + path);
    std::this_thread::sleep_for(10ms);
  }
  return fd;
}

std::string resp(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + string&&.
    out += '$';
    out += std::to_string(w.size());
    out += "\r\n";
    out += w;
    out += "\r\n";
  }
  return out;
}

void save_samples(const std::string& path, const std::vector<std::int64_t>& s) {
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die_errno("open " + path);
  std::fwrite(s.data(), sizeof s[0], s.size(), f);
  std::fclose(f);
}

void print_summary(const char* what, std::vector<std::int64_t> s, double seconds, long missed = 0) {
  std::sort(s.begin(), s.end());
  auto pct = [&](double p) -> double {
    if (s.empty()) return 0;
    return static_cast<double>(s[std::min(s.size() - 1, static_cast<std::size_t>(p * static_cast<double>(s.size())))]);
  };
  double sum = 0;
  for (auto x : s) sum += static_cast<double>(x);
  std::printf(
      "{\"case\":\"%s\",\"n\":%zu,\"p50_ns\":%.0f,\"p99_ns\":%.0f,\"mean_ns\":%.1f,\"per_s\":%.1f,\"missed\":%ld}\n",
      what, s.size(), pct(0.5), pct(0.99), s.empty() ? 0.0 : sum / static_cast<double>(s.size()),
      seconds > 0 ? static_cast<double>(s.size()) / seconds : 0.0, missed);
}

// ---- rtt: round trips of one request --------------------------------------------

int cmd_rtt(const args& a) {
  const long count = a.num("--count", 20000), warmup = a.num("--warmup", 2000);
  const double limit_s = a.real("--seconds", 5);
  int rx, tx;
  std::string request;
  std::size_t expect = 0;
  fifo_conn conn;
  int sock = -1;
  if (std::string sockpath = a.get("--redis"); !sockpath.empty()) {
    sock = connect_unix(sockpath);
    rx = tx = sock;
    request = resp({"GET", a.get("--key", "ACC1")});
    const std::string value = data_line("seq=0");
    expect = ("$" + std::to_string(value.size()) + "\r\n").size() + value.size() + 2;
  } else {
    conn = connect_fifo(a.get("--pipe"));
    rx = conn.rx;
    tx = conn.tx;
    request = "get\r\n";
    char first[4096];
    if (first_answer(conn, request.c_str(), first, sizeof first) < 0) die("no first answer");
    // The pipe's first client is sent a line unasked as well; take it out of the way.
    drain(rx, 20);
  }
  char buf[4096];
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(count));
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(limit_s * 1e9);
  long answer_size = -1;
  for (long i = 0; i < warmup + count; ++i) {
    const std::int64_t t0 = now_ns();
    if (!write_all(tx, request.data(), request.size())) die("the server stopped taking requests");
    errno = 0;
    long n = read_answer(rx, buf, sizeof buf, expect);
    const std::int64_t t1 = now_ns();
    if (n < 0)
      die("the server hung up at round trip " + std::to_string(i) + " (" +
          (errno ? std::strerror(errno) : "end of stream") + ")");
    if (answer_size < 0) answer_size = n;
    if (n != answer_size) die("answers of different sizes: " + std::to_string(n) + " and " + std::to_string(answer_size));
    if (i >= warmup) samples.push_back(t1 - t0);
    if (t1 > deadline) break;
  }
  if (answer_size != 60 && !expect) die("answer of " + std::to_string(answer_size) + " bytes, not 60");
  double secs = 0;
  for (auto x : samples) secs += static_cast<double>(x) * 1e-9;
  save_samples(a.get("--out"), samples);
  print_summary(a.get("--case", "rtt").c_str(), samples, secs);
  if (sock >= 0) ::close(sock);
  return 0;
}

// ---- serve: the comparison servers on the FIFO protocol -------------------------

// One pipe served as the relay's transport does it, with no framing code: the echo
// answers each request line with a fixed 60-byte line; the log server writes one
// time-stamped line to standard output for each line it reads.
int cmd_serve(const args& a) {
  const std::string name = a.get("--pipe");
  const std::string mode = a.get("--mode", "echo");
  const std::string path = oq::transport::wine_pipe_root() + "/" + name;
  const std::string reply = path + ".reply";
  ::signal(SIGPIPE, SIG_IGN);
  ::mkfifo(path.c_str(), 0600);
  ::mkfifo(reply.c_str(), 0600);
  ::close(::open((path + ".lock").c_str(), O_RDONLY | O_CREAT, 0600));
  const std::string answer = data_line("seq=0");
  const std::string tag = " [" + name + "] signal received\n";
  std::vector<char> buf(16384);
  auto renew = [](const std::string& p) {
    const std::string fresh = p + ".new";
    ::unlink(fresh.c_str());
    if (::mkfifo(fresh.c_str(), 0600) != 0 || ::rename(fresh.c_str(), p.c_str()) != 0) die_errno("renew " + p);
  };
  for (;;) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) die_errno("open " + path);
    int out = ::open(reply.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out >= 0) ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK);
    renew(path);
    renew(reply);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[static_cast<std::size_t>(i)] != '\n') continue;
        if (mode == "echo") {
          if (out >= 0) write_all(out, answer.data(), answer.size());
        } else {
          timespec ts;
          ::clock_gettime(CLOCK_REALTIME, &ts);
          tm t;
          ::localtime_r(&ts.tv_sec, &t);
          char line[128];
          std::size_t k = std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &t);
          k += static_cast<std::size_t>(std::snprintf(line + k, sizeof line - k, ".%06ld", ts.tv_nsec / 1000));
          std::string l(line, k);
          l += tag;
          write_all(STDOUT_FILENO, l.data(), l.size());
        }
      }
    }
    ::close(in);
    if (out >= 0) ::close(out);
  }
}

// ---- ingest: lines per second from one host -------------------------------------

int cmd_ingest(const args& a) {
  const long lines = a.num("--lines", 100000);
  auto conn = connect_fifo(a.get("--pipe"));
  std::string all;
  all.reserve(static_cast<std::size_t>(lines) * 60);
  for (long i = 0; i < lines; ++i) all += data_line("seq=" + std::to_string(i));
  const std::int64_t t0 = now_ns();
  if (!conn.stream->write_all(all)) die("the server stopped taking lines");
  // Returns once the server has read everything and hung up.
  if (!conn.stream->finish(oq::transport::clock::now() + std::chrono::seconds(a.num("--timeout", 60))))
    die("the server did not take all lines in time");
  const double secs = static_cast<double>(now_ns() - t0) * 1e-9;
  std::printf("{\"case\":\"%s\",\"lines\":%ld,\"seconds\":%.6f,\"per_s\":%.1f}\n", a.get("--case", "ingest").c_str(),
              lines, secs, static_cast<double>(lines) / secs);
  return 0;
}

// ---- signal: from the host's write to the first answer that carries it ----------

int cmd_signal(const args& a) {
  const std::string name = a.get("--name");
  const long count = a.num("--count", 2000);
  const double limit_s = a.real("--seconds", 10);
  const long gap_us = a.num("--gap-us", 500);
  auto host = connect_fifo("oq_td_pipe-" + name + "-H");
  auto recv = connect_fifo("oq_td_pipe-" + name + "-R");
  {
    char buf[4096];
    if (first_answer(recv, "get\r\n", buf, sizeof buf) < 0) die("no first answer");
  }
  drain(recv.rx, 20);
  {
    // Start from seq=0, so that a line left by an earlier run is not taken for a new one.
    const std::string reset = data_line("seq=0");
    if (!write_all(host.tx, reset.data(), reset.size())) die("the host end stopped taking lines");
    char buf[4096];
    for (int i = 0;; ++i) {
      if (i > 100000) die("the reset line never came through");
      if (!write_all(recv.tx, "get\r\n", 5)) die("the receiver end stopped taking requests");
      if (read_answer(recv.rx, buf, sizeof buf, 0) < 0) die("the receiver end hung up");
      if (std::strncmp(buf, "seq=0\t", 6) == 0) break;
    }
  }
  std::vector<std::int64_t> written(static_cast<std::size_t>(count) + 1, 0), seen(written.size(), 0);
  std::atomic<bool> done{false};
  std::atomic<long> last_written{0};
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(limit_s * 1e9);
  std::thread receiver([&] {
    char buf[4096];
    long last = 0;
    while (!done.load(std::memory_order_relaxed)) {
      if (!write_all(recv.tx, "get\r\n", 5)) die("the receiver end stopped taking requests");
      long n = read_answer(recv.rx, buf, sizeof buf, 0);
      const std::int64_t t = now_ns();
      if (n < 0) die("the receiver end hung up");
      if (n > 4 && std::strncmp(buf, "seq=", 4) == 0) {
        long s = std::strtol(buf + 4, nullptr, 10);
        if (s > last && s <= count) {
          seen[static_cast<std::size_t>(s)] = t;
          last = s;
          if (s == count) break;
        }
      }
      if (t > deadline) break;
    }
  });
  unsigned seed = 12345;
  for (long s = 1; s <= count && now_ns() < deadline; ++s) {
    const std::string line = data_line("seq=" + std::to_string(s));
    // Uneven gaps, so that writes fall anywhere in the receiver's loop.
    seed = seed * 1103515245 + 12345;
    const long gap = gap_us / 2 + static_cast<long>((seed >> 8) % static_cast<unsigned>(gap_us));
    std::this_thread::sleep_for(std::chrono::microseconds(gap));
    written[static_cast<std::size_t>(s)] = now_ns();
    if (!write_all(host.tx, line.data(), line.size())) die("the host end stopped taking lines");
    last_written = s;
  }
  std::this_thread::sleep_for(50ms);
  done = true;
  receiver.join();
  std::vector<std::int64_t> lat;
  long missed = 0;
  for (long s = 1; s <= last_written; ++s) {
    auto i = static_cast<std::size_t>(s);
    if (seen[i] && seen[i] >= written[i])
      lat.push_back(seen[i] - written[i]);
    else
      ++missed;  // overtaken by the next line before the receiver asked
  }
  save_samples(a.get("--out"), lat);
  print_summary(a.get("--case", "signal").c_str(), lat, 0, missed);
  return 0;
}

// ---- register: registrations one after another ----------------------------------

int cmd_register(const args& a) {
  const long from = a.num("--from", 0), to = a.num("--to", 1);
  const std::string prefix = a.get("--prefix", "CH");
  const std::int64_t t0 = now_ns();
  for (long i = from; i < to; ++i) {
    auto s = oq::transport::connect_client("oq_init_pipe", 10s);
    if (!s->write_all(prefix + std::to_string(i) + "\r\n") ||
        !s->finish(oq::transport::clock::now() + 10s))
      die("registration " + std::to_string(i) + " not taken");
  }
  const double secs = static_cast<double>(now_ns() - t0) * 1e-9;
  std::printf("{\"registered\":%ld,\"seconds\":%.6f}\n", to - from, secs);
  return 0;
}

// ---- hold: keep host and receiver clients connected -----------------------------

// Connects a host and a receiver client to each channel in [from, to), says "ready"
// on standard output, and holds them until standard input ends (or --seconds pass).
int cmd_hold(const args& a) {
  raise_open_files();
  const long from = a.num("--from", 0), to = a.num("--to", 1);
  const std::string prefix = a.get("--prefix", "CH");
  const std::string data = data_line("seq=1");
  std::vector<std::unique_ptr<oq::transport::client_stream>> held;
  for (long i = from; i < to; ++i) {
    const std::string name = prefix + std::to_string(i);
    try {
      auto h = oq::transport::connect_client("oq_td_pipe-" + name + "-H", 10s);
      h->write_all(data);
      held.push_back(std::move(h));
      held.push_back(oq::transport::connect_client("oq_td_pipe-" + name + "-R", 10s));
    } catch (const std::exception& e) {
      std::printf("{\"held\":%zu,\"stopped\":\"%s\"}\n", held.size(), e.what());
      std::fflush(stdout);
      break;
    }
  }
  std::printf("ready %zu\n", held.size());
  std::fflush(stdout);
  pollfd p{STDIN_FILENO, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(a.real("--seconds", 600) * 1000));
  std::_Exit(0);  // the held connections go with the process
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: oq-bench rtt|serve|ingest|signal|register|hold [--key value ...]\n");
    return 2;
  }
  args a;
  for (int i = 2; i < argc; ++i) a.v.emplace_back(argv[i]);
  const std::string cmd = argv[1];
  try {
    if (cmd == "rtt") return cmd_rtt(a);
    if (cmd == "serve") return cmd_serve(a);
    if (cmd == "ingest") return cmd_ingest(a);
    if (cmd == "signal") return cmd_signal(a);
    if (cmd == "register") return cmd_register(a);
    if (cmd == "hold") return cmd_hold(a);
  } catch (const std::exception& e) {
    die(e.what());
  }
  std::fprintf(stderr, "oq-bench: unknown command %s\n", cmd.c_str());
  return 2;
}
