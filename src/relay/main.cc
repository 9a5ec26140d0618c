// SPDX-License-Identifier: MIT
#include <chrono>
#include <string>
#include <thread>

#include "relay/budget.h"
#include "relay/console.h"
#include "relay/entry.h"
#include "relay/supervisor.h"

namespace oq::relay {

// Control never leaves this function: each return or std::exception from the supervisor leads to
// another run or, in a debug build after an exception, to an endless sleep.
void run_entry(transport::transport& t) {
  // Must come before the supervisor runs, since nothing is bounded until the limits are known.
  budget::set_limits(t);
  for (;;) {
    // Taken before the run so that the pause counts from its start: a run that fails after 0.2 s
    // is followed by a wait of 0.8 s, one that lasted an hour by none.
    const auto started = std::chrono::steady_clock::now();
    if constexpr (RELEASE) {
      try {
        // Inside this namespace the call finds the supervisor, not the program's entry. Its return
        // value is dropped, as a return of 1 simply leads to the next try.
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

namespace {

constexpr const char* usage =
    "Usage: orbiquill-relay [--help | --version]\n"
    "Relays trading signals between hosts and receivers through named pipes (FIFOs in\n"
    "$HOME/.wine/dosdevices/pipe outside Windows). Without arguments it runs in the\n"
    "foreground until it is stopped, one time-stamped line per event on standard output.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Start it with scripts/run, or as a unit: systemctl --user start orbiquill-relay.\n"
    "Its bounds (open descriptors, threads, watchers) and how to raise them: man orbiquill-relay.\n";

}  // namespace

int main(int argc, char** argv) {
  using oq::transport::console_stream;
  using oq::transport::write_console;
  // Arguments are settled before the transport is touched, so help and version work while a server
  // runs.
  if (argc > 1) {
    const std::string a = argv[1];
    if (argc == 2 && (a == "--help" || a == "-h")) {
      write_console(console_stream::out, usage);
      return 0;
    }
    if (argc == 2 && a == "--version") {
      write_console(console_stream::out, std::string("orbiquill-relay ") + OQ_VERSION_TEXT + "\n");
      return 0;
    }
    // After a known option, the first argument too many is the one to name.
    const bool known = a == "--help" || a == "-h" || a == "--version";
    // A known option gets here only with argc above 2, so argv[2] exists: "--help x" names x,
    // while "x y" names x as the first.
    const std::string shown = oq::transport::printable(known ? argv[2] : a);
    write_console(console_stream::err, "orbiquill-relay: unexpected argument '" + shown +
                                           "': the server takes no arguments but --help or --version\n"
                                           "Try 'orbiquill-relay --help'.\n");
    return 2;
  }
  oq::relay::run_entry(oq::transport::platform_transport());
}
