// SPDX-License-Identifier: MIT
#include "relay/supervisor.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "relay/budget.h"
#include "relay/console.h"
#include "relay/oq_td_pipe.h"
#include "relay/watchers.h"

namespace oq::relay {

// Never destroyed: a listener thread may still use it while the process exits.
transport::pipe_handle& init_pipe = *new transport::pipe_handle;

int main(transport::transport& t) {
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    std::thread listener(create_init_pipe, std::ref(t));
    listener.join();
    if (!init_pipe) {
      print_event("Failed to initialize. Had the server already started?");
      return 1;
    }
    print_event("Server stopped. Restarting...");
    // A listener that fails at once must not turn this loop into a busy one.
    std::this_thread::sleep_until(started + std::chrono::seconds(1));
  }
}

namespace {

// Waits, quietly after saying it once, until the platform can make pipes (on POSIX:
// until the pipe directory exists).
void wait_until_pipes_can_be_made(transport::transport& t) {
  auto why = t.unavailable();
  if (!why) return;
  report_error(*why);
  do std::this_thread::sleep_for(std::chrono::seconds(1));
  while (t.unavailable());
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string&&.
void refuse(const std::string& name, const std::string& why) {
  std::string line = "[";
  line += printable(name);
  line += "] relay refused: ";
  line += why;
  report_error(line);
}

}  // namespace

void create_init_pipe(transport::transport& t) {
  try {
    bool inherited = static_cast<bool>(init_pipe);
    if (!inherited) wait_until_pipes_can_be_made(t);
    try {
      init_pipe = t.createpipe(init_pipename);
      inherited = false;
    } catch (const std::exception& e) {
      report_error(e.what());
    }
    if (!init_pipe) return;
    transport::pipe& pipe = *init_pipe;
    if (inherited) {
      // An earlier listener may have left a client attached; end that connection so
      // the pipe listens again. Nothing may be attached, which is fine too.
      try {
        t.disconnectpipe(pipe);
      } catch (const std::exception&) {
      }
    }
    print_event("OrbiquillRelayServer started.");
    // Only a server that holds the registration pipe serves watchers.
    start_watch_listener(t);
    bool short_of = false;
    auto pause = std::chrono::milliseconds(50);
    for (;;) {
      try {
        t.connectpipe(pipe);
      } catch (const transport::pipe_error& e) {
        if (!transport::transient_error(e.code())) throw;
        // Short of descriptors or memory: said once, waited out without spinning.
        if (!short_of) report_error(std::string("registration listener: ") + e.what() + "; registrations wait");
        short_of = true;
        std::this_thread::sleep_for(pause);
        pause = std::min(2 * pause, std::chrono::milliseconds(1000));
        continue;
      }
      if (short_of) report_error("registration listener serves again");
      short_of = false;
      pause = std::chrono::milliseconds(50);
      auto line = t.readpipe(pipe);
      if (!line) {
        t.disconnectpipe(pipe);
        continue;
      }
      std::string name = line->front();
      print_event("Start relay for " + printable(name));
      // A client that reads replies learns how it went; one that does not is not harmed.
      t.writepipe(pipe, start_channel(std::move(name), t));
      t.disconnectpipe(pipe);
    }
  } catch (const std::exception& e) {
    report_error(std::string("registration listener stopped: ") + e.what());
  }
}

void run_channel(std::string name, transport::transport& t, const started_callback& told) {
  bool said = false;
  try {
    oq_td_pipe channel(std::move(name), t, [&](const start_outcome& o) {
      said = true;
      if (told) told(o);
    });
  } catch (const std::exception& e) {
    report_error(std::string("relay channel stopped: ") + e.what());
    if (!said && told) told(start_outcome{start_outcome::kind::refused, printable(e.what())});
  }
}

transport::line_fields start_channel(std::string name, transport::transport& t) {
  std::string why;
  budget::share share = budget::take_channel(why);
  if (!share) {
    // A name that runs needs nothing more.
    if (oq_td_pipe::is_running(transport::names::host_key(name)) &&
        oq_td_pipe::is_running(transport::names::receiver_key(name)))
      return {"running"};
    refuse(name, why);
    return {"refused", why};
  }
  auto outcome = std::make_shared<std::promise<start_outcome>>();
  auto answer = outcome->get_future();
  try {
    std::thread([name, &t, outcome, share = std::move(share)]() mutable {
      run_channel(std::move(name), t, [&](const start_outcome& o) { outcome->set_value(o); });
    }).detach();
  } catch (const std::system_error& e) {
    why = std::string("cannot start the channel's thread: ") + e.what();
    refuse(name, why);
    return {"refused", why};
  }
  // Short: the channel makes its pipes and starts its receiver's thread, and says so.
  const start_outcome o = answer.get();
  switch (o.k) {
    case start_outcome::kind::started: return {"started"};
    case start_outcome::kind::running: return {"running"};
    default: return {"refused", o.reason};
  }
}

}  // namespace oq::relay
