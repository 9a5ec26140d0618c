// SPDX-License-Identifier: MIT
#include "relay/watchers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "relay/budget.h"
#include "relay/console.h"

namespace oq::relay {

struct watch_hub::watcher {
  bool all = false;
  std::unordered_set<std::string> names;
  // At most one waiting change per channel, in the order the channels first changed.
  std::unordered_map<std::string, watch_event> pending;
  std::deque<std::string> order;
  // Channels this watcher has been handed as running. A watch-all watcher is told of a
  // channel's end only when it was told that it ran: then a watcher that never reads
  // cannot be made to hold an end for every name that ever came and went.
  std::unordered_set<std::string> told_running;
  unsigned readies = 0;
  bool times = false;        // it asked for the times of changes
  bool server_line = false;  // the `server` line waits, before the next `ready`
  bool ended = false;
  std::condition_variable_any wake;  // its waits take the hub's lock as a waiter
  direct_write direct;   // set once, before the watcher is shared
  bool writing = false;  // its writer has taken changes and writes them
  bool sending = false;  // a channel's thread sends it a change at once

  bool watches(const std::string& name) const { return all || names.count(name) != 0; }
  bool idle() const { return order.empty() && !readies; }
  // What the watcher is now taken to know of a channel.
  void told(const std::string& name, const watched_data& state) {
    if (state)
      told_running.insert(name);
    else
      told_running.erase(name);
  }
  // True when the writer must be woken: it waits only while nothing waits for it.
  bool offer(const std::string& name, watched_data state, std::int64_t at) {
    const bool idle = order.empty() && !readies;
    auto [it, fresh] = pending.try_emplace(name);
    if (fresh)
      order.push_back(name);
    else
      ++it->second.missed;
    it->second.state = std::move(state);
    it->second.at = at;
    return idle;
  }
  void drop_pending(const std::string& name) {
    if (pending.erase(name)) order.erase(std::find(order.begin(), order.end(), name));
  }
  // A change that could not be sent at once. It came before all that waits (nothing
  // did when it was taken), so its channel goes first; a newer change of the channel
  // that came meanwhile replaces it.
  void requeue(const std::string& name, watched_data state, std::int64_t at) {
    auto [it, fresh] = pending.try_emplace(name);
    if (fresh) {
      it->second.state = std::move(state);
      it->second.at = at;
    } else {
      ++it->second.missed;
      order.erase(std::find(order.begin(), order.end(), name));
    }
    order.push_front(name);
  }
};

namespace {
// Lines longer than a pipe takes whole at once are left to the watcher's writer.
constexpr std::size_t max_direct_bytes = 4096;

// The length of an event line with a missed count of 0, without building it.
std::size_t event_line_bytes(const std::string& name, const transport::data_to_write* data) {
  std::size_t n = name.size() + 8;
  if (const auto* fields = data ? std::get_if<transport::line_fields>(data) : nullptr)
    for (const auto& f : *fields) n += f.size() + 1;
  return n;
}

// Writers are woken once the hub's lock is let go, so that none wakes only to wait for it.
void wake_all(const std::vector<watch_hub::watcher_ref>& woken) {
  for (const auto& w : woken) w->wake.notify_one();
}
}  // namespace

bool turn_mutex::lock_counted() {
  if (m_.try_lock()) return false;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  m_.lock();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  ++handed_;
  if (yielding_) turn_.notify_all();
  return true;
}

void turn_mutex::let_waiters_in() {
  const unsigned waiting = waiting_.load(std::memory_order_relaxed);
  if (!waiting) return;
  // The lock is taken back as a waiter too: another thread letting waiters in counts
  // on this one's turn, but this one's own turn is not one it waits for.
  struct relock {
    turn_mutex& m;
    std::uint64_t own = 0;
    void lock() { own += m.lock_counted(); }
    void unlock() { m.unlock(); }
  } r{*this};
  const std::uint64_t from = handed_;
  ++yielding_;
  turn_.wait(r, [&] { return handed_ - from - r.own >= waiting; });
  --yielding_;
}

std::int64_t watch_clock_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::uint64_t watch_hub::started(const std::string& name, watched_data empty) {
  std::vector<watcher_ref> woken;
  std::vector<direct_send> direct;
  std::uint64_t id;
  const std::int64_t at = watch_clock_us();
  {
    std::lock_guard lock(m_);
    id = ++last_id_;
    // A name registered with a bare LF at its end keeps it; in a watch line it would
    // end the line early, and no request can name it. Such a channel is not watched.
    if (name.find('\n') != std::string::npos) return id;
    channels_[name] = {id, empty, at};
    tell(name, empty, at, woken, direct);
  }
  wake_all(woken);
  send_direct(name, empty, at, direct);
  return id;
}

void watch_hub::data(const std::string& name, std::uint64_t id, watched_data d) {
  std::vector<watcher_ref> woken;
  std::vector<direct_send> direct;
  const std::int64_t at = watch_clock_us();
  {
    std::lock_guard lock(m_);
    auto it = channels_.find(name);
    if (it == channels_.end() || it->second.id != id) return;
    it->second.data = d;
    it->second.at = at;
    tell(name, d, at, woken, direct);
  }
  wake_all(woken);
  send_direct(name, d, at, direct);
}

void watch_hub::ended(const std::string& name, std::uint64_t id) {
  std::vector<watcher_ref> woken;
  std::vector<direct_send> direct;
  {
    std::lock_guard lock(m_);
    auto it = channels_.find(name);
    if (it == channels_.end() || it->second.id != id) return;
    channels_.erase(it);
    for (auto& w : watchers_) {
      if (!w->watches(name)) continue;
      if (!w->names.count(name) && !w->told_running.count(name))
        w->drop_pending(name);
      else
        hand(w, name, nullptr, -1, woken, direct);
    }
  }
  wake_all(woken);
  send_direct(name, nullptr, -1, direct);
}

void watch_hub::tell(const std::string& name, const watched_data& state, std::int64_t at,
                     std::vector<watcher_ref>& woken, std::vector<direct_send>& direct) {
  for (auto& w : watchers_)
    if (w->watches(name)) hand(w, name, state, at, woken, direct);
}

void watch_hub::hand(const watcher_ref& w, const std::string& name, const watched_data& state, std::int64_t at,
                     std::vector<watcher_ref>& woken, std::vector<direct_send>& direct) {
  if (w->direct && !w->writing && !w->sending && !w->ended && w->idle()) {
    // Taken as told while it is sent, so that an end meanwhile is not dropped as one
    // of a channel the watcher never heard of; undone if the pipe refuses it.
    w->sending = true;
    direct.push_back({w, w->told_running.count(name) != 0, w->times});
    w->told(name, state);
  } else if (w->offer(name, state, at) && !w->writing && !w->sending) {
    // Whoever writes to it now takes the change when done.
    woken.push_back(w);
  }
}

void watch_hub::send_direct(const std::string& name, const watched_data& state, std::int64_t at,
                            std::vector<direct_send>& direct) {
  if (direct.empty()) return;
  // A long line never goes at once; it is not built here only to be refused.
  const bool small = event_line_bytes(name, state.get()) <= max_direct_bytes;
  std::string plain, timed;  // the framed line, built for the first watcher that takes it
  std::vector<char> sent(direct.size(), 0);
  for (std::size_t i = 0; small && i < direct.size(); ++i) {
    std::string& bytes = direct[i].timed && state ? timed : plain;
    try {
      if (bytes.empty()) {
        bytes = watch_event_line(name, state.get(), 0, direct[i].timed ? at : -1);
        bytes += "\r\n";
      }
      sent[i] = direct[i].w->direct(bytes);
    } catch (const std::exception&) {
      // Left to the writer, which reports what fails.
    }
  }
  std::vector<watcher_ref> woken;
  {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < direct.size(); ++i) {
      auto& w = *direct[i].w;
      w.sending = false;
      if (!sent[i]) {
        if (direct[i].was_running)
          w.told_running.insert(name);
        else
          w.told_running.erase(name);
        w.requeue(name, state, at);
      }
      if (!w.ended && !w.idle()) woken.push_back(direct[i].w);
    }
  }
  wake_all(woken);
}

