// SPDX-License-Identifier: MIT
// What a long-running program needs of its platform: waiting for the user to stop it
// (SIGINT or SIGTERM, or on Windows the console's Ctrl+C, Ctrl+Break and close
// events), and the text of a system error.
#pragma once

#include <string>

namespace oq::transport {

// Call before any thread starts: from then on a stop request no longer ends the
// process but is kept for wait_for_stop_request.
void catch_stop_requests();

// Blocks until a stop request has come.
void wait_for_stop_request();

// The system's message for an errno value; on Windows also for a socket error
// (WSAGetLastError), which libraries put in errno there.
std::string errno_text(int err);

}  // namespace oq::transport
