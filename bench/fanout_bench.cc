// SPDX-License-Identifier: MIT
// oq-fanout-bench: followers of channels through liborbiquill, for the fanout part of
// scripts/bench. HOME decides the pipe directory, as for any client.
//
//   follow --name NAME --kind watch|poll|rtt --followers N --gap-us G --seconds S
//          [--server-pid P] [--out FILE]
//       A host thread sends a line every G µs (on an absolute schedule), stamped with
//       its CLOCK_MONOTONIC send time; N follower threads hold the channel's latest
//       line, watchers through oq_watch_next, pollers by oq_get in a loop. The delay
//       of a line for a follower is from its send time to the moment that follower
//       first holds it; lines a follower never held (a newer one came first) are
//       counted as overtaken. kind rtt: one thread times back-to-back oq_get calls
//       while the host sends, the round trip the delays are held to.
//   limit --followers N --gap-us G --seconds S [--out FILE]
//       The physical limit of the same fan-out, without the relay: one writer writes
//       each line into N FIFOs, N reader threads wait in a blocking read. Reported as
//       follow reports, the writer as the host.
//   many --channels C --hz H --seconds S [--server-pid P]
//       C channels, each changing H times a second, one watcher of every channel;
//       after the load, every channel's final line must reach the watcher.
//
// The CPU of the followers is their threads' own CPU time (CLOCK_THREAD_CPUTIME_ID),
// the server's its on-CPU time from /proc/P/task/*/schedstat, both over the timed
// window. Each prints one line of JSON; every loop is bounded in time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "orbiquill.h"

namespace {

using oq::bench::args;

std::int64_t mono_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::int64_t thread_cpu_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Sleeps until an absolute CLOCK_MONOTONIC time.
void sleep_until_ns(std::int64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "oq-fanout-bench: %s\n", what.c_str());
  std::exit(1);
}

// On-CPU time of every thread of a process, in ns; 0 without a pid.
std::int64_t process_cpu_ns(long pid) {
  if (pid <= 0) return 0;
  std::int64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) die("cannot read " + dir);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (f >> ns) total += ns;
  }
  ::closedir(d);
  return total;
}

