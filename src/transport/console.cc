// SPDX-License-Identifier: MIT
#include "transport/console.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace oq::transport {
namespace {

using wall_clock = std::chrono::system_clock;

std::mutex console_mutex;  // also guards std::localtime's static buffer
console_sink sink;

std::string stamped(wall_clock::time_point at, std::string_view message);

// A console that takes nothing for a while (a terminal paused with Ctrl-S, a selection
// in a Windows console, a pipe that nobody reads) must not hold up the threads that
// print: a channel's ends print after each line they pass. A line that the console
// takes at once is written by the thread that prints it; one that it might not, and
// every line after it until the console has taken them all, goes to a writer thread
// through a queue of bounded size, and is written in order, each with one write. A
// console that stalls past the bound loses the oldest lines, and is told how many when
// it takes lines again. (Where the platform cannot tell, every line goes that way.)
class console_writer {
 public:
  static constexpr std::size_t bound = 1 << 20;  // bytes of lines waiting

  // Writes the line, or queues it; when the writer cannot run (no thread to be had),
  // writes it even if that waits.
  void put(console_stream s, wall_clock::time_point at, std::string line) {
    std::lock_guard lock(m_);
    if (lines_.empty() && !writing_ && write_console_now(s, line)) return;
    if (!start()) {
      write_console(s, line);
      return;
    }
    bytes_ += line.size();
    lines_.push_back({s, at, std::move(line)});
    while (bytes_ > bound && lines_.size() > 1) {
      bytes_ -= lines_.front().text.size();
      lines_.pop_front();
      ++dropped_;
    }
    ready_.notify_one();
  }

  // Waits until every line is written, or `within` has passed (a console that stays
  // stalled keeps its lines).
  void drain(std::chrono::milliseconds within) {
    std::unique_lock lock(m_);
    idle_.wait_for(lock, within, [this] { return lines_.empty() && !writing_; });
  }

 private:
  struct line {
    console_stream stream;
    wall_clock::time_point at;
    std::string text;
  };

  bool start() {
    if (state_ == state::running) return true;
    if (state_ == state::failed) return false;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      state_ = state::failed;
      return false;
    }
    state_ = state::running;
    // Lines waiting at exit are written first, as far as the console takes them.
    std::atexit([] { flush_console(); });
    return true;
  }

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      ready_.wait(lock, [this] { return !lines_.empty(); });
      line next = std::move(lines_.front());
      lines_.pop_front();
      bytes_ -= next.text.size();
      const std::size_t dropped = std::exchange(dropped_, 0);
      writing_ = true;
      lock.unlock();
      // Stamped as the first line kept, so that it stands before the later lines in
      // the order of the time stamps, as the dropped lines did.
      if (dropped)
        write_console(console_stream::err,
                      stamped(next.at, "error: the console took no lines for a while; " + std::to_string(dropped) +
                                           " lines before this one were dropped"));
      write_console(next.stream, next.text);
      lock.lock();
      writing_ = false;
      if (lines_.empty()) idle_.notify_all();
    }
  }

  enum class state { idle, running, failed };
  std::mutex m_;
  std::condition_variable ready_, idle_;
  std::deque<line> lines_;
  std::size_t bytes_ = 0, dropped_ = 0;
  bool writing_ = false;
  state state_ = state::idle;
};

// Never destroyed: its thread may still write while the process exits.
console_writer& writer() {
  static auto* w = new console_writer;
  return *w;
}

// Stamped under the lock, so that lines stand in the order of their time stamps.
void emit(console_stream s, std::string_view message, bool stamp) {
  std::lock_guard lock(console_mutex);
  const auto at = wall_clock::now();
  std::string line = stamp ? stamped(at, message) : std::string(message) + '\n';
  if (sink)
    sink(s, line);
  else
    writer().put(s, at, std::move(line));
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

std::string stamped(wall_clock::time_point at, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 28);
  line += timestamp(at);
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

void flush_console() { writer().drain(std::chrono::seconds(2)); }

void set_console_sink(console_sink s) {
  std::lock_guard lock(console_mutex);
  sink = std::move(s);
}

}  // namespace oq::transport
