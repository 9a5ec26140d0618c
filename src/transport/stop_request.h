// SPDX-License-Identifier: MIT
// Waiting for the user to stop a program: SIGINT or SIGTERM, or on Windows the
// console's Ctrl+C, Ctrl+Break and close events.
#pragma once

namespace oq::transport {

// Call before any thread starts: from then on a stop request no longer ends the
// process but is kept for wait_for_stop_request.
void catch_stop_requests();

// Blocks until a stop request has come.
void wait_for_stop_request();

}  // namespace oq::transport