watch_hub::watcher_ref watch_hub::add_watcher(direct_write direct) {
  auto w = std::make_shared<watcher>();
  w->direct = std::move(direct);
  std::lock_guard lock(m_);
  watchers_.push_back(w);
  return w;
}

void watch_hub::remove_watcher(const watcher_ref& w) {
  std::lock_guard lock(m_);
  watchers_.remove(w);
}

bool watch_hub::request(watcher& w, const watch_request& r) {
  if (r.k == watch_request::kind::names) {
    // All that needs no lock is done before it: this thread alone changes the watcher's
    // names, so it may read them unlocked. Names it watches already, or that the request
    // gives twice, cost the hosts and the other watchers nothing.
    std::vector<std::string> fresh;
    if (!w.all) {
      std::unordered_set<std::string_view> seen;
      for (const auto& name : r.names)
        if (!w.names.count(name) && seen.insert(name).second) fresh.push_back(name);
    }
    if (fresh.size() > max_watched_names - w.names.size()) return false;
    if (!fresh.empty() && w.names.size() + fresh.size() > w.names.bucket_count() * w.names.max_load_factor()) {
      // Grown here, not under the lock: a rehash of 65,536 names is a long hold.
      std::unordered_set<std::string> grown;
      grown.reserve(w.names.size() + fresh.size());
      grown.insert(w.names.begin(), w.names.end());
      {
        std::lock_guard lock(m_);
        w.names.swap(grown);
      }
    }
    // A slice at a time, letting in between slices whoever waits for the lock. A change
    // meanwhile of a name already taken reaches the watcher as any change does.
    if (!fresh.empty()) {
      std::lock_guard lock(m_);
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i && i % names_per_hold == 0) m_.let_waiters_in();
        auto it = channels_.find(fresh[i]);
        if (it == channels_.end())
          w.offer(fresh[i], nullptr, -1);
        else
          w.offer(fresh[i], it->second.data, it->second.at);
        w.names.insert(std::move(fresh[i]));
      }
    }
  }
  std::unique_lock lock(m_);
  if (r.k == watch_request::kind::times) {
    w.times = true;
    w.server_line = true;
  } else if (r.k == watch_request::kind::all) {
    if (!w.all) {
      w.all = true;
      offer_running(w);
    }
  }
  ++w.readies;
  if (!w.sending) w.wake.notify_one();
  return true;
}

