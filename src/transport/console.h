// SPDX-License-Identifier: MIT
// Console lines: one event a line on standard output, "YYYY-MM-DD HH:MM:SS.ffffff message".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "transport/framing.h"
#include "transport/transport.h"

namespace oq::transport {

// The local time as "YYYY-MM-DD HH:MM:SS.ffffff"; without the fraction when the
// microseconds are zero.
std::string timestamp(std::chrono::system_clock::time_point t);

// Writes "<time stamp> <message>" as one line.
void print_event(std::string_view message);
// Writes the line as it is, without a time stamp.
void print_bare(std::string_view line);
// Writes "<time stamp> error: <what>" to standard error.
void report_error(std::string_view what);

// A console that takes no lines for a while holds up nobody: its lines wait for it in
// a thread of their own. Waits (up to 2 s) until those printed so far are written; at
// exit, and before a program ends with std::_Exit.
void flush_console();

// Where console lines go; tests replace it. Each call gets one whole line, LF included.
using console_sink = std::function<void(console_stream, std::string_view)>;
void set_console_sink(console_sink sink);

}  // namespace oq::transport
