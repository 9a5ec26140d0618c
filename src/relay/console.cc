#include "relay/console.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace oq::relay {
namespace {

std::mutex console_mutex;  // also guards std::localtime's static buffer
console_sink sink;

std::string stamped(std::string_view message);

// Stamped under the lock, so that lines stand in the order of their time stamps.
void emit(transport::console_stream s, std::string_view message, bool stamp) {
  std::lock_guard lock(console_mutex);
  std::string line = stamp ? stamped(message) : std::string(message) + '\n';
  if (sink)
    sink(s, line);
  else
    transport::write_console(s, line);
}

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
    // The date and time of day change once a second, and std::localtime costs a look
    // at the time zone file on every call (a system call, as much again as writing
    // the line): convert once per second and reuse the text.
    static std::mutex time_mutex;
    static std::optional<std::time_t> cached_secs;
    static char cached[32];
    static std::size_t cached_len = 0;
    std::lock_guard lock(time_mutex);
    if (tt != cached_secs) {
      std::tm tm = *std::localtime(&tt);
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

std::string printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  char esc[8];
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    unsigned char next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F in UTF-8
      std::snprintf(esc, sizeof esc, "\\u%04x", next);
      out += esc;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void print_event(std::string_view message) { emit(transport::console_stream::out, message, true); }

void print_bare(std::string_view line) { emit(transport::console_stream::out, line, false); }

void report_error(std::string_view what) {
  emit(transport::console_stream::err, std::string("error: ").append(what), true);
}

void set_console_sink(console_sink s) {
  std::lock_guard lock(console_mutex);
  sink = std::move(s);
}

}  // namespace oq::relay
