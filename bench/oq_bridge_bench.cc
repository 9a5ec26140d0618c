// SPDX-License-Identifier: MIT
// oq-bridge-bench: the timed clients of the bridge part of scripts/bench.
//
//   broker  --port P --count N --gap-ms G       publish-to-delivery through the broker
//                                               alone (libmosquitto, QoS 1, retained)
//   signal  --home-a A --home-b B --name NAME --count N --gap-ms G [--follow watch|get]
//                                               host write on A to the moment a
//                                               follower on B holds it, across the
//                                               bridges: a watcher (oq_watch_next), or
//                                               a receiver that asks without pause
//   get     --name NAME --count N               round trip of a local receiver's get
//                                               (connect, get, leave), in $HOME
//
// Each prints a one-line JSON summary (nanoseconds); loops are bounded in count and time.
#include <mosquitto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bridge/signing.h"
#include "orbiquill.h"
#include "transport/client.h"
#include "transport/framing.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

void print_summary(const char* what, std::vector<long long> s) {
  std::sort(s.begin(), s.end());
  auto pct = [&](double p) { return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<std::size_t>(p * s.size()))]; };
  long long sum = 0;
  for (auto v : s) sum += v;
  std::printf("{\"case\":\"%s\",\"n\":%zu,\"p50_ns\":%lld,\"p99_ns\":%lld,\"mean_ns\":%lld,\"max_ns\":%lld}\n", what,
              s.size(), pct(0.5), pct(0.99), s.empty() ? 0 : sum / static_cast<long long>(s.size()),
              s.empty() ? 0 : s.back());
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "oq-bridge-bench: %s\n", m.c_str());
  std::exit(1);
}

