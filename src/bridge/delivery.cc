// SPDX-License-Identifier: MIT
#include "bridge/delivery.h"

#include <algorithm>

#include "transport/console.h"

namespace oq::bridge {

using transport::print_event;

struct delivery::channel {
  channel(std::string n, bool q) : name(std::move(n)), quiet(q) {}
  const std::string name;
  const bool quiet;
  // Under m_.
  std::optional<std::string> pending;    // the latest line not yet written
  std::optional<std::string> delivered;  // the last line the channel took
  bool queued = false;                   // in ready_
  bool busy = false;                     // a writer has it
  bool waiting = false;                  // in waiting_, until retry_at
  bool check = false;                    // the watch said it ended: is its connection still open?
  steady::time_point retry_at{};
  // The writer's that has it (busy); handed on under m_.
  oq_conn* conn = nullptr;
  std::optional<std::string> sent;  // the last line written on a connection
  milliseconds pause = first_pause;
  fault trouble;
};

delivery::delivery(lifetime& life, int timeout_ms) : life_(life), timeout_ms_(timeout_ms) {}

delivery::~delivery() {
  for (auto& t : threads_)
    if (t.joinable()) t.detach();
}

delivery::channel* delivery::add(std::string name, bool quiet) {
  std::lock_guard watching(watch_m_);
  channel* c;
  {
    std::lock_guard lock(m_);
    channels_.push_back(std::make_unique<channel>(std::move(name), quiet));
    c = channels_.back().get();
  }
  channels_cv_.notify_all();
  if (watch_) {
    const char* n = c->name.c_str();
    // A watch that fails here ends soon, and the next one names every channel.
    oq_watch_add(watch_, &n, 1);
  }
  return c;
}

void delivery::start() {
  for (int i = 0; i < writers; ++i) threads_.emplace_back([this] { write_loop(); });
  threads_.emplace_back([this] { watch_loop(); });
}

const std::string& delivery::name(const channel* c) const { return c->name; }

void delivery::queue(channel* c) {
  if (c->queued || c->busy || c->waiting) return;  // each is looked at again in its turn
  c->queued = true;
  ready_.push_back(c);
  cv_.notify_one();
}

void delivery::offer(channel* c, std::string line) {
  std::lock_guard lock(m_);
  c->pending = std::move(line);
  queue(c);
}

void delivery::send_last(channel* c, std::string line, milliseconds within) {
  std::unique_lock lock(m_);
  c->pending = line;
  queue(c);
  written_.wait_for(lock, within, [&] { return c->delivered == line || life_.stopping(); });
}

void delivery::lost(channel* c) {
  c->check = true;
  queue(c);
}

void delivery::wake() {
  { std::lock_guard lock(m_); }  // a thread between its check and its wait hears it
  cv_.notify_all();
  written_.notify_all();
  channels_cv_.notify_all();
}

void delivery::freeze() { gate_.lock(); }

std::string delivery::open(channel& c) {
  oq_error err{};
  oq_conn* conn = nullptr;
  // Registered first: a channel that runs already is left as it is, and one that does
  // not is started, where a host connection would wait for its pipe in vain a while.
  int rc = oq_register(c.name.c_str(), timeout_ms_, &err);
  if (rc != OQ_OK) return "cannot register it: " + library_text(rc, err.message);
  rc = oq_host_open(c.name.c_str(), timeout_ms_, &conn, &err);
  if (rc != OQ_OK) return library_text(rc, err.message);
  c.conn = conn;
  return {};
}

void delivery::write_loop() {
  std::unique_lock lock(m_);
  for (;;) {
    if (life_.stopping()) return;
    const auto now = steady::now();
    std::optional<steady::time_point> next;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      channel* w = *it;
      if (w->retry_at > now) {
        if (!next || w->retry_at < *next) next = w->retry_at;
        ++it;
        continue;
      }
      w->waiting = false;
      it = waiting_.erase(it);
      queue(w);
    }
    if (ready_.empty()) {
      if (next) cv_.wait_until(lock, *next);
      else cv_.wait(lock);
      continue;
    }
    channel& c = *ready_.front();
    ready_.pop_front();
    c.queued = false;
    c.busy = true;
    std::optional<std::string> line = std::exchange(c.pending, std::nullopt);
    const bool check = std::exchange(c.check, false);
    lock.unlock();

    if (check && c.conn) {
      // The server never writes on a host pipe: the read ends at once when it has
      // ended the connection (it restarted, say), and times out when it has not.
      char byte;
      std::size_t got = 0;
      const int rc = oq_read(c.conn, &byte, 1, &got, 0);
      if (rc != OQ_OK && rc != OQ_ERR_TIMEOUT) {
        oq_close(c.conn);
        c.conn = nullptr;
      }
    }
    // A server that restarted has lost the channel, and is given the last line again.
    if (!line && !c.conn) line = c.sent;
    std::string why;
    bool wrote = false, stopped = false;
    if (line && !(c.conn && c.sent == line)) {  // the broker sends the retained value again at each reconnect
      why = c.conn ? std::string() : open(c);
      if (why.empty()) {
        std::shared_lock gate(gate_);
        if (life_.stopping()) {
          stopped = true;
        } else if (int rc = oq_send(c.conn, line->c_str()); rc != OQ_OK) {
          why = library_text(rc, oq_conn_error(c.conn));
          oq_close(c.conn);  // a new connection is made for the next try
          c.conn = nullptr;
        } else {
          wrote = true;
        }
      }
    }
    if (stopped) return;
    if (wrote) {
      c.sent = line;
      c.trouble.clear();
      c.pause = first_pause;
      if (!c.quiet) print_event(tag(c.name) + "signal relayed");
    } else if (!why.empty()) {
      c.trouble.report(tag(c.name) + "cannot send to the local channel: " + why);
    }

    lock.lock();
    c.busy = false;
    if (wrote) {
      c.delivered = line;
      written_.notify_all();
    }
    if (!why.empty()) {
      if (!c.pending) c.pending = std::move(line);
      c.retry_at = steady::now() + c.pause;
      c.pause = grow(c.pause);
      c.waiting = true;
      waiting_.push_back(&c);
      cv_.notify_all();  // a writer that sleeps may need to wake earlier for it
    } else if (c.pending || c.check) {
      queue(&c);
    }
  }
}

