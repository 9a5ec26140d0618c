// SPDX-License-Identifier: MIT
// An in-process transport for driving a relay channel one step at a time, on the
// channel's own threads. An end that has nothing to do (in connectpipe with no client
// arriving, in readpipe with no bytes) runs the driver's next step itself, once every
// end is waiting: the step gives some end a client, bytes or a departure, and if that
// is another end, its thread is woken and this one sleeps. So consecutive steps for
// one end cost no thread switch, and between steps nothing is in flight.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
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
    bool waiting = false;   // its server thread is in connectpipe or readpipe
    bool closed = false;
    std::string incoming;  // sent by the client, not read yet
    tp::line_buffer buffer;
    std::vector<std::string> replies;  // written to the current client, not taken yet
    // Its thread sleeps on this; each hand-over is one release and one acquire, not
    // the several system calls of a condition variable and its mutex.
    std::counting_semaphore<> wake{0};
    bool waits_for_all = false;  // asleep until every end waits
  };

  // `step` runs the driver's next step and says whether there was one; it is called
  // with every one of the first `ends` pipes waiting. After the last step every
  // blocked call fails, which ends the channel.
  stepped_transport(std::size_t ends, std::function<bool()> step) : ends_(ends), step_(std::move(step)) {}

  // --- the server's side -----------------------------------------------------------
  tp::pipe_handle createpipe(const std::string& name) override {
    std::lock_guard lock(m_);
    auto h = std::make_unique<handle>();
    h->e = std::make_shared<endpoint>();
    h->e->name = name;
    created_.push_back(h->e);
    return h;
  }
  void connectpipe(tp::pipe& p) override {
    endpoint& e = of(p);
    std::unique_lock lock(m_);
    wait_for_work(e, lock, [&] { return e.arriving; });
    if (shut_) throw tp::pipe_error(0, "connectpipe " + e.name + ": transport shut down");
    e.arriving = false;
    e.client = true;
    e.gone = false;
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
      wait_for_work(e, lock, [&] { return !e.incoming.empty() || e.gone; });
      if (shut_) throw tp::pipe_error(0, "readpipe " + e.name + ": transport shut down");
    }
  }
  bool writepipe(tp::pipe& p, const tp::data_to_write& data) override {
    endpoint& e = of(p);
    std::lock_guard lock(m_);
    if (!e.client || e.gone) return false;
    e.replies.push_back(tp::frame(data));
    return true;
  }

  // --- the driver's side: called from a step ----------------------------------------
  // The pipes created so far, in order.
  std::vector<std::shared_ptr<endpoint>> created() {
    std::lock_guard lock(m_);
    return created_;
  }
  void forget_created_after(std::size_t n) {
    std::lock_guard lock(m_);
    created_.resize(n);
  }
  void arrive(endpoint& e) { give(e, [&] { e.arriving = true; }); }
  void send(endpoint& e, const std::string& bytes) { give(e, [&] { e.incoming += bytes; }); }
  void leave(endpoint& e) { give(e, [&] { e.gone = true; }); }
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

 private:
  struct handle final : tp::pipe {
    std::shared_ptr<endpoint> e;
  };
  static endpoint& of(tp::pipe& p) { return *static_cast<handle&>(p).e; }

  template <class F>
  void give(endpoint& e, F change) {
    std::lock_guard lock(m_);
    change();
    given_ = &e;
  }
  bool all_waiting() const {
    if (created_.size() < ends_) return false;
    for (std::size_t i = 0; i < ends_; ++i)
      if (!created_[i]->waiting) return false;
    return true;
  }
  // Returns once `has_work` holds for `self` or the transport has shut down; runs steps
  // meanwhile whenever this thread holds the turn.
  template <class P>
  void wait_for_work(endpoint& self, std::unique_lock<std::mutex>& lock, P has_work) {
    self.waiting = true;
    for (std::size_t i = 0; i < created_.size() && i < ends_; ++i)
      if (created_[i]->waits_for_all) {
        created_[i]->waits_for_all = false;
        created_[i]->wake.release();
      }
    for (;;) {
      if (shut_ || has_work()) break;
      if ((turn_ == nullptr || turn_ == &self) && all_waiting()) {
        turn_ = &self;
        given_ = nullptr;
        lock.unlock();
        const bool more = step_();
        lock.lock();
        if (!more) {
          shut_ = true;
          for (std::size_t i = 0; i < created_.size() && i < ends_; ++i) created_[i]->wake.release();
          break;
        }
        if (given_ && given_ != &self) {
          endpoint* next = given_;
          turn_ = next;
          lock.unlock();
          next->wake.release();
          sleep(self);
          lock.lock();
        }
        continue;
      }
      // Not this thread's turn, or another end has not come to wait yet: the one that
      // does, or that gives this end the turn, wakes it.
      if (!all_waiting()) self.waits_for_all = true;
      lock.unlock();
      sleep(self);
      lock.lock();
    }
    self.waiting = false;
  }
  static void sleep(endpoint& self) {
    // A channel thread that never comes back to wait is a hang: fail rather than stall.
    if (!self.wake.try_acquire_for(std::chrono::seconds(20))) {
      std::fprintf(stderr, "stepped_transport: a channel thread did not come back to wait\n");
      std::abort();
    }
  }

  std::size_t ends_;
  std::function<bool()> step_;
  std::mutex m_;
  bool shut_ = false;
  endpoint* turn_ = nullptr;   // the end whose thread runs the next step
  endpoint* given_ = nullptr;  // the end that the last step gave work to
  std::vector<std::shared_ptr<endpoint>> created_;
};

}  // namespace oq::fuzz
