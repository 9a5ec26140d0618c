// SPDX-License-Identifier: MIT
// The lines that the watch pipe sends (docs/protocol.md, "The watch pipe"), read into
// events. Header-only and free of I/O, so that a fuzz target can drive it alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orbiquill.h"
#include "transport/framing.h"

namespace oq::lib {

struct watch_line {
  bool ready = false;   // the `ready` after a request's states: no event
  bool server = false;  // `server` (after `times`): when the server started, in `at`; no event
  int kind = 0;         // OQ_EVENT_* when neither
  long long at = -1;    // after `times`: when the server took a start or data, in µs since the epoch
  unsigned long long missed = 0;
  std::string_view name, line;  // views into the text given to parse_watch_line
};

// A count or a time: decimal digits, at least one, that fit.
inline bool parse_decimal(std::string_view text, unsigned long long limit, unsigned long long& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<unsigned long long>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// One line from the server, without its CR LF; `timed` once the watcher has asked for
// times. Nothing, and *why set, for a line that is none of the watch pipe's.
inline std::optional<watch_line> parse_watch_line(std::string_view text, std::string* why = nullptr,
                                                  bool timed = false) {
  auto refuse = [&](const char* reason) -> std::optional<watch_line> {
    if (why) *why = reason;
    return std::nullopt;
  };
  constexpr auto max_time = static_cast<unsigned long long>(~0ULL >> 1);
  if (!transport::valid_utf8(text)) return refuse("the line is not valid UTF-8");
  watch_line w;
  if (text == "ready") {
    w.ready = true;
    return w;
  }
  if (timed && text.substr(0, 7) == "server\t") {
    unsigned long long at = 0;
    if (!parse_decimal(text.substr(7), max_time, at)) return refuse("the server's start is not a decimal time");
    w.server = true;
    w.at = static_cast<long long>(at);
    return w;
  }
  const auto tab = text.find('\t');
  const std::string_view kind = text.substr(0, tab);
  if (kind == "start")
    w.kind = OQ_EVENT_START;
  else if (kind == "data")
    w.kind = OQ_EVENT_DATA;
  else if (kind == "end")
    w.kind = OQ_EVENT_END;
  else
    return refuse("the line is neither start, data, end nor ready");
  if (tab == std::string_view::npos) return refuse("the event has no channel name");
  std::string_view rest = text.substr(tab + 1);
  const auto name_end = rest.find('\t');
  if (name_end == std::string_view::npos) return refuse("the event has no count of missed changes");
  w.name = rest.substr(0, name_end);
  rest.remove_prefix(name_end + 1);
  const auto missed_end = rest.find('\t');
  const std::string_view missed = rest.substr(0, missed_end);
  if (missed.empty()) return refuse("the count of missed changes is empty");
  for (char c : missed) {
    if (c < '0' || c > '9') return refuse("the count of missed changes is not a decimal number");
    const auto digit = static_cast<unsigned long long>(c - '0');
    if (w.missed > (~0ULL - digit) / 10) return refuse("the count of missed changes is too large");
    w.missed = w.missed * 10 + digit;
  }
  if (timed && w.kind != OQ_EVENT_END) {
    if (missed_end == std::string_view::npos) return refuse("a start or data event has no time");
    rest.remove_prefix(missed_end + 1);
    const auto time_end = rest.find('\t');
    unsigned long long at = 0;
    if (!parse_decimal(rest.substr(0, time_end), max_time, at)) return refuse("the time is not a decimal number");
    w.at = static_cast<long long>(at);
    if (w.kind == OQ_EVENT_DATA) {
      if (time_end == std::string_view::npos) return refuse("a data event has no line");
      w.line = rest.substr(time_end + 1);
    } else if (time_end != std::string_view::npos) {
      return refuse("a start event carries more fields than four");
    }
    return w;
  }
  if (w.kind == OQ_EVENT_DATA) {
    if (missed_end == std::string_view::npos) return refuse("a data event has no line");
    w.line = rest.substr(missed_end + 1);  // the host's line, TABs and all
  } else if (missed_end != std::string_view::npos) {
    return refuse("a start or end event carries more fields than three");
  }
  return w;
}

}  // namespace oq::lib
