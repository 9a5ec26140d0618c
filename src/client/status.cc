// SPDX-License-Identifier: MIT
#include "client/status.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "client/status_view.h"
#include "client/terminal.h"
#include "orbiquill.h"
#include "transport/transport.h"

namespace oq::client {

namespace {

using namespace std::chrono_literals;
using transport::console_stream;
using transport::write_console;

// Printed on --help by parse. A changed option has to be changed here, in parse and, if it takes a
// value, in is_status_command too.
constexpr const char* status_usage =
    "usage: orbiquill-client status [NAME...] [--bridge-status NAME]... [--once] [--json]\n"
    "                               [--sample SECONDS] [--timeout SECONDS]\n"
    "\n"
    "A live view of the channels (NAMEs, or every channel), refreshed in place: each\n"
    "one's latest line, how long ago it changed, changes per second, the changes this\n"
    "view missed, and for the channels that a bridge relays (--bridge-status names the\n"
    "bridge's --status-channel; it may be given more than once) the master's and the\n"
    "broker's state, or 'stale' when the bridge's line is older than two of its\n"
    "rewrites (the bridge is gone); the server's own state and since when. Keys: n, a,\n"
    "r sort by name, age, rate; q quits. Not on a terminal, or with --once, one plain\n"
    "snapshot; --json one JSON object. --sample SECONDS watches that long before a\n"
    "snapshot, so that it has rates.\n";

// Exit status 2 stands for a bad command line, where fail gives 1 for a command that could not do
// its work. _Exit runs no destructors and no atexit functions.
[[noreturn]] void usage_fail(const std::string& message) {
  write_console(console_stream::err, "orbiquill-client: " + message + "\nTry 'orbiquill-client --help'.\n");
  std::_Exit(2);
}

[[noreturn]] void fail(const std::string& message) {
  write_console(console_stream::err, "orbiquill-client: " + message + "\n");
  std::_Exit(1);
}

// Wall-clock time, because it is compared with the server's times and with the UTC times in bridge
// lines. Waits and deadlines use steady_clock instead, which a change of the system time does not
// move.
micros now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds seconds_of(const std::string& opt, const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The test is written !(v >= 0) so that NaN is refused as well. The upper bound also refuses
  // infinity and keeps v * 1000 within a long long, and *end refuses trailing text such as "5s".
  if (text.empty() || *end || !(v >= 0) || v > 1e9) usage_fail(opt + " takes a non-negative number");
  // Rounds to the nearest millisecond: 1.5 gives 1500, and 0.0004 gives 0.
  return std::chrono::milliseconds(static_cast<long long>(v * 1000 + 0.5));
}

struct status_options {
  std::vector<std::string> names, bridges;
  bool once = false, json = false;
  std::chrono::milliseconds timeout = 5000ms, sample = 0ms;
};

status_options parse(const std::vector<std::string>& argv) {
  status_options o;
  bool seen_command = false, only_args = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Moves i on to the option's value, so the loop does not read it again as an argument. The
    // reference a still names the option afterwards, which keeps the messages right.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= argv.size()) usage_fail(a + " needs a value");
      return argv[++i];
    };
    // From here on everything is taken literally, so `status -- --once` watches a channel called
    // --once.
    if (!only_args && a == "--") {
      only_args = true;
    } else if (!only_args && (a == "--help" || a == "-h")) {
      write_console(console_stream::out, status_usage);
      std::_Exit(0);
    } else if (!only_args && a == "--timeout") {
      o.timeout = seconds_of(a, value());
    } else if (!only_args && a == "--sample") {
      o.sample = seconds_of(a, value());
    } else if (!only_args && a == "--bridge-status") {
      o.bridges.push_back(value());
    } else if (!only_args && a == "--once") {
      o.once = true;
    } else if (!only_args && a == "--json") {
      o.json = true;
    } else if (!only_args && a.size() > 1 && a[0] == '-' && a[1] == '-') {
      // Two dashes are needed to count as an option; apart from -h, an argument with a single dash
      // falls through and is taken as a channel name.
      usage_fail("unknown option " + a + " for status");
    } else if (!seen_command) {
      seen_command = true;  // `status` itself
    } else {
      o.names.push_back(a);
    }
  }
  return o;
}

