// SPDX-License-Identifier: MIT
#include "transport/console.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace oq::transport {
namespace {

std::mutex console_mutex;  // also guards std::localtime's static buffer
console_sink sink;

std::string stamped(std::string_view message);

// Stamped under the lock, so that lines stand in the order of their time stamps.
void emit(console_stream s, std::string_view message, bool stamp) {
  std::lock_guard lock(console_mutex);
  std::string line = stamp ? stamped(message) : std::string(message) + '\n';
  if (sink)
    sink(s, line);
  else
    write_console(s, line);
}

// localtime_r (localtime_s) fills a buffer of ours, not the one that std::localtime
// shares with every library in the process, and reads the time zone once, not at
// each call.
std::tm local_time(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

// Read before main, while one thread runs: a first reading from two threads at once
// (a console line, and OpenSSL's gmtime in a TLS handshake) would race on libc's
// state of it.
[[maybe_unused]] const bool time_zone_read = [] {
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
  return true;
}();

std::string stamped(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 28);
  line += timestamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

}  // namespace

std::string timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto micros = duration_cast<microseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  char buf[40];
  std::size_t n;
  {
    // The date and time of day change once a second: convert once per second and
    // reuse the text.
    static std::mutex time_mutex;
    static std::optional<std::time_t> cached_secs;
    static char cached[32];
    static std::size_t cached_len = 0;
    std::lock_guard lock(time_mutex);
    if (tt != cached_secs) {
      const std::tm tm = local_time(tt);
      cached_len = std::strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &tm);
      cached_secs = tt;
    }
    std::memcpy(buf, cached, cached_len);
    n = cached_len;
  }
  buf[n] = '\0';
  if (micros) std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micros));
  return std::string(buf);
}

void print_event(std::string_view message) { emit(console_stream::out, message, true); }

void print_bare(std::string_view line) { emit(console_stream::out, line, false); }

void report_error(std::string_view what) {
  emit(console_stream::err, std::string("error: ").append(what), true);
}

void set_console_sink(console_sink s) {
  std::lock_guard lock(console_mutex);
  sink = std::move(s);
}

}  // namespace oq::transport
