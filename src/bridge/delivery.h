// SPDX-License-Identifier: MIT
// The local side of a follower: keeps every local channel at its latest line with a
// fixed set of threads, whatever the number of channels. Each channel has its host
// connection and at most one line waiting; a few writers take the channels that have
// one in turn, and one watch on the local server tells of channels that ended and of
// the server's own end, for all channels at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/common.h"

namespace oq::bridge {

// Locks, in the order they may be taken: watch_m_, then m_, then gate_ (shared by a
// writer while it writes a line; whole by the stop). m_ guards every channel's state
// and the queue; watch_m_ the watch connection, so that a channel added while it opens
// is watched too. No lock of another part is taken under any of them.
class delivery {
 public:
  struct channel;
  // Writers that take channels in turn: a line is written whole or not at all (a write
  // cut at a time-out would leave half a line for the server to take), so one local pipe
  // that does not take its line holds one writer, and the others serve the rest.
  static constexpr int writers = 4;

  delivery(lifetime& life, int timeout_ms);
  // Its threads are left to the exit: they may wait in the local server's pipes.
  ~delivery();
  // A channel of this name; a quiet one (the status channel) does not say each line it
  // sends. Watched from now on. The handle lives as long as the delivery.
  channel* add(std::string name, bool quiet = false);
  void start();
  // Never waits for a pipe: a newer line replaces one not yet written.
  void offer(channel* c, std::string line);
  // Offers `line` and waits up to `within` until the channel has it.
  void send_last(channel* c, std::string line, milliseconds within);
  const std::string& name(const channel* c) const;
  // At the stop: wakes the writers, then waits until no line is half written, and
  // keeps it so until the exit.
  void wake();
  void freeze();

 private:
  void write_loop();
  void watch_loop();
  // Takes each channel of the watch's events as ended (or all, when the watch ended).
  std::string follow(oq_conn* watch);
  // The watch says it ended: its connection is looked at, and made anew when it is gone.
  void lost(channel* c);
  void queue(channel* c);
  // Connects to the host pipe, registering the channel when it does not answer. Empty
  // on success, what failed otherwise.
  std::string open(channel& c);

  lifetime& life_;
  int timeout_ms_;

  std::mutex watch_m_;
  oq_conn* watch_ = nullptr;

  std::mutex m_;
  std::condition_variable cv_;       // writers: a channel is ready, one may retry, or the stop
  std::condition_variable written_;  // send_last: a line was written
  std::condition_variable channels_cv_;  // the watch: the first channel came
  std::vector<std::unique_ptr<channel>> channels_;
  std::deque<channel*> ready_;
  std::vector<channel*> waiting_;  // to be tried again after a pause
  std::shared_mutex gate_;
  std::vector<std::thread> threads_;
};

}  // namespace oq::bridge