void watch_hub::offer_running(watcher& w) {
  // A bucket at a time, as many channels per hold as a request's names. A channel that
  // changed between two holds has reached the watcher as any change does (it watches all
  // already), so what it holds or was told is not offered again; that also makes a walk
  // started again after a rehash give each channel once.
  std::size_t buckets = channels_.bucket_count();
  std::size_t held = 0;
  for (std::size_t b = 0; b < buckets;) {
    for (auto it = channels_.begin(b); it != channels_.end(b); ++it, ++held) {
      const std::string& name = it->first;
      if (!w.names.count(name) && !w.pending.count(name) && !w.told_running.count(name))
        w.offer(name, it->second.data, it->second.at);
    }
    ++b;
    if (held >= names_per_hold && b < buckets) {
      held = 0;
      m_.let_waiters_in();
      if (channels_.bucket_count() != buckets) {
        buckets = channels_.bucket_count();
        b = 0;
      }
    }
  }
}

bool watch_hub::next(watcher& w, batch& b, bool wait, const std::function<bool()>& writable) {
  std::unique_lock lock(m_);
  w.writing = false;
  const auto has_work = [&] { return w.ended || (!w.sending && !w.idle()); };
  for (;;) {
    if (wait) w.wake.wait(lock, has_work);
    if (w.ended) return false;
    if (!wait || !writable || !has_work()) break;
    // Nothing is taken while the watcher's pipe is full: a line that waited there for
    // the watcher would be older than the state it finds once it reads again.
    lock.unlock();
    const bool room = writable();
    lock.lock();
    if (!room) return false;
    if (w.ended) return false;
    if (has_work()) break;
  }
  b.events.clear();
  b.readies = 0;
  b.server = false;
  b.times = w.times;
  if (w.sending) return true;  // not waiting: nothing to take while a change is sent
  // A slice at a time, like a request's names: the state of 65,536 channels is not
  // taken under one hold of the lock. The "ready" lines follow the last slice.
  while (!w.order.empty() && b.events.size() < names_per_slice) {
    auto node = w.pending.extract(w.order.front());
    w.order.pop_front();
    w.told(node.key(), node.mapped().state);
    b.events.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  if (w.order.empty()) b.readies = std::exchange(w.readies, 0);
  b.server = std::exchange(w.server_line, false);
  w.writing = !b.events.empty() || b.readies;
  return true;
}

void watch_hub::end(watcher& w) {
  std::lock_guard lock(m_);
  w.ended = true;
  w.wake.notify_one();
}

std::size_t watch_hub::waiting(watcher& w) {
  std::lock_guard lock(m_);
  return w.pending.size();
}

namespace {

// A watcher's connection, served by two tasks: one reads its requests, one writes its
// changes; whichever ends first ends the other.
struct connection {
  std::shared_ptr<transport::pipe> pipe;  // also held by the watcher's direct writes
  watch_hub::watcher_ref w;
  budget::share share;  // the watcher's descriptors and threads, given back with it
};

// Never destroyed: channel threads are detached and may still run while the process exits.
watch_hub& the_hub() {
  static auto* h = new watch_hub;
  return *h;
}

void end_watcher(transport::transport& t, connection& c) {
  the_hub().end(*c.w);
  t.cancelpipe(*c.pipe);
}

void serve_requests(transport::transport& t, std::shared_ptr<connection> c) {
  for (;;) {
    std::optional<transport::line_fields> line;
    try {
      line = t.readpipe(*c->pipe);
    } catch (const transport::bad_line& e) {
      report_error(std::string("watch pipe: ") + e.what() + "; watcher disconnected");
      break;
    } catch (const std::exception& e) {
      report_error(std::string("watch pipe: ") + e.what());
      break;
    }
    if (!line) break;
    watch_request r = parse_watch_request(std::move(*line));
    if (r.k == watch_request::kind::bad) {
      report_error("watch pipe: " + r.error + "; watcher disconnected");
      break;
    }
    if (!the_hub().request(*c->w, r)) {
      report_error("watch pipe: a watcher named more than " + std::to_string(watch_hub::max_watched_names) +
                   " channels; watcher disconnected");
      break;
    }
  }
  end_watcher(t, *c);
}

void serve_events(transport::transport& t, std::shared_ptr<connection> c) {
  watch_hub::batch b;
  try {
    const auto room = [&t, &c] { return t.waitwritable(*c->pipe); };
    while (the_hub().next(*c->w, b, true, room)) {
      bool ok = true;
      if (b.server) ok = t.writepipe(*c->pipe, "server\t" + std::to_string(the_hub().started_us));
      for (auto& [name, ev] : b.events) {
        if (!ok) break;
        // The host's fields are written from where the channel keeps them: watchers
        // share one copy of a line, however long it is and however slowly they read.
        const auto* fields = ev.state ? std::get_if<transport::line_fields>(ev.state.get()) : nullptr;
        static const transport::line_fields none;
        ok = t.writeline(*c->pipe, watch_event_head(name, ev.state.get(), ev.missed, b.times ? ev.at : -1),
                         fields ? *fields : none);
        if (!ok) break;
      }
      for (unsigned i = 0; ok && i < b.readies; ++i) ok = t.writepipe(*c->pipe, std::string("ready"));
      if (!ok) break;
    }
  } catch (const std::exception& e) {
    report_error(std::string("watch pipe: ") + e.what());
  }
  end_watcher(t, *c);
  the_hub().remove_watcher(c->w);
}

void start_watcher(transport::transport& t, transport::pipe_handle p) {
  std::shared_ptr<transport::pipe> pipe(std::move(p));
  std::string why;
  budget::share share = budget::take_watcher(why);
  if (!share) {
    // Told why before it is let go; the line is short and the pipe empty, so this does
    // not wait on a watcher that does not read.
    t.writepipe(*pipe, transport::line_fields{"refused", why});
    report_error("watch pipe: a watcher refused: " + why);
    return;
  }
  watch_hub::direct_write direct;
  if (t.trywrites()) direct = [&t, pipe](std::string_view framed) { return t.trywritepipe(*pipe, framed); };
  auto c = std::make_shared<connection>(connection{pipe, the_hub().add_watcher(std::move(direct)), std::move(share)});
  try {
    std::thread(serve_events, std::ref(t), c).detach();
  } catch (const std::exception& e) {
    report_error(std::string("watch pipe: cannot serve a watcher: ") + e.what());
    the_hub().remove_watcher(c->w);
    return;
  }
  try {
    std::thread(serve_requests, std::ref(t), c).detach();
  } catch (const std::exception& e) {
    report_error(std::string("watch pipe: cannot serve a watcher: ") + e.what());
    end_watcher(t, *c);
  }
}

void watch_listener(transport::transport& t) {
  transport::pipe_handle p;
  std::string last_failure;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    try {
      if (!p) p = t.createsharedpipe(watch_pipename);
      for (;;) {
        auto c = t.acceptpipe(*p);
        if (!last_failure.empty()) report_error("watch pipe: serves again");
        last_failure.clear();
        start_watcher(t, std::move(c));
      }
    } catch (const std::exception& e) {
      // Said once, not at every try.
      if (e.what() != last_failure) report_error(std::string("watch pipe: ") + e.what());
      last_failure = e.what();
      // A pipe that failed for good (its node removed, say) is made anew; one short of
      // descriptors or memory is kept.
      const auto* pe = dynamic_cast<const transport::pipe_error*>(&e);
      if (p && pe && !transport::transient_error(pe->code())) {
        try {
          t.closepipe(*p);
        } catch (const std::exception&) {
        }
        p.reset();
      }
    }
    std::this_thread::sleep_until(started + std::chrono::seconds(1));
  }
}

std::once_flag listener_started;

}  // namespace