std::string delivery::follow(oq_conn* watch) {
  std::string name, line;
  for (;;) {
    oq_event ev;
    int rc = next_watch_event(watch, ev, name, line);
    if (rc != OQ_OK) {
      const std::string text = library_text(rc, oq_conn_error(watch));
      return rc == OQ_ERR_CLOSED ? "the local server ended the watch of the channels: " + text
                                 : "lost the watch of the local channels: " + text;
    }
    if (ev.kind != OQ_EVENT_END) continue;
    std::lock_guard lock(m_);
    for (auto& c : channels_)
      if (c->name == name.c_str()) lost(c.get());
  }
}

void delivery::watch_loop() {
  fault trouble;
  milliseconds wait = first_pause;
  for (;;) {
    std::vector<std::string> names;
    {
      std::unique_lock lock(m_);
      channels_cv_.wait(lock, [&] { return !channels_.empty() || life_.stopping(); });
      if (life_.stopping()) return;
      for (const auto& c : channels_) names.push_back(c->name);
    }
    std::vector<const char*> list;
    for (const auto& n : names) list.push_back(n.c_str());
    oq_conn* watch = nullptr;
    oq_error err{};
    std::string why;
    if (int rc = oq_watch_open(list.data(), list.size(), timeout_ms_, &watch, &err); rc != OQ_OK) {
      why = "cannot watch the local channels: " + library_text(rc, err.message);
      if (rc == OQ_ERR_NOTFOUND) why += " (the local server is older than the watch pipe: update it)";
    } else {
      {
        std::lock_guard watching(watch_m_);
        std::vector<const char*> more;
        {
          std::lock_guard lock(m_);
          for (std::size_t i = names.size(); i < channels_.size(); ++i) more.push_back(channels_[i]->name.c_str());
        }
        if (!more.empty()) oq_watch_add(watch, more.data(), more.size());
        watch_ = watch;
      }
      const auto began = steady::now();
      trouble.clear();
      why = follow(watch);
      {
        std::lock_guard watching(watch_m_);
        watch_ = nullptr;
      }
      oq_close(watch);
      if (life_.stopping()) return;
      // The server stopped, most likely: every channel looks at its connection, and
      // the next watch's first events name the channels that the new server lacks.
      {
        std::lock_guard lock(m_);
        for (auto& c : channels_) lost(c.get());
      }
      if (steady::now() - began > longest_pause) wait = first_pause;
    }
    trouble.report(why + " (trying again, every " + seconds_text(longest_pause) + " at most)");
    if (!life_.pause(wait)) return;
    wait = grow(wait);
  }
}

}  // namespace oq::bridge
