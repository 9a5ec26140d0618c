// An in-process transport for driving a relay channel one step at a time. Its server
// side blocks the channel's threads in connectpipe and readpipe until the driver gives
// them a client, bytes or a departure; the driver then waits until the thread has
// done all it can and blocks again, so that it can look at the channel between steps
// with nothing in flight.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/framing.h"
#include "transport/transport.h"

namespace oq::fuzz {

namespace tp = oq::transport;

class stepped_transport final : public tp::transport {
 public:
  // One pipe's state, shared by its server thread and the driver under the lock.
  struct endpoint {
    std::string name;
    bool arriving = false;  // a client waits for connectpipe
    bool client = false;    // connectpipe took a client; disconnectpipe has not ended it
    bool gone = false;      // that client has left
    bool idle = false;      // the server thread waits with nothing to do
    bool closed = false;
    int connections = 0;
    std::string incoming;  // sent by the client, not read yet
    tp::line_buffer buffer;
    std::vector<std::string> replies;  // written to the current client, not taken yet
  };

  // --- the server's side -----------------------------------------------------------
  tp::pipe_handle createpipe(const std::string& name) override {
    std::lock_guard lock(m_);
    auto h = std::make_unique<handle>();
    h->e = std::make_shared<endpoint>();
    h->e->name = name;
    created_.push_back(h->e);
    cv_.notify_all();
    return h;
  }
  void connectpipe(tp::pipe& p) override {
    endpoint& e = of(p);
    std::unique_lock lock(m_);
    for (;;) {
      if (shut_) throw tp::pipe_error(0, "connectpipe " + e.name + ": transport shut down");
      if (e.arriving) {
        e.arriving = false;
        e.client = true;
        e.gone = false;
        ++e.connections;
        return;
      }
      wait_for_work(e, lock);
    }
  }
  void disconnectpipe(tp::pipe& p) override {
    endpoint& e = of(p);
    std::lock_guard lock(m_);
    e.client = false;
    e.gone = false;
    e.incoming.clear();
    e.buffer.clear();
  }
  void closepipe(tp::pipe& p) override {
    std::lock_guard lock(m_);
    of(p).closed = true;
  }
  std::optional<tp::line_fields> readpipe(tp::pipe& p) override {
    endpoint& e = of(p);
    std::unique_lock lock(m_);
    for (;;) {
      if (!e.incoming.empty()) {
        e.buffer.append(e.incoming.data(), e.incoming.size());
        e.incoming.clear();
      }
      if (auto line = e.buffer.take_line()) {
        lock.unlock();
        return tp::split_line(*line);
      }
      if (e.gone) {
        e.buffer.clear();
        return std::nullopt;
      }
      if (shut_) throw tp::pipe_error(0, "readpipe " + e.name + ": transport shut down");
      wait_for_work(e, lock);
    }
  }
  bool writepipe(tp::pipe& p, const tp::data_to_write& data) override {
    endpoint& e = of(p);
    std::lock_guard lock(m_);
    if (!e.client || e.gone) return false;
    e.replies.push_back(tp::frame(data));
    return true;
  }

  // --- the driver's side -----------------------------------------------------------
  // The pipes created so far, in order.
  std::vector<std::shared_ptr<endpoint>> created() {
    std::lock_guard lock(m_);
    return created_;
  }
  void forget_created_after(std::size_t n) {
    std::lock_guard lock(m_);
    created_.resize(n);
  }
  // Waits until n pipes exist and the server threads of the first `idle_ones` are idle.
  void wait_started(std::size_t n, std::size_t idle_ones) {
    std::unique_lock lock(m_);
    wait(lock, [&] {
      if (created_.size() < n) return false;
      for (std::size_t i = 0; i < idle_ones; ++i)
        if (!created_[i]->idle) return false;
      return true;
    });
  }
  void arrive(endpoint& e) { act(e, [&] { e.arriving = true; }); }
  void send(endpoint& e, const std::string& bytes) { act(e, [&] { e.incoming += bytes; }); }
  void leave(endpoint& e) { act(e, [&] { e.gone = true; }); }
  std::vector<std::string> take_replies(endpoint& e) {
    std::lock_guard lock(m_);
    return std::exchange(e.replies, {});
  }
  bool connected(endpoint& e) {
    std::lock_guard lock(m_);
    return e.client;
  }
  bool closed(endpoint& e) {
    std::lock_guard lock(m_);
    return e.closed;
  }
  // Every blocked call fails from now on, which ends the channel's end tasks.
  void shut_down() {
    std::lock_guard lock(m_);
    shut_ = true;
    cv_.notify_all();
  }

 private:
  struct handle final : tp::pipe {
    std::shared_ptr<endpoint> e;
  };
  static endpoint& of(tp::pipe& p) { return *static_cast<handle&>(p).e; }

  void wait_for_work(endpoint& e, std::unique_lock<std::mutex>& lock) {
    e.idle = true;
    cv_.notify_all();
    cv_.wait(lock);
  }
  // Gives the server thread of `e` something to do and waits until it is done with it.
  template <class F>
  void act(endpoint& e, F change) {
    std::unique_lock lock(m_);
    change();
    e.idle = false;
    cv_.notify_all();
    wait(lock, [&] { return e.idle; });
  }
  template <class P>
  void wait(std::unique_lock<std::mutex>& lock, P done) {
    // A channel that never gets back to waiting is a hang: fail rather than stall.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), done)) {
      std::fprintf(stderr, "stepped_transport: a channel thread did not come back to wait\n");
      std::abort();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool shut_ = false;
  std::vector<std::shared_ptr<endpoint>> created_;
};

}  // namespace oq::fuzz
