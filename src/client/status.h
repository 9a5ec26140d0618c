// SPDX-License-Identifier: MIT
// orbiquill-client status: a live view of the channels on the watch pipe, or one
// snapshot of them.
#pragma once

#include <string>
#include <vector>

namespace oq::client {

// Whether the command of this command line (argv[0] first) is `status`; options that
// take a value may come before it.
bool is_status_command(const std::vector<std::string>& argv);

// Runs the command and ends the program with its exit status.
[[noreturn]] void status_main(const std::vector<std::string>& argv);

}  // namespace oq::client
