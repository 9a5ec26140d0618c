// SPDX-License-Identifier: MIT
// The network bed's watcher: each event of the watched channels as one line, stamped with
// the wall-clock time (seconds since the epoch, to the microsecond) at which this
// process took it from the server, so that the delay measured is the system's and not
// that of whoever reads this output. Lines: "T<TAB>NAME<TAB>LINE" for data, "T<TAB>start NAME" and
// "T<TAB>end NAME" for the others. Like `orbiquill-client watch`, it watches again when
// the server ends the watch (a restarted server). With --relay-times first, a data line
// has a second field after T: when the relay server took the line (its own stamp, "-"
// where it gives none), which splits the delay into before and after the relay.
#include <orbiquill.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// "S.UUUUUU", as mosquitto_sub's %U (which has nanoseconds) is read by the same code.
std::string wall_time() {
  using namespace std::chrono;
  const long long us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", us / 1000000, us % 1000000);
  return buf;
}

// One write per line, so that a reader never sees half of one.
void emit(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror("watch_stamp: write to stdout");
      std::exit(1);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string relay_time(const oq_conn* c) {
  long long us = -1;
  if (oq_watch_times(c, &us, nullptr) != OQ_OK || us < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", us / 1000000, us % 1000000);
  return buf;
}

[[noreturn]] void fail(const char* op, const char* message) {
  std::fprintf(stderr, "watch_stamp: %s: %s\n", op, message);
  std::exit(1);
}

// Follows a watch until the server ends it.
void follow(oq_conn* c, bool relay_times) {
  std::string name(256, '\0'), line(4096, '\0');
  for (;;) {
    oq_event ev{};
    const int rc = oq_watch_next(c, 3600 * 1000, &ev, name.data(), name.size(), line.data(), line.size());
    const std::string t = wall_time();
    if (rc == OQ_ERR_TIMEOUT) continue;
    if (rc == OQ_ERR_BUFFER) {
      name.resize(std::max(name.size(), ev.name_needed));
      line.resize(std::max(line.size(), ev.line_needed));
      continue;
    }
    if (rc == OQ_ERR_CLOSED) return;
    if (rc != OQ_OK) fail("watch", oq_conn_error(c));
    const std::string n(name.data(), ev.name_needed - 1);
    if (ev.kind == OQ_EVENT_DATA)
      emit(t + "\t" + (relay_times ? relay_time(c) + "\t" : "") + n + "\t" +
           std::string(line.data(), ev.line_needed - 1) + "\n");
    else
      emit(t + "\t" + (ev.kind == OQ_EVENT_START ? "start " : "end ") + n + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool relay_times = argc > 1 && std::string(argv[1]) == "--relay-times";
  const int first = relay_times ? 2 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: watch_stamp [--relay-times] NAME...\n");
    return 2;
  }
  std::vector<const char*> names(argv + first, argv + argc);
  const unsigned flags = relay_times ? OQ_WATCH_TIMES : 0u;
  oq_error e{};
  oq_conn* c = nullptr;
  if (oq_watch_open_ex(names.data(), names.size(), flags, 10000, &c, &e) != OQ_OK) fail("open the watch", e.message);
  for (;;) {
    follow(c, relay_times);
    oq_close(c);
    c = nullptr;
    // The next server may not run yet, or not have made its watch pipe.
    auto pause = std::chrono::milliseconds(100);
    for (;;) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      const int rc = oq_watch_open_ex(names.data(), names.size(), flags, 10000, &c, &e);
      if (rc == OQ_OK) break;
      if (rc != OQ_ERR_NOSERVER && rc != OQ_ERR_NOTFOUND && rc != OQ_ERR_TIMEOUT) fail("watch again", e.message);
    }
  }
}