std::uint64_t watch_channel_started(const std::string& name, watched_data empty) {
  return the_hub().started(name, std::move(empty));
}

void watch_channel_data(const std::string& name, std::uint64_t id, watched_data data) {
  the_hub().data(name, id, std::move(data));
}

void watch_channel_ended(const std::string& name, std::uint64_t id) { the_hub().ended(name, id); }

void start_watch_listener(transport::transport& t) {
  std::call_once(listener_started, [&t] {
    the_hub();  // its start is the server's, which `times` tells
    try {
      std::thread(watch_listener, std::ref(t)).detach();
    } catch (const std::exception& e) {
      report_error(std::string("watch pipe: cannot start its listener: ") + e.what());
    }
  });
}

watch_request parse_watch_request(transport::line_fields fields) {
  watch_request r;
  const std::string& verb = fields.front();
  if (verb == "watch") {
    if (fields.size() < 2) {
      r.error = "a watch request without a channel name";
      return r;
    }
    for (auto it = fields.begin() + 1; it != fields.end(); ++it)
      if (it->find('\n') != std::string::npos) {
        // Most often a request ended by a bare LF, whose last name keeps it. No event
        // line can carry such a name, and no channel of it is watched.
        r.error = "a channel name with a line feed cannot be watched (end each request with CR LF): \"" +
                  printable(*it) + "\"";
        return r;
      }
    r.k = watch_request::kind::names;
    r.names.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  } else if (verb == "watch-all" && fields.size() == 1) {
    r.k = watch_request::kind::all;
  } else if (verb == "times" && fields.size() == 1) {
    r.k = watch_request::kind::times;
  } else {
    std::string shown = printable(verb);
    if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
    r.error = "request not understood: \"" + shown + "\"" +
              (verb == "watch-all" || verb == "times" ? " takes no fields" : "");
  }
  return r;
}

std::string watch_event_head(const std::string& name, const transport::data_to_write* data, std::uint64_t missed,
                             std::int64_t at) {
  const bool has_fields = data && std::holds_alternative<transport::line_fields>(*data);
  std::string head = !data ? "end\t" : has_fields ? "data\t" : "start\t";
  head += name;
  head += '\t';
  head += std::to_string(missed);
  if (data && at >= 0) {
    head += '\t';
    head += std::to_string(at);
  }
  return head;
}

std::string watch_event_line(const std::string& name, const transport::data_to_write* data, std::uint64_t missed,
                             std::int64_t at) {
  const auto* fields = data ? std::get_if<transport::line_fields>(data) : nullptr;
  std::string line = watch_event_head(name, data, missed, at);
  if (fields) {
    for (const auto& f : *fields) {
      line += '\t';
      line += f;
    }
    // A host line ended by a bare LF keeps it in its last field; here it would end the
    // line early.
    if (line.back() == '\n') line.pop_back();
  }
  return line;
}

}  // namespace oq::relay