// The library takes an int, so longer times are cut to its maximum: the 1e12 ms of a 1e9 second
// timeout becomes 2147483647, about 24 days.
int ms(std::chrono::milliseconds t) {
  return static_cast<int>(std::min<long long>(t.count(), std::numeric_limits<int>::max()));
}

// A watch of the channels to show, with the times of their changes where the server
// tells them. Gives OQ_OK or the failure, in `e`.
struct watch {
  oq_conn* c = nullptr;
  bool times = false;
  long long server_us = -1;
  // The watch owns the connection. A copy would close it a second time, so a watch is used where
  // it was made.
  ~watch() { oq_close(c); }

  int open(const status_options& o, oq_error& e) {
    std::vector<std::string> all = o.names;
    // An empty list asks for every channel and has to stay empty, as adding a bridge would narrow
    // it to that bridge. With names given, the bridges' status channels must be asked for too, or
    // no master or broker state would arrive.
    if (!all.empty())
      for (const auto& b : o.bridges)
        if (std::find(all.begin(), all.end(), b) == all.end()) all.push_back(b);
    // These pointers lead into the strings of `all`, which must not change any more until the open
    // calls are done.
    std::vector<const char*> names;
    for (const auto& n : all) names.push_back(n.c_str());
    const char* const* list = names.empty() ? nullptr : names.data();
    int rc = oq_watch_open_ex(list, names.size(), OQ_WATCH_TIMES, ms(o.timeout), &c, &e);
    // Set before the second attempt, so a watch opened without OQ_WATCH_TIMES leaves it false and
    // oq_watch_times is not called on it.
    times = rc == OQ_OK;
    if (rc == OQ_ERR_CLOSED) rc = oq_watch_open(list, names.size(), ms(o.timeout), &c, &e);  // an older server
    if (rc == OQ_OK && times) oq_watch_times(c, nullptr, &server_us);
    return rc;
  }

  // The next event into the model; the code of oq_watch_next.
  int next(int timeout_ms, status_model& model, std::mutex* m, bool initial) {
    oq_event ev{};
    for (;;) {
      int rc = oq_watch_next(c, timeout_ms, &ev, name.data(), name.size(), line.data(), line.size());
      // The event tells the sizes it needs, so the buffers grow and the call is repeated. They are
      // members and do not shrink, so a long line costs this only once per watch.
      if (rc == OQ_ERR_BUFFER) {
        name.resize(std::max(name.size(), ev.name_needed));
        line.resize(std::max(line.size(), ev.line_needed));
        continue;
      }
      if (rc != OQ_OK) return rc;
      long long at = -1;
      if (times) oq_watch_times(c, &at, nullptr);
      // The needed sizes count the terminating NUL, hence the - 1.
      const std::string n(name.data(), ev.name_needed - 1);
      // For other kinds the buffer may still hold an earlier event's line, so it is not read.
      const std::string l = ev.kind == OQ_EVENT_DATA ? std::string(line.data(), ev.line_needed - 1) : std::string();
      std::unique_lock<std::mutex> lock;
      // Locked only after the read has returned: the read may wait for an hour, and the drawing
      // thread needs the model meanwhile. The snapshot has one thread and passes null.
      if (m) lock = std::unique_lock(*m);
      model.event(now_us(), ev.kind, n, l, ev.missed, at, initial);
      return OQ_OK;
    }
  }

  std::string name = std::string(256, '\0'), line = std::string(4096, '\0');
};

