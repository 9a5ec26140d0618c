// SPDX-License-Identifier: MIT
// The server's console: the console lines of the transport, and names escaped for them.
#pragma once

#include "transport/console.h"
#include "transport/framing.h"

namespace oq::relay {

using transport::print_bare;
using transport::print_event;
using transport::printable;
using transport::report_error;
using transport::set_console_sink;
using transport::timestamp;

}  // namespace oq::relay
