// SPDX-License-Identifier: MIT
#include <chrono>
#include <thread>

#include "relay/console.h"
#include "relay/entry.h"
#include "relay/supervisor.h"

namespace oq::relay {

void run_entry(transport::transport& t) {
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    if constexpr (RELEASE) {
      try {
        main(t);
      } catch (const std::exception& e) {
        report_error(std::string("supervisor: ") + e.what());
      }
    } else {
      print_bare("DEBUG MODE");
      try {
        main(t);
      } catch (const std::exception& e) {
        // The supervisor is not run again; channels that run go on, so the process stays.
        report_error(std::string("supervisor stopped: ") + e.what());
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
      }
    }
    // After "Failed to initialize": try again, but at most once a second.
    std::this_thread::sleep_until(started + std::chrono::seconds(1));
  }
}

}  // namespace oq::relay

int main() { oq::relay::run_entry(oq::transport::platform_transport()); }