// A get by a connection of its own, as the bridge and most receivers ask.
std::string one_get(const std::string& name) {
  auto s = oq::transport::connect_client("oq_td_pipe-" + name + "-R", 5s);
  if (!s->write_all("get\r\n")) die("get: server closed the pipe");
  oq::transport::line_buffer in;
  char buf[4096];
  const auto deadline = steady::now() + 5s;
  for (;;) {
    if (auto line = in.take_line()) {
      line->pop_back();
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return *line;
    }
    long n = s->read_some(buf, sizeof buf, deadline);
    if (n <= 0) die("get: no answer");
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// ---- broker alone ----------------------------------------------------------------

struct broker_state {
  std::mutex m;
  std::condition_variable cv;
  long long got_at = 0;
  std::string got;
  bool subscribed = false;
};

int cmd_broker(const oq::bench::args& a) {
  const int port = static_cast<int>(a.num("--port", 1883));
  const long count = a.num("--count", 100), gap = a.num("--gap-ms", 20);
  mosquitto_lib_init();
  broker_state st;
  mosquitto* sub = mosquitto_new(nullptr, true, &st);
  mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
  mosquitto_message_callback_set(sub, [](mosquitto*, void* p, const mosquitto_message* m) {
    auto* s = static_cast<broker_state*>(p);
    std::lock_guard lock(s->m);
    s->got_at = now_ns();
    s->got.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    s->cv.notify_all();
  });
  mosquitto_subscribe_callback_set(sub, [](mosquitto*, void* p, int, int, const int*) {
    auto* s = static_cast<broker_state*>(p);
    std::lock_guard lock(s->m);
    s->subscribed = true;
    s->cv.notify_all();
  });
  if (mosquitto_connect(sub, "127.0.0.1", port, 30) || mosquitto_connect(pub, "127.0.0.1", port, 30))
    die("cannot connect to the broker");
  mosquitto_loop_start(sub);
  mosquitto_loop_start(pub);
  const std::string topic = "oq-bench/broker-" + std::to_string(::getpid());
  mosquitto_subscribe(sub, nullptr, topic.c_str(), 1);
  {
    std::unique_lock lock(st.m);
    if (!st.cv.wait_for(lock, 10s, [&] { return st.subscribed; })) die("no SUBACK");
  }
  std::vector<long long> samples;
  for (long i = 0; i < count; ++i) {
    const std::string payload = "seq=" + std::to_string(i) + "\tEURUSD\tbuy\t1.08500";
    const long long t0 = now_ns();
    mosquitto_publish(pub, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    std::unique_lock lock(st.m);
    if (!st.cv.wait_for(lock, 10s, [&] { return st.got == payload; })) die("a message did not arrive");
    samples.push_back(st.got_at - t0);
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
  }
  mosquitto_publish(pub, nullptr, topic.c_str(), 0, nullptr, 1, true);  // leaves no retained value behind
  std::this_thread::sleep_for(50ms);
  mosquitto_disconnect(pub);
  mosquitto_disconnect(sub);
  mosquitto_loop_stop(pub, false);
  mosquitto_loop_stop(sub, false);
  print_summary("broker", samples);
  return 0;
}

// ---- across the bridges ------------------------------------------------------------

int cmd_signal(const oq::bench::args& a) {
  const std::string home_a = a.get("--home-a"), home_b = a.get("--home-b"), name = a.get("--name", "BENCH");
  const long count = a.num("--count", 50), gap = a.num("--gap-ms", 150);
  const bool watch = a.get("--follow", "watch") == "watch";
  // The follower on B: a child with B's home, watching the channel (or asking without
  // pause); it reports when each sequence number first showed, on a pipe.
  // Lines carry this run's mark: B still holds the last line of an earlier run, which
  // must not be taken for one of this run's.
  const std::string mark = "\trun=" + std::to_string(::getpid()) + "\t";
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  int go[2];
  if (::pipe(go) != 0) die("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::close(go[1]);
    ::setenv("HOME", home_b.c_str(), 1);
    long last = -1, gets = 0, failures = 0;
    std::string seen, error;
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(1);
    const auto end = steady::now() + std::chrono::milliseconds(count * (2 * gap + 400) + 30000);
    oq_conn* w = nullptr;
    std::vector<char> buf(OQ_MAX_LINE + 1);
    char nbuf[OQ_MAX_NAME + 1];
    if (watch) {
      oq_error err{};
      const char* names[] = {name.c_str()};
      if (oq_watch_open(names, 1, 30000, &w, &err) != OQ_OK) {
        std::fprintf(stderr, "oq-bridge-bench: the watcher on B: %s\n", err.message);
        _exit(1);
      }
    }
    while (last < count - 1 && steady::now() < end) {
      std::string line;
      if (watch) {
        oq_event ev{};
        int rc = oq_watch_next(w, 200, &ev, nbuf, sizeof nbuf, buf.data(), buf.size());
        if (rc == OQ_ERR_TIMEOUT) continue;
        if (rc != OQ_OK) {
          ++failures;
          error = oq_conn_error(w);
          break;
        }
        ++gets;
        if (ev.kind != OQ_EVENT_DATA) continue;
        line = buf.data();
      } else {
        try {
          line = one_get(name);
          ++gets;
        } catch (const std::exception& e) {
          ++failures;
          error = e.what();
          continue;
        }
      }
      const long long t = now_ns();
      seen = line;
      if (line.rfind("seq=", 0) != 0 || line.find(mark) == std::string::npos) continue;
      long seq = std::strtol(line.c_str() + 4, nullptr, 10);
      if (seq > last) {
        last = seq;
        long long rec[2] = {seq, t};
        if (::write(fds[1], rec, sizeof rec) != sizeof rec) _exit(1);
      }
    }
    if (w) oq_close(w);
    if (last < count - 1)
      std::fprintf(stderr, "oq-bridge-bench: the follower on B saw up to seq=%ld of %ld in %ld events or gets (last line '%s'), %ld failed%s%s\n",
                   last, count - 1, gets, seen.substr(0, 80).c_str(), failures, error.empty() ? "" : ": ", error.c_str());
    _exit(0);
  }
  ::close(fds[1]);
  ::close(go[0]);
  ::setenv("HOME", home_a.c_str(), 1);
  auto host = oq::transport::connect_client("oq_td_pipe-" + name + "-H", 5s);
  std::vector<long long> written(static_cast<std::size_t>(count));
  std::mt19937 rng(42);
  std::uniform_int_distribution<long> jitter(0, gap);
  if (::write(go[1], "g", 1) != 1) die("pipe");
  std::vector<long long> samples;
  long reports = 0;
  std::thread reader([&] {
    long long rec[2];
    while (::read(fds[0], rec, sizeof rec) == sizeof rec) {
      ++reports;
      if (rec[0] >= 0 && rec[0] < count && written[static_cast<std::size_t>(rec[0])])
        samples.push_back(rec[1] - written[static_cast<std::size_t>(rec[0])]);
    }
  });
  for (long i = 0; i < count; ++i) {
    const std::string line = "seq=" + std::to_string(i) + mark + "EURUSD\tbuy\t1.08500\r\n";
    written[static_cast<std::size_t>(i)] = now_ns();
    if (!host->write_all(line)) die("host: server closed the pipe");
    // Unequal gaps, so that writes do not fall into step with the bridge's interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(gap + jitter(rng)));
  }
  int status;
  ::waitpid(child, &status, 0);
  reader.join();
  // A change overtaken by the next one on its way is never seen: the bridge and the
  // watch pass on the latest line, not every line. Only no sample at all fails.
  print_summary("signal", samples);
  if (samples.empty())
    die("no line written on A was seen on B: " + std::to_string(reports) + " reports from the follower, which " +
        (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : std::string("was killed")));
  return 0;
}

int cmd_get(const oq::bench::args& a) {
  const std::string name = a.get("--name", "BENCH");
  const long count = a.num("--count", 2000), gap_us = a.num("--gap-us", 1000);
  std::vector<long long> samples;
  const auto end = steady::now() + 120s;
  for (long i = 0; i < count && steady::now() < end; ++i) {
    const long long t0 = now_ns();
    one_get(name);
    samples.push_back(now_ns() - t0);
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
  }
  print_summary("get", samples);
  return 0;
}

// The cost of signing one signal and of checking its signature, as the bridges do.
int cmd_sign(const oq::bench::args& a) {
  const long count = a.num("--count", 100000);
  const std::vector<oq::bridge::key> keys{oq::bridge::key(32, 0x5a)};
  const std::string topic = "orbiquill/BENCH", line = "seq=0\tEURUSD\tbuy\t1.08500\t0.10\txxxxxxxxxxxxxxxxxxxxxxxxxx";
  std::vector<long long> sign, verify;
  std::string sig;
  bool all_good = true;
  for (long i = 0; i < count; ++i) {
    const long long t0 = now_ns();
    sig = oq::bridge::signature(keys[0], topic, static_cast<std::uint64_t>(i), t0 / 1000, line);
    const long long t1 = now_ns();
    all_good &= oq::bridge::signed_by(keys, sig, topic, static_cast<std::uint64_t>(i), t0 / 1000, line);
    const long long t2 = now_ns();
    sign.push_back(t1 - t0);
    verify.push_back(t2 - t1);
  }
  if (!all_good) die("a signature did not check");
  print_summary("sign", sign);
  print_summary("verify", verify);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  oq::bench::args a{std::vector<std::string>(argv + 1, argv + argc)};
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    if (cmd == "broker") return cmd_broker(a);
    if (cmd == "signal") return cmd_signal(a);
    if (cmd == "get") return cmd_get(a);
    if (cmd == "sign") return cmd_sign(a);
  } catch (const std::exception& e) {
    die(e.what());
  }
  die("usage: oq-bridge-bench broker|signal|get|sign [--key value]...");
}
