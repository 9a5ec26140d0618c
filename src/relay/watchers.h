// SPDX-License-Identifier: MIT
// The watch pipe: any number of clients at once, each told every change of the channels
// it watches as it happens. A slow watcher is sent only the latest state of each
// channel (with a count of what it missed), so nothing it does can hold up a host, a
// receiver or another watcher, and what it can make the server hold is bounded by one
// waiting line per watched channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/pipe_names.h"
#include "transport/transport.h"

namespace oq::relay {

inline constexpr const char* watch_pipename = transport::names::watch;

// A channel's data as the channel holds it: the empty text (no data yet) or host fields.
using watched_data = std::shared_ptr<const transport::data_to_write>;

// What the channels tell the watchers. Each running channel has an id of its own, so
// that the end of a channel is never taken for the end of a later one of the same name.
std::uint64_t watch_channel_started(const std::string& name, watched_data empty);
void watch_channel_data(const std::string& name, std::uint64_t id, watched_data data);
void watch_channel_ended(const std::string& name, std::uint64_t id);

// Starts the watch listener once per process: it creates the watch pipe and takes
// watchers for as long as the process runs, trying again once a second after a
// failure.
void start_watch_listener(transport::transport& t);

// A change waiting to be sent to a watcher: the channel's state (null: it does not
// run; the empty text: it runs without data) and how many changes it replaced.
struct watch_event {
  watched_data state;
  std::uint64_t missed = 0;
  std::int64_t at = -1;  // when the server took the state, in µs since the epoch
};

// The server's clock as the watch pipe tells it: µs since 1970-01-01 UTC.
std::int64_t watch_clock_us();

struct watch_request;

// A lock that knows how many threads wait for it, so that a thread doing a long piece
// of work a slice at a time can let them in between its slices, each once, instead of
// taking the lock straight back as an unfair mutex lets it. Uncontended, it costs what
// a mutex costs.
class turn_mutex {
 public:
  void lock() { lock_counted(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
  // Called with the lock held: returns once every thread that waited for the lock when
  // it was called has held it (at once when none waited), with the lock held again.
  void let_waiters_in();
  // How many threads wait for the lock now.
  unsigned waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  // True when it had to wait for the lock.
  bool lock_counted();
  std::mutex m_;
  std::atomic<unsigned> waiting_{0};
  std::uint64_t handed_ = 0;  // how many times a waiting thread took the lock; under m_
  unsigned yielding_ = 0;     // threads in let_waiters_in; under m_
  std::condition_variable_any turn_;
};

// The channels' states and the watchers' waiting changes, behind one lock. Nothing here
// waits for a pipe: a channel's call costs a look at each watcher, and a watcher's
// writer takes what waits for it and writes it with the lock let go. A change for a
// watcher that has nothing waiting and nothing being written is sent at once by the
// channel's own thread, where the pipe takes it whole without a wait: no thread is
// woken for it. Whatever does not go so waits for the writer.
class watch_hub {
 public:
  struct watcher;
  using watcher_ref = std::shared_ptr<watcher>;
  // Sends the bytes of an event line (its CR LF included) at once if the watcher's pipe
  // takes them whole without a wait; false when it does not.
  using direct_write = std::function<bool(std::string_view framed)>;
  // What a watcher's writer takes at once: changes in the order the channels first
  // changed, then `readies` "ready" lines.
  struct batch {
    std::vector<std::pair<std::string, watch_event>> events;
    unsigned readies = 0;
    bool times = false;   // the events go with their times
    bool server = false;  // the `server` line goes first (asked for by `times`)
  };

  std::uint64_t started(const std::string& name, watched_data empty);
  void data(const std::string& name, std::uint64_t id, watched_data d);
  void ended(const std::string& name, std::uint64_t id);

  // Without `direct`, every change waits for the writer.
  watcher_ref add_watcher(direct_write direct = {});
  void remove_watcher(const watcher_ref& w);
  // False when the watcher would watch more names than it may; then none of the
  // request's names is taken. The requests of one watcher come from one thread.
  bool request(watcher& w, const watch_request& r);
  // Takes what waits for `w`, at most names_per_slice changes at a time (the "ready"
  // lines with the last of them): waits for it when `wait`, else gives an empty batch.
  // What it took counts as being written until the next call. False once the watcher
  // has been ended.
  // With `writable`, which waits until the watcher's pipe has room (false: the
  // connection is gone), nothing is taken before it has said so.
  bool next(watcher& w, batch& b, bool wait = true, const std::function<bool()>& writable = {});
  void end(watcher& w);
  // How many changes wait for `w` (one per channel at most).
  std::size_t waiting(watcher& w);

  static constexpr std::size_t max_watched_names = 65536;
  // When this hub began, which is when the server did.
  const std::int64_t started_us = watch_clock_us();
  // Names of one request, or changes of one batch, taken under one hold of the lock.
  static constexpr std::size_t names_per_slice = 256;
  // New names of one request taken under one hold of the lock; others waiting for the
  // lock have it between two holds.
  static constexpr std::size_t names_per_hold = 64;

 private:
  // A watcher that a change goes to at once. Every watcher sent one change is sent the
  // same bytes (two kinds: with its time and without), built once for all of them.
  struct direct_send {
    watcher_ref w;
    bool was_running;  // what the watcher had been told before this change
    bool timed;        // the watcher asked for times
  };
  void tell(const std::string& name, const watched_data& state, std::int64_t at, std::vector<watcher_ref>& woken,
            std::vector<direct_send>& direct);
  void hand(const watcher_ref& w, const std::string& name, const watched_data& state, std::int64_t at,
            std::vector<watcher_ref>& woken, std::vector<direct_send>& direct);
  // Sends what `hand` chose to send at once; with the lock let go.
  void send_direct(const std::string& name, const watched_data& state, std::int64_t at,
                   std::vector<direct_send>& direct);
  // Offers a watcher that now watches all every running channel's state, with the lock
  // held but let go between slices.
  void offer_running(watcher& w);
  struct channel {
    std::uint64_t id;
    watched_data data;
    std::int64_t at;  // when it started or took its data
  };
  turn_mutex m_;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::string, channel> channels_;
  std::list<watcher_ref> watchers_;
};

// A watcher's request, as read from its pipe.
struct watch_request {
  enum class kind { names, all, times, bad } k = kind::bad;
  std::vector<std::string> names;
  std::string error;  // for kind::bad: what is wrong with it
};
// Taken by value: a request's names are moved, not copied, into it.
watch_request parse_watch_request(transport::line_fields fields);

// The line that tells a watcher of a change, without its CR LF. `data` is the empty
// text for a channel without data; null for a channel that does not run. With `at`
// (>= 0), a start or data line carries that time after the count.
std::string watch_event_line(const std::string& name, const transport::data_to_write* data, std::uint64_t missed,
                             std::int64_t at = -1);
// The same up to the host's fields: "data", "start" or "end", the name, the count and
// the time, if any.
std::string watch_event_head(const std::string& name, const transport::data_to_write* data, std::uint64_t missed,
                             std::int64_t at = -1);

}  // namespace oq::relay
