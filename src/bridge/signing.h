// SPDX-License-Identifier: MIT
// Signed signals: a secret shared by the master's bridge and its followers' bridges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oq::bridge {

using key = std::vector<unsigned char>;

// The shortest key taken: what `openssl rand -hex 32` makes.
inline constexpr std::size_t least_key_bytes = 32;

// The keys of a key file, one in hex per line (empty lines skipped): the first signs,
// all verify. Throws usage_error when the file cannot be read, can be read by others,
// or holds no good key.
std::vector<key> read_keys(const std::string& path);

// HMAC-SHA256 in hex of what one message says: its topic, sequence number, send time
// and line. The fields are joined by NUL, which none but the line can hold.
std::string signature(const key& k, std::string_view topic, std::uint64_t seq, std::int64_t time_us,
                      std::string_view line);

// Whether `sig` is the signature by one of `keys`; compared in constant time.
bool signed_by(const std::vector<key>& keys, std::string_view sig, std::string_view topic, std::uint64_t seq,
               std::int64_t time_us, std::string_view line);

}  // namespace oq::bridge
