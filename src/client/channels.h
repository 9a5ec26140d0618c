// SPDX-License-Identifier: MIT
// The channels of a running server, worked out from the names of the pipes that
// exist, and written for people or for scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oq::client {

struct channel {
  std::string name;  // as registered
  bool host = false;
  bool receiver = false;
  bool operator==(const channel&) const = default;
};

struct listing {
  bool server = false;            // the registration pipe exists
  std::vector<channel> channels;  // sorted by name, byte by byte
  bool operator==(const listing&) const = default;
};

// Pipe names as the platform lists them; names that are not the server's are ignored.
listing read_listing(const std::vector<std::string>& pipes);

// One line per channel: the name with control characters escaped as on the server's
// console, a TAB, then "host receiver", "host" or "receiver".
std::string listing_text(const listing& l);

// {"server":true,"channels":[{"name":"ACC1","host":true,"receiver":true}]} and a
// final LF.
std::string listing_json(const listing& l);

// A JSON string literal. Bytes that are not UTF-8 become U+FFFD, so the output always
// parses.
std::string json_string(std::string_view text);

// Control characters (C0, DEL, C1) as \r, \n, \t, \xHH or \u00HH.
std::string escape_controls(std::string_view text);

}  // namespace oq::client
