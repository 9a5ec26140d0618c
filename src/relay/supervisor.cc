// SPDX-License-Identifier: MIT
#include "relay/supervisor.h"

#include <chrono>
#include <thread>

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

void create_init_pipe(transport::transport& t) {
  try {
    bool inherited = static_cast<bool>(init_pipe);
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
    for (;;) {
      t.connectpipe(pipe);
      auto line = t.readpipe(pipe);
      if (!line) {
        t.disconnectpipe(pipe);
        continue;
      }
      std::string name = line->front();
      print_event("Start relay for " + printable(name));
      std::thread(create_td_pipe, std::move(name), std::ref(t)).detach();
      t.disconnectpipe(pipe);
    }
  } catch (const std::exception& e) {
    report_error(std::string("registration listener stopped: ") + e.what());
  }
}

void create_td_pipe(std::string name, transport::transport& t) {
  try {
    oq_td_pipe channel(std::move(name), t);
  } catch (const std::exception& e) {
    report_error(std::string("relay channel stopped: ") + e.what());
  }
}

}  // namespace oq::relay
