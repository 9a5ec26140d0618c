// SPDX-License-Identifier: MIT
#include "transport/process.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace oq::transport {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Blocked in every thread (threads inherit the mask), taken by sigwait alone.
void catch_stop_requests() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_request() {
  sigset_t set = stop_signals();
  int sig;
  while (sigwait(&set, &sig) != 0) {
  }
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace oq::transport
