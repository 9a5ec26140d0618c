// SPDX-License-Identifier: MIT
// Small platform services for the programs (the bridge): UTC calendar times, files
// that only their owner may read, and the bytes a file name cannot hold. Kept here so
// that the programs above the transport build for every platform without #ifdefs.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace oq::transport {

// The calendar time of `t` in UTC, and back; -1 for a time that cannot be one.
std::tm utc_calendar(std::time_t t);
std::time_t utc_seconds(std::tm tm);

// The bytes that separate directories in a path, which no channel name may hold.
#ifdef _WIN32
inline constexpr std::string_view path_separators = "/\\";
#else
inline constexpr std::string_view path_separators = "/";
#endif

// What stops `path` being private: nothing when only its owner may read or change it
// (always so on Windows, where a user's files are private by their place);
// otherwise the file's mode ("0644"), or with `missing` set the system's message when
// it cannot be looked at.
struct private_check {
  bool missing = false;
  std::string text;
};
std::optional<private_check> not_private(const std::string& path);

// Writes `content` to `path` so that a reader sees the old file or the new one whole,
// never a part: a private temporary file beside it, then renamed over it; with
// `durable` flushed to disk first, so that it outlives a power loss too. Nothing on
// success, else what failed with the system's message.
std::optional<std::string> write_private_file(const std::string& path, std::string_view content,
                                              bool durable = true);

// Makes the directories of `path` that are missing, private to their owner. Nothing on
// success, else what failed.
std::optional<std::string> make_private_dirs(const std::string& path);

}  // namespace oq::transport

namespace oq::transport {

// Where a program keeps its state between runs: $XDG_STATE_HOME, else
// $HOME/.local/state; on Windows %LOCALAPPDATA%. Empty when none of them is set.
std::string state_directory();

}  // namespace oq::transport
