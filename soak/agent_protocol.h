// SPDX-License-Identifier: MIT
// What the soak driver and its Windows agent say to each other over the agent's
// standard input and output: one request line, one answer line. Words are separated
// by spaces; bytes travel in hex, so any byte (CR, LF, invalid UTF-8) passes.
//
//   H pipe lines tail refused   host: send lines, then tail; wait until all was taken
//   X pipe requests answers     receiver: send requests, gather replies until the
//                               server hangs up or `answers` lines have come
//   B line...                   register every line at the same moment, a client each
//   Q pipe...                   whether every one of these pipes is there
//   N exe                       how many handles the process named exe holds
//   C pipe bytes                connect, send bytes, answer, and wait to be killed
//
// Answers: "K", "K hex" or "K number" on success, "E text" on failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oq::soak {

inline std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  out += 'x';  // so that no bytes is still a word
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::optional<std::string> from_hex(std::string_view word) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (word.empty() || word[0] != 'x' || word.size() % 2 != 1) return std::nullopt;
  std::string out;
  out.reserve(word.size() / 2);
  for (std::size_t i = 1; i < word.size(); i += 2) {
    int hi = value(word[i]), lo = value(word[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

inline std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    auto sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

}  // namespace oq::soak
