// SPDX-License-Identifier: MIT
// The supervisor and the registration listener.
#pragma once

#include <string>

#include "relay/oq_td_pipe.h"
#include "transport/pipe_names.h"
#include "transport/transport.h"

namespace oq::relay {

inline constexpr const char* init_pipename = transport::names::registration;

// The registration pipe. Written only by the listener, after a successful creation;
// read by the supervisor once the listener has ended. Never released.
extern transport::pipe_handle& init_pipe;

// The supervisor: runs the listener on a task of its own and restarts it when it ends,
// at most once a second. Returns only when no registration pipe could be created.
int main(transport::transport& t);

// The listener: creates the registration pipe and serves registrations, one client at
// a time, until a failure ends it.
void create_init_pipe(transport::transport& t);

// The channel task that the listener starts for each registered name; `told` hears
// whether it started (see oq_td_pipe).
void run_channel(std::string name, transport::transport& t, const started_callback& told);
inline void create_td_pipe(std::string name, transport::transport& t) { run_channel(std::move(name), t, {}); }

// Starts a channel for a registered name within the process's budget, and gives the
// answer for the registering client: "started", "running", or "refused" TAB reason.
transport::line_fields start_channel(std::string name, transport::transport& t);

}  // namespace oq::relay
