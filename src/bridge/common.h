// SPDX-License-Identifier: MIT
// What every part of the bridge shares: how it stops, how it waits before trying
// again, and how it says a fault once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orbiquill.h"
#include "transport/console.h"

namespace oq::bridge {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// MQTT v5 user properties of a message, in their order.
using user_properties = std::vector<std::pair<std::string, std::string>>;

inline constexpr auto first_pause = 250ms;
inline constexpr auto longest_pause = 5s;

inline milliseconds grow(milliseconds pause) { return std::min<milliseconds>(pause * 2, longest_pause); }

inline std::string seconds_text(milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", d.count() / 1000.0);
  return buf;
}

// "[NAME] ", the way the server's console names a channel. (Built by appending: GCC 12
// warns falsely about "[" + std::string&&.)
inline std::string tag(const std::string& name) {
  std::string t = "[";
  t += transport::printable(name);
  t += "] ";
  return t;
}

inline std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The local server, reached through liborbiquill only.
inline std::string library_text(int rc, const char* message) {
  return message && *message ? std::string(message) : std::string(oq_strerror(rc));
}

// Waits this long in one library call; the calls are woken by what they wait for, so
// this only bounds how long one call may take.
inline constexpr int long_wait_ms = 3600 * 1000;

// The next event of a local watch, the buffers grown for it as the library asks: OQ_OK,
// or the library's error (never a time-out: a call that ends by its bound is made again).
inline int next_watch_event(oq_conn* watch, oq_event& ev, std::string& name, std::string& line) {
  if (name.empty()) name.assign(OQ_MAX_NAME + 1, '\0');
  if (line.empty()) line.assign(4096, '\0');
  for (;;) {
    ev = oq_event{};
    int rc = oq_watch_next(watch, long_wait_ms, &ev, name.data(), name.size(), line.data(), line.size());
    if (rc == OQ_ERR_TIMEOUT) continue;
    if (rc != OQ_ERR_BUFFER) return rc;
    // The same event comes again with room for it.
    name.resize(std::max(name.size(), ev.name_needed));
    line.resize(std::max(line.size(), ev.line_needed));
  }
}

// One kind of trouble, reported when it starts or changes, not at every retry. Used by
// one thread only.
class fault {
 public:
  void report(const std::string& what) {
    if (what == last_) return;
    last_ = what;
    transport::report_error(what);
  }
  void clear() { last_.clear(); }

 private:
  std::string last_;
};

// The bridge's stop, which every waiting thread hears. Its lock guards only the wait:
// it is taken last, with nothing else taken under it.
class lifetime {
 public:
  bool stopping() const { return stopping_; }
  // Sleeps for `d` or until the bridge stops; false when it stops.
  bool pause(milliseconds d) {
    std::unique_lock lock(m_);
    return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
  }
  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace oq::bridge
