// SPDX-License-Identifier: MIT
// The program's entry, and the build flag that the channel reads.
#pragma once

#include "transport/transport.h"

#ifndef OQ_RELEASE
#define OQ_RELEASE 1
#endif

namespace oq::relay {

// True in the shipped build. A debug build prints "DEBUG MODE" before each run of the
// supervisor, lets a failure of the supervisor end the entry's loop, and prints the
// channel's debug messages.
inline constexpr bool RELEASE = OQ_RELEASE != 0;

// Runs the supervisor for as long as the process lives; never returns.
[[noreturn]] void run_entry(transport::transport& t);

}  // namespace oq::relay