[[noreturn]] void snapshot(const status_options& o, status_model& model) {
  watch w;
  oq_error e{};
  int rc = w.open(o, e);
  if (rc == OQ_ERR_NOTFOUND) fail("the server has no watch pipe, which status needs: " + std::string(e.message));
  if (rc != OQ_OK) fail(e.message);
  // Has to come before the first event, because connected() clears the rows.
  model.connected(now_us(), w.server_us, w.times);
  // The states the watch began with are there already; nothing is waited for.
  while ((rc = w.next(0, model, nullptr, true)) == OQ_OK) {
  }
  // A timeout is the normal end of the loop above: with a wait of 0 it means that no further state
  // is at hand.
  if (rc != OQ_ERR_TIMEOUT) fail(oq_conn_error(w.c));
  // A fixed deadline, so that events arriving during the sample do not prolong it. With the
  // default sample of 0 the loop is skipped and the rates stay unknown, as rate() needs a second
  // of watching.
  const auto until = std::chrono::steady_clock::now() + o.sample;
  for (auto left = o.sample; left > 0ms;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) {
    rc = w.next(ms(left), model, nullptr, false);
    if (rc != OQ_OK && rc != OQ_ERR_TIMEOUT) fail(oq_conn_error(w.c));
  }
  // Width 0 tells plain() not to cut the lines, so piped output keeps them whole.
  const std::size_t width = terminal::output_is_terminal() ? terminal::window_size().cols : 0;
  write_console(console_stream::out, o.json ? model.json(now_us()) : model.plain(now_us(), width));
  std::_Exit(0);
}

// What the three threads of the live view share. The mutex guards the model and both flags, and
// touch() is called with it held. `dirty` starts true so that the first frame does not wait for an
// event.
struct shared_view {
  std::mutex m;
  std::condition_variable changed;
  status_model model;
  bool dirty = true, quit = false;
  void touch() {
    dirty = true;
    changed.notify_one();
  }
};

// Keeps a watch open for as long as the view runs: a server that goes is shown as
// down, and looked for again every second.
void follow(const status_options& o, shared_view& v) {
  for (;;) {
    const auto tried = std::chrono::steady_clock::now();
    {
      // Declared outside the blocks that hold the lock, so the connection is closed after the
      // mutex is released and before the sleep.
      watch w;
      oq_error e{};
      int rc = w.open(o, e);
      if (rc == OQ_OK) {
        {
          std::lock_guard lock(v.m);
          v.model.connected(now_us(), w.server_us, w.times);
        }
        // Takes in the states that were there at the start without a touch() for each; one follows
        // when they are all in.
        while ((rc = w.next(0, v.model, &v.m, true)) == OQ_OK) {
        }
        {
          std::lock_guard lock(v.m);
          v.touch();
        }
        // A timeout here only means a quiet hour, so the wait starts again. Any other code ends
        // the watch and is shown as the reason.
        while (rc == OQ_OK || rc == OQ_ERR_TIMEOUT) {
          rc = w.next(3600 * 1000, v.model, &v.m, false);
          std::lock_guard lock(v.m);
          v.touch();
        }
        std::lock_guard lock(v.m);
        v.model.disconnected(now_us(), oq_conn_error(w.c));
        v.touch();
      } else {
        std::lock_guard lock(v.m);
        v.model.disconnected(now_us(), rc == OQ_ERR_NOTFOUND ? "the server has no watch pipe, which status needs"
                                                             : std::string(e.message));
        v.touch();
      }
    }
    // Counted from the start of the attempt: after a watch that lasted longer than a second the
    // next attempt follows at once, while quick failures are spaced a second apart.
    std::this_thread::sleep_until(tried + 1s);
  }
}