void raise_open_files() {
  rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// A line of this run: "t=<send ns>\tseq=<n>\trun=<pid>\t<payload>". The mark tells this
// run's lines from the one the channel held before.
std::string stamped(std::uint64_t seq, std::int64_t t, const std::string& mark) {
  char head[96];
  std::snprintf(head, sizeof head, "t=%" PRId64 "\tseq=%" PRIu64 "\t", t, seq);
  return head + mark + "\tEURUSD\tbuy\t1.08500\t0.10";
}

struct stamp {
  std::int64_t t = 0;
  std::uint64_t seq = 0;
};

// The send time and seq of a line of this run; false for any other line.
bool parse_stamp(const char* line, const std::string& mark, stamp& s) {
  char* end = nullptr;
  if (std::strncmp(line, "t=", 2) != 0) return false;
  s.t = std::strtoll(line + 2, &end, 10);
  if (std::strncmp(end, "\tseq=", 5) != 0) return false;
  s.seq = std::strtoull(end + 5, &end, 10);
  if (*end != '\t' || std::strncmp(end + 1, mark.c_str(), mark.size()) != 0) return false;
  return true;
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::int64_t pct(const std::vector<std::int64_t>& s, double p) {
  if (s.empty()) return 0;
  return s[std::min(s.size() - 1, static_cast<std::size_t>(p * static_cast<double>(s.size())))];
}

void save_samples(const std::string& path, const std::vector<std::int64_t>& s) {
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot write " + path);
  std::fwrite(s.data(), sizeof s[0], s.size(), f);
  std::fclose(f);
}

// ---- follow: one channel, N followers ------------------------------------------------

struct follower_result {
  std::vector<std::int64_t> delays;
  std::int64_t cpu_ns = 0;
  long held = 0, calls = 0, errors = 0;
  std::string error;
};

int cmd_follow(const args& a) {
  const std::string name = a.get("--name", "FAN");
  const std::string kind = a.get("--kind", "watch");
  const int followers = kind == "rtt" ? 1 : static_cast<int>(a.num("--followers", 1));
  const long gap_us = a.num("--gap-us", 1000);
  const double seconds = a.real("--seconds", 3);
  const long server_pid = a.num("--server-pid", 0);
  const std::string mark = "run=" + std::to_string(::getpid());
  if (kind != "watch" && kind != "poll" && kind != "rtt") die("--kind is watch, poll or rtt");
  raise_open_files();

  oq_error err{};
  oq_conn* host = nullptr;
  if (oq_host_open(name.c_str(), 10000, &host, &err) != OQ_OK) die("host: " + std::string(err.message));
  // The channel holds a line of this run before anyone follows it.
  if (oq_send(host, stamped(0, mono_ns(), mark).c_str()) != OQ_OK) die("host: " + std::string(oq_conn_error(host)));

  std::atomic<bool> running{true}, measuring{false};
  std::atomic<int> ready{0};
  std::vector<follower_result> res(static_cast<std::size_t>(followers));
  std::vector<std::thread> ts;
  for (int i = 0; i < followers; ++i) {
    ts.emplace_back([&, i] {
      follower_result& r = res[static_cast<std::size_t>(i)];
      std::vector<char> line(OQ_MAX_LINE + 1);
      char nbuf[OQ_MAX_NAME + 1];
      std::uint64_t last = 0;
      std::int64_t cpu0 = 0;
      bool timing = false;
      auto hold = [&](const char* text, std::int64_t at) {
        stamp s;
        if (!parse_stamp(text, mark, s) || s.seq <= last) return;
        last = s.seq;
        if (timing && s.seq > 0) {
          r.delays.push_back(at - s.t);
          ++r.held;
        }
      };
      oq_conn* w = nullptr;
      if (kind == "watch") {
        const char* names[] = {name.c_str()};
        if (oq_watch_open(names, 1, 10000, &w, &err) != OQ_OK) {
          r.error = err.message;
          ++ready;
          return;
        }
      }
      ++ready;
      while (running.load(std::memory_order_relaxed)) {
        if (!timing && measuring.load()) {
          timing = true;
          cpu0 = thread_cpu_ns();
        }
        if (kind == "watch") {
          oq_event ev{};
          int rc = oq_watch_next(w, 200, &ev, nbuf, sizeof nbuf, line.data(), line.size());
          const std::int64_t at = mono_ns();
          if (rc == OQ_ERR_TIMEOUT) continue;
          if (rc != OQ_OK) {
            ++r.errors;
            r.error = oq_conn_error(w);
            break;
          }
          ++r.calls;
          if (ev.kind == OQ_EVENT_DATA) hold(line.data(), at);
        } else {
          const std::int64_t t0 = mono_ns();
          int rc = oq_get(name.c_str(), 10000, line.data(), line.size(), nullptr, &err);
          const std::int64_t at = mono_ns();
          if (rc != OQ_OK) {
            ++r.errors;
            r.error = err.message;
            continue;
          }
          ++r.calls;
          if (kind == "rtt") {
            if (timing) r.delays.push_back(at - t0);
          } else {
            hold(line.data(), at);
          }
        }
      }
      if (timing) r.cpu_ns = thread_cpu_ns() - cpu0;
      if (w) oq_close(w);
    });
  }
  const std::int64_t wait_end = mono_ns() + 60000000000LL;
  while (ready.load() < followers) {
    if (mono_ns() > wait_end) die("the followers did not start in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A moment for the watchers' first states and the pollers' first gets.
  sleep_until_ns(mono_ns() + 100000000);

  const std::int64_t server0 = process_cpu_ns(server_pid);
  const std::int64_t host_cpu0 = thread_cpu_ns();
  measuring = true;
  const std::int64_t start = mono_ns();
  const std::int64_t stop = start + static_cast<std::int64_t>(seconds * 1e9);
  std::uint64_t seq = 0;
  long late = 0;
  for (std::int64_t next = start + gap_us * 1000; next < stop; next += gap_us * 1000) {
    sleep_until_ns(next);
    const std::int64_t t = mono_ns();
    // A host held up by the machine sends on from now, not a burst to catch up:
    // followers are timed on lines a gap apart.
    if (t - next > gap_us * 1000) ++late, next = t;
    if (oq_send(host, stamped(++seq, t, mark).c_str()) != OQ_OK) die("host: " + std::string(oq_conn_error(host)));
  }
  const std::int64_t host_cpu = thread_cpu_ns() - host_cpu0;
  // The last line's way to every follower, then the window closes.
  sleep_until_ns(mono_ns() + 50000000);
  const std::int64_t elapsed = mono_ns() - start;
  const std::int64_t server_cpu = process_cpu_ns(server_pid) - server0;
  running = false;
  for (auto& t : ts) t.join();
  oq_close(host);

  std::vector<std::int64_t> all;
  std::int64_t follower_cpu = 0;
  long held = 0, errors = 0, calls = 0;
  std::string error;
  double held_min = 1e18;
  for (auto& r : res) {
    all.insert(all.end(), r.delays.begin(), r.delays.end());
    follower_cpu += r.cpu_ns;
    held += r.held;
    errors += r.errors;
    calls += r.calls;
    held_min = std::min(held_min, static_cast<double>(r.held));
    if (!r.error.empty()) error = r.error;
  }
  if (all.empty() && followers > 0) die("no follower held a line of this run (" + (error.empty() ? "no error" : error) + ")");
  save_samples(a.get("--out"), all);
  const auto s = sorted(all);
  const double secs = static_cast<double>(elapsed) * 1e-9;
  std::printf(
      "{\"kind\":\"%s\",\"followers\":%d,\"sent\":%" PRIu64 ",\"host_late\":%ld,\"n\":%zu,\"p50_ns\":%" PRId64
      ",\"p99_ns\":%" PRId64 ",\"max_ns\":%" PRId64
      ",\"held_per_follower_min\":%.0f,\"held_share\":%.4f,\"calls\":%ld,\"errors\":%ld,\"seconds\":%.3f,"
      "\"server_cpu_pct\":%.3f,\"followers_cpu_pct\":%.3f,\"host_cpu_pct\":%.3f}\n",
      kind.c_str(), followers, seq, late, s.size(), pct(s, 0.5), pct(s, 0.99), s.empty() ? 0 : s.back(),
      followers ? held_min : 0.0,
      kind == "rtt" || followers == 0
          ? 1.0
          : static_cast<double>(held) / static_cast<double>(seq * static_cast<std::uint64_t>(followers)),
      calls, errors, secs, static_cast<double>(server_cpu) / secs / 1e7, static_cast<double>(follower_cpu) / secs / 1e7,
      static_cast<double>(host_cpu) / secs / 1e7);
  if (errors) std::fprintf(stderr, "oq-fanout-bench: %ld failed calls, the last: %s\n", errors, error.c_str());
  return 0;
}

// ---- limit: what fan-out costs without the relay ----------------------------------------

// The physical limit of fan-out on this machine: one writer writes each line into N
// FIFOs of its own, and N reader threads wait in a blocking read, one read a line. The
// delay and CPU are taken as for follow, so that the two compare in one run.
int cmd_limit(const args& a) {
  const int followers = static_cast<int>(a.num("--followers", 8));
  const long gap_us = a.num("--gap-us", 10000);
  const double seconds = a.real("--seconds", 3);
  const std::string mark = "run=" + std::to_string(::getpid());
  if (followers < 1) die("--followers must be at least 1");
  raise_open_files();
  const char* base = std::getenv("TMPDIR");
  std::string dir_text = std::string(base && *base ? base : "/tmp") + "/oq-fanout-limit-XXXXXX";
  std::vector<char> dir_buf(dir_text.begin(), dir_text.end());
  dir_buf.push_back('\0');
  if (!::mkdtemp(dir_buf.data())) die("mkdtemp: " + std::string(std::strerror(errno)));
  const std::string dir = dir_buf.data();
  std::vector<std::string> paths;
  for (int i = 0; i < followers; ++i) {
    paths.push_back(dir + "/f" + std::to_string(i));
    if (::mkfifo(paths.back().c_str(), 0600) != 0) die("mkfifo " + paths.back() + ": " + std::strerror(errno));
  }
  std::atomic<bool> measuring{false};
  std::vector<follower_result> res(static_cast<std::size_t>(followers));
  std::vector<std::thread> ts;
  for (int i = 0; i < followers; ++i) {
    ts.emplace_back([&, i] {
      follower_result& r = res[static_cast<std::size_t>(i)];
      // As the library opens what it reads: a read that leaves the access time alone
      // does not write the FIFO's inode at every line.
      int fd = ::open(paths[static_cast<std::size_t>(i)].c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
      if (fd < 0 && errno == EPERM) fd = ::open(paths[static_cast<std::size_t>(i)].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        r.error = std::strerror(errno);
        return;
      }
      char buf[4096 + 1];
      std::int64_t cpu0 = 0;
      bool timing = false;
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        const std::int64_t at = mono_ns();
        if (n <= 0) break;  // the writer has gone: the run is over
        if (!timing && measuring.load()) {
          timing = true;
          cpu0 = thread_cpu_ns();
        }
        ++r.calls;
        buf[n] = '\0';
        // Lines are written whole (each under PIPE_BUF); a late reader takes the newest.
        char* line = buf;
        for (char* nl; (nl = std::strchr(line, '\n')) && nl[1];) line = nl + 1;
        stamp st;
        if (timing && parse_stamp(line, mark, st) && st.seq > 0) {
          r.delays.push_back(at - st.t);
          ++r.held;
        }
      }
      if (timing) r.cpu_ns = thread_cpu_ns() - cpu0;
      ::close(fd);
    });
  }
  std::vector<int> out;
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);  // waits for its reader
    if (fd < 0) die("open " + p + ": " + std::strerror(errno));
    out.push_back(fd);
  }
  auto write_all = [&](const std::string& line) {
    for (int fd : out)
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        die("write: " + std::string(std::strerror(errno)));
  };
  write_all(stamped(0, mono_ns(), mark) + "\n");
  sleep_until_ns(mono_ns() + 100000000);
  const std::int64_t host_cpu0 = thread_cpu_ns();
  measuring = true;
  const std::int64_t start = mono_ns();
  const std::int64_t stop = start + static_cast<std::int64_t>(seconds * 1e9);
  std::uint64_t seq = 0;
  long late = 0;
  for (std::int64_t next = start + gap_us * 1000; next < stop; next += gap_us * 1000) {
    sleep_until_ns(next);
    const std::int64_t t = mono_ns();
    if (t - next > gap_us * 1000) ++late, next = t;
    write_all(stamped(++seq, t, mark) + "\n");
  }
  const std::int64_t host_cpu = thread_cpu_ns() - host_cpu0;
  sleep_until_ns(mono_ns() + 50000000);
  const std::int64_t elapsed = mono_ns() - start;
  for (int fd : out) ::close(fd);
  for (auto& t : ts) t.join();
  for (const auto& p : paths) ::unlink(p.c_str());
  ::rmdir(dir.c_str());

  std::vector<std::int64_t> all;
  std::int64_t follower_cpu = 0;
  long held = 0, calls = 0;
  std::string error;
  for (auto& r : res) {
    all.insert(all.end(), r.delays.begin(), r.delays.end());
    follower_cpu += r.cpu_ns;
    held += r.held;
    calls += r.calls;
    if (!r.error.empty()) error = r.error;
  }
  if (all.empty()) die("no reader held a line (" + (error.empty() ? "no error" : error) + ")");
  save_samples(a.get("--out"), all);
  const auto s = sorted(all);
  const double secs = static_cast<double>(elapsed) * 1e-9;
  std::printf("{\"kind\":\"limit\",\"followers\":%d,\"sent\":%" PRIu64 ",\"host_late\":%ld,\"n\":%zu,\"p50_ns\":%" PRId64
              ",\"p99_ns\":%" PRId64 ",\"max_ns\":%" PRId64
              ",\"held_share\":%.4f,\"calls\":%ld,\"errors\":0,\"seconds\":%.3f,"
              "\"server_cpu_pct\":0,\"followers_cpu_pct\":%.3f,\"host_cpu_pct\":%.3f}\n",
              followers, seq, late, s.size(), pct(s, 0.5), pct(s, 0.99), s.back(),
              static_cast<double>(held) / static_cast<double>(seq * static_cast<std::uint64_t>(followers)), calls, secs,
              static_cast<double>(follower_cpu) / secs / 1e7, static_cast<double>(host_cpu) / secs / 1e7);
  return 0;
}

// ---- many: channels that change often, one watcher of them all -------------------------

int cmd_many(const args& a) {
  const long channels = a.num("--channels", 1000);
  const double hz = a.real("--hz", 10);
  const double seconds = a.real("--seconds", 5);
  const long server_pid = a.num("--server-pid", 0);
  const std::string prefix = a.get("--prefix", "MANY");
  const std::string mark = "run=" + std::to_string(::getpid());
  raise_open_files();
  oq_error err{};
  std::vector<std::string> names;
  for (long i = 0; i < channels; ++i) names.push_back(prefix + std::to_string(i));
  const std::int64_t reg0 = mono_ns();
  for (auto& n : names)
    if (oq_register(n.c_str(), 10000, &err) != OQ_OK) die("register " + n + ": " + err.message);
  const double reg_secs = static_cast<double>(mono_ns() - reg0) * 1e-9;
  std::vector<oq_conn*> hosts(names.size(), nullptr);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (oq_host_open(names[i].c_str(), 30000, &hosts[i], &err) != OQ_OK) die("host " + names[i] + ": " + err.message);

  // The watcher: every channel, on a thread of its own; it keeps the latest seq of each.
  std::vector<std::uint64_t> held(names.size(), 0);
  std::vector<std::int64_t> delays;
  std::mutex m;
  std::atomic<bool> running{true}, measuring{false};
  std::atomic<int> watching{0};
  std::int64_t watcher_cpu = 0;
  long events = 0;
  unsigned long long missed = 0;
  std::string werror;
  std::thread watcher([&] {
    oq_conn* w = nullptr;
    if (oq_watch_open(nullptr, 0, 10000, &w, &err) != OQ_OK) {
      werror = err.message;
      watching = -1;
      return;
    }
    watching = 1;
    std::vector<char> line(OQ_MAX_LINE + 1);
    char nbuf[OQ_MAX_NAME + 1];
    std::int64_t cpu0 = 0;
    bool timing = false;
    while (running.load(std::memory_order_relaxed)) {
      if (!timing && measuring.load()) timing = true, cpu0 = thread_cpu_ns();
      oq_event ev{};
      int rc = oq_watch_next(w, 200, &ev, nbuf, sizeof nbuf, line.data(), line.size());
      const std::int64_t at = mono_ns();
      if (rc == OQ_ERR_TIMEOUT) continue;
      if (rc != OQ_OK) {
        werror = oq_conn_error(w);
        break;
      }
      if (ev.kind != OQ_EVENT_DATA) continue;
      const std::string n = nbuf;
      if (n.compare(0, prefix.size(), prefix) != 0) continue;
      const long i = std::strtol(n.c_str() + prefix.size(), nullptr, 10);
      stamp s;
      if (i < 0 || i >= channels || !parse_stamp(line.data(), mark, s)) continue;
      std::lock_guard lock(m);
      ++events;
      missed += ev.missed;
      held[static_cast<std::size_t>(i)] = std::max(held[static_cast<std::size_t>(i)], s.seq);
      if (timing) delays.push_back(at - s.t);
    }
    if (timing) watcher_cpu = thread_cpu_ns() - cpu0;
    oq_close(w);
  });
  while (watching.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (watching.load() < 0) die("watch: " + werror);

  // One host thread for all channels, spread evenly: one send every 1/(C*H) s.
  const std::int64_t step = static_cast<std::int64_t>(1e9 / (static_cast<double>(channels) * hz));
  std::vector<std::uint64_t> seq(names.size(), 0);
  const std::int64_t server0 = process_cpu_ns(server_pid);
  measuring = true;
  const std::int64_t start = mono_ns();
  const std::int64_t stop = start + static_cast<std::int64_t>(seconds * 1e9);
  long sends = 0;
  std::size_t k = 0;
  for (std::int64_t next = start; next < stop; next += step, k = (k + 1) % names.size()) {
    if (mono_ns() < next) sleep_until_ns(next);
    if (oq_send(hosts[k], stamped(++seq[k], mono_ns(), mark).c_str()) != OQ_OK)
      die("host " + names[k] + ": " + oq_conn_error(hosts[k]));
    ++sends;
  }
  const std::int64_t sent_for = mono_ns() - start;
  // Every channel's final line must reach the watcher; the wait is bounded.
  const std::int64_t deadline = mono_ns() + 60000000000LL;
  long delivered = 0;
  std::int64_t last_at = 0;
  for (;;) {
    {
      std::lock_guard lock(m);
      delivered = 0;
      for (std::size_t i = 0; i < names.size(); ++i) delivered += held[i] == seq[i];
    }
    last_at = mono_ns();
    if (delivered == channels || last_at > deadline || !werror.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double secs = static_cast<double>(last_at - start) * 1e-9;
  const std::int64_t server_cpu = process_cpu_ns(server_pid) - server0;
  running = false;
  watcher.join();
  for (auto* h : hosts) oq_close(h);
  const auto s = sorted(delays);
  std::printf("{\"channels\":%ld,\"hz\":%.1f,\"sends\":%ld,\"send_seconds\":%.3f,\"sends_per_s\":%.0f,"
              "\"final_delivered\":%ld,\"events\":%ld,\"missed\":%llu,\"p50_ns\":%" PRId64 ",\"p99_ns\":%" PRId64
              ",\"max_ns\":%" PRId64 ",\"seconds\":%.3f,\"server_cpu_pct\":%.3f,\"watcher_cpu_pct\":%.3f,"
              "\"registrations_per_s\":%.0f}\n",
              channels, hz, sends, static_cast<double>(sent_for) * 1e-9,
              static_cast<double>(sends) / (static_cast<double>(sent_for) * 1e-9), delivered, events, missed,
              pct(s, 0.5), pct(s, 0.99), s.empty() ? 0 : s.back(), secs,
              static_cast<double>(server_cpu) / secs / 1e7, static_cast<double>(watcher_cpu) / secs / 1e7,
              static_cast<double>(channels) / reg_secs);
  if (!werror.empty()) die("watch: " + werror);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  args a;
  for (int i = 2; i < argc; ++i) a.v.emplace_back(argv[i]);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "follow") return cmd_follow(a);
  if (cmd == "many") return cmd_many(a);
  if (cmd == "limit") return cmd_limit(a);
  std::fprintf(stderr, "usage: oq-fanout-bench follow|many|limit [--key value ...]\n");
  return 2;
}
