// SPDX-License-Identifier: MIT
#include "relay/budget.h"

#include <mutex>
#include <utility>

namespace oq::relay {
namespace {

// Keeps one process-wide tally of the descriptors and threads reserved for running channels and
// watchers, and refuses new ones that would exceed the limits. A caller takes a share, which adds
// its cost to the tally under the mutex; destroying or overwriting that share subtracts the same
// cost. Until set_limits has run, `known` is false and only the cap on watchers applies.
struct state {
  std::mutex m;
  bool known = false;
  transport::resource_limits limits;
  std::size_t per_pipe = 0, per_connection = 0;
  std::size_t fds = 0, threads = 0, watchers = 0, channels = 0;
};

// Never destroyed: detached channel threads give their shares back while the process exits.
state& the_state() {
  static auto* s = new state;
  return *s;
}

// Stops at 0 because the subtraction is unsigned: a limit of 10 with 32 reserved would otherwise
// wrap to a huge allowance.
std::size_t left(std::size_t limit, std::size_t reserved) { return limit > reserved ? limit - reserved : 0; }

}  // namespace

budget::share& budget::share::operator=(share&& o) noexcept {
  if (this != &o) {
    // Gives back what this share held before its amounts are overwritten; otherwise they would
    // stay counted for good.
    this->~share();
    fds_ = o.fds_;
    threads_ = o.threads_;
    watcher_ = o.watcher_;
    // The source is left empty, so its destructor does not subtract the same amounts again.
    taken_ = std::exchange(o.taken_, false);
  }
  return *this;
}

budget::share::~share() {
  if (!taken_) return;
  taken_ = false;
  auto& s = the_state();
  std::lock_guard lock(s.m);
  s.fds -= fds_;
  s.threads -= threads_;
  if (watcher_)
    --s.watchers;
  else
    --s.channels;
}

void budget::set_limits(transport::transport& t) {
  auto limits = t.limits();
  auto& s = the_state();
  std::lock_guard lock(s.m);
  // Replaces the limits only; shares already counted stay counted against the new ones.
  s.limits = std::move(limits);
  s.per_pipe = t.descriptors_per_pipe();
  s.per_connection = t.descriptors_per_connection();
  s.known = true;
}

budget::share budget::take_channel(std::string& why) {
  std::size_t per_pipe;
  {
    // This lock must end before take(), which locks the same non-recursive mutex.
    auto& s = the_state();
    std::lock_guard lock(s.m);
    per_pipe = s.per_pipe;
  }
  return take(2 * per_pipe, threads_per_channel, false, why);
}

budget::share budget::take_watcher(std::string& why) {
  std::size_t per_connection;
  {
    auto& s = the_state();
    std::lock_guard lock(s.m);
    per_connection = s.per_connection;
  }
  return take(per_connection, threads_per_watcher, true, why);
}

budget::share budget::take(std::size_t fds, std::size_t threads, bool watcher, std::string& why) {
  auto& s = the_state();
  std::lock_guard lock(s.m);
  const auto running = [&] {
    return std::to_string(s.channels) + " channels and " + std::to_string(s.watchers) + " watchers run";
  };
  if (watcher && s.watchers >= max_watchers) {
    why = "the server takes at most " + std::to_string(max_watchers) + " watchers at once, and " +
          std::to_string(s.watchers) + " are connected";
    return {};
  }
  // SIZE_MAX descriptors means no limit. A request that exactly reaches the allowance still
  // passes.
  if (s.known && s.limits.descriptors != SIZE_MAX && s.fds + fds > left(s.limits.descriptors, reserved_fds)) {
    why = running() + ", all that the server's limit of " + std::to_string(s.limits.descriptors) +
          " open descriptors allows; raise " + s.limits.descriptor_hint + " and restart the server";
    return {};
  }
  if (s.known && s.threads + threads > left(s.limits.threads, reserved_threads)) {
    why = running() + ", all that the server's limit of " + std::to_string(s.limits.threads) +
          " threads allows" +
          (s.limits.thread_hint.empty() ? "" : "; raise " + s.limits.thread_hint + " and restart the server");
    return {};
  }
  // Every refusal has returned by now, so a failed take leaves the counts unchanged.
  share sh;
  sh.fds_ = fds;
  sh.threads_ = threads;
  sh.watcher_ = watcher;
  sh.taken_ = true;
  s.fds += fds;
  s.threads += threads;
  if (watcher)
    ++s.watchers;
  else
    ++s.channels;
  return sh;
}

}  // namespace oq::relay
