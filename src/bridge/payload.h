// SPDX-License-Identifier: MIT
// What the bridge takes from the broker as one host line, or as a channel's name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orbiquill.h"
#include "transport/framing.h"
#include "transport/system.h"

namespace oq::bridge {

// The longest payload sent as a line: with its CR it fills the server's line bound.
inline constexpr std::size_t max_payload_bytes = transport::max_line_bytes - 1;

// Why a (non-empty) payload cannot be a host line, or nothing when it can.
inline std::optional<std::string> payload_fault(std::string_view p) {
  if (p.size() > max_payload_bytes)
    return std::to_string(p.size()) + " bytes, more than the " + std::to_string(max_payload_bytes) +
           " that a line may hold";
  if (p.find_first_of("\r\n") != std::string_view::npos) return std::string("it holds a CR or LF");
  // A line ends at its NUL on the way to a program: what follows would be lost.
  if (p.find('\0') != std::string_view::npos) return std::string("it holds a NUL");
  if (!transport::valid_utf8(p)) return std::string("it is not valid UTF-8");
  return std::nullopt;
}

// Why `name` cannot be a channel that the bridge registers, or nothing when it can:
// the name becomes part of pipe names and the first field of a registration line.
inline std::optional<std::string> channel_name_fault(std::string_view name) {
  if (name.empty()) return std::string("it is empty");
  if (name.size() > OQ_MAX_NAME)
    return std::to_string(name.size()) + " bytes, more than the " + std::to_string(OQ_MAX_NAME) +
           " that a name may hold";
  if (name.find_first_of(transport::path_separators) != std::string_view::npos) {
    std::string why = "it holds ";
    for (std::size_t i = 0; i < transport::path_separators.size(); ++i)
      why += (i ? std::string(" or '") : std::string("'")) + transport::path_separators[i] + "'";
    return why;
  }
  if (name.find_first_of(std::string_view("\r\n\t\0", 4)) != std::string_view::npos)
    return std::string("it holds a CR, LF, TAB or NUL");
  if (!transport::valid_utf8(name)) return std::string("it is not valid UTF-8");
  return std::nullopt;
}

}  // namespace oq::bridge