void read_keys(terminal::session& s, shared_view& v) {
  for (;;) {
    // Waits without the lock, so the view goes on between keys. When there is no more input only
    // this thread ends, and the view keeps running without keys.
    const int k = s.read_key();
    if (k == terminal::session::no_input) return;
    std::lock_guard lock(v.m);
    switch (k) {
      case 'q':
      case 'Q':
        v.quit = true;
        break;
      case 'n':
        v.model.sort = status_model::sort_key::name;
        break;
      case 'a':
        v.model.sort = status_model::sort_key::age;
        break;
      case 'r':
        v.model.sort = status_model::sort_key::rate;
        break;
      default:
        break;
    }
    v.touch();
  }
}

[[noreturn]] void live(const status_options& o, shared_view& v) {
  {
    // The inner block ends this session before the _Exit below, which would not run its
    // destructor.
    terminal::session s;
    try {
      std::thread(follow, std::cref(o), std::ref(v)).detach();
      std::thread(read_keys, std::ref(s), std::ref(v)).detach();
    } catch (const std::exception& e) {
      fail(std::string("status: cannot start: ") + e.what());
    }
    std::unique_lock lock(v.m);
    // Far enough in the past that neither wait holds back the first frame.
    auto last = std::chrono::steady_clock::now() - 1h;
    for (;;) {
      // Ages move on by themselves: once a second at least; changes at most ten times
      // a second, however fast the channels go.
      v.changed.wait_until(lock, last + 1s, [&] { return v.quit || v.dirty; });
      if (v.quit) break;
      // Ignores `dirty` on purpose; only quitting cuts it short. A change 30 ms after a frame is
      // thus drawn at 100 ms, together with those that came in between.
      v.changed.wait_until(lock, last + 100ms, [&] { return v.quit; });
      if (v.quit) break;
      // Cleared under the same lock that screen() reads the model with, so a change that comes
      // while the frame is being drawn sets it again and gets a frame of its own.
      v.dirty = false;
      last = std::chrono::steady_clock::now();
      const auto size = terminal::window_size();
      // A row as wide as the window would leave the cursor waiting to wrap, which
      // consoles treat differently (Wine's breaks the next frame's first row there).
      const auto rows = v.model.screen(now_us(), size.cols > 1 ? size.cols - 1 : 1, size.rows);
      // Writing to a terminal can be slow, so the other threads may use the model meanwhile;
      // `rows` is a copy.
      lock.unlock();
      // Goes to the top left and overwrites row by row instead of clearing the whole window.
      // screen() returns exactly as many rows as the window has, so nothing of the last frame is
      // left.
      std::string frame = "\x1b[H";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        frame += "\x1b[2K" + rows[i];
        // No line break after the last row, as it would scroll the window up by one.
        if (i + 1 < rows.size()) frame += "\r\n";
      }
      // The cursor back in the first column: a console that follows the text but not
      // the escapes (Wine's, on a terminal) then wraps no row of the next frame.
      frame += '\r';
      terminal::session::draw(frame);
      lock.lock();
    }
  }
  // The watch's thread may be in a read that nothing ends portably.
  std::_Exit(0);
}

}  // namespace

bool is_status_command(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--timeout" || a == "--interval" || a == "--wait" || a == "--bridge-status" || a == "--sample") {
      // Skips the option's value. In `--timeout 3 status` the 3 would otherwise be taken for the
      // command, and the answer would be false.
      ++i;
    } else if (a == "--") {
      return i + 1 < argv.size() && argv[i + 1] == "status";
    } else if (a.rfind("--", 0) != 0) {
      return a == "status";
    }
  }
  return false;
}

void status_main(const std::vector<std::string>& argv) {
  const status_options o = parse(argv);
  static shared_view v;  // outlives the threads, which end with the program
  // Set up before live() starts its threads, so no lock is needed. The assignment replaces the
  // whole model, which is why drop_ended is set after it.
  v.model = status_model(o.bridges);
  // When every channel is watched, those that end disappear from the view. Channels asked for by
  // name stay and are shown as not running.
  v.model.drop_ended = o.names.empty();
  if (o.once || o.json || !terminal::output_is_terminal()) snapshot(o, v.model);
  live(o, v);
}

}  // namespace oq::client
