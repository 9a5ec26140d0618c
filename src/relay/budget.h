// SPDX-License-Identifier: MIT
// The process's budget of descriptors and threads. Channels and watchers take their
// share before they start and give it back when they end, so that a start which would
// overrun the process's limits is refused while everything that runs keeps what it
// needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "transport/transport.h"

namespace oq::relay {

// Watchers at most, whatever the budget leaves.
inline constexpr std::size_t max_watchers = 1024;

class budget {
 public:
  // A share taken; given back when it is dropped.
  class share {
   public:
    share() = default;
    share(share&& o) noexcept : fds_(o.fds_), threads_(o.threads_), watcher_(o.watcher_), taken_(o.taken_) {
      o.taken_ = false;
    }
    share& operator=(share&& o) noexcept;
    ~share();
    explicit operator bool() const { return taken_; }

   private:
    friend class budget;
    std::size_t fds_ = 0, threads_ = 0;
    bool watcher_ = false, taken_ = false;
  };

  // Learns the limits of the process from the transport (raising what it may). Until
  // then nothing is bounded.
  static void set_limits(transport::transport& t);
  // A channel's share; nothing, with `why` set, when it would overrun the budget.
  static share take_channel(std::string& why);
  static share take_watcher(std::string& why);

  // What the process keeps for itself: standard streams, the listeners' pipes and
  // connections, the directory's lock, a lock file being made.
  static constexpr std::size_t reserved_fds = 32;
  static constexpr std::size_t reserved_threads = 8;
  static constexpr std::size_t threads_per_channel = 2;
  static constexpr std::size_t threads_per_watcher = 2;

 private:
  static share take(std::size_t fds, std::size_t threads, bool watcher, std::string& why);
};

}  // namespace oq::relay
