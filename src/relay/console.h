// Console lines: one event a line on standard output, "YYYY-MM-DD HH:MM:SS.ffffff message".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "transport/transport.h"

namespace oq::relay {

// The local time as "YYYY-MM-DD HH:MM:SS.ffffff"; without the fraction when the
// microseconds are zero.
std::string timestamp(std::chrono::system_clock::time_point t);

// A name as it may stand on the console: control characters (C0, DEL, C1) escaped as
// \r, \n, \t or \xHH / \u00HH, so that a name can neither break a line nor forge one.
std::string printable(std::string_view name);

// Writes "<time stamp> <message>" as one line.
void print_event(std::string_view message);
// Writes the line as it is, without a time stamp.
void print_bare(std::string_view line);
// Writes "<time stamp> error: <what>" to standard error.
void report_error(std::string_view what);

// Where console lines go; tests replace it. Each call gets one whole line, LF included.
using console_sink = std::function<void(transport::console_stream, std::string_view)>;
void set_console_sink(console_sink sink);

}  // namespace oq::relay
