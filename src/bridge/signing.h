// SPDX-License-Identifier: MIT
// Signed signals: a secret shared by the master's bridge and its followers' bridges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oq::bridge {

using key = std::vector<unsigned char>;

// The shortest key taken: what `openssl rand -hex 32` makes.
inline constexpr std::size_t least_key_bytes = 32;

// HMAC-SHA256 in hex of what one message says: its topic, sequence number, send time
// and line. The fields are joined by NUL, which none but the line can hold.
std::string signature(const key& k, std::string_view topic, std::uint64_t seq, std::int64_t time_us,
                      std::string_view line);

// Whether `sig` is the signature by one of `keys`; compared in constant time.
bool signed_by(const std::vector<key>& keys, std::string_view sig, std::string_view topic, std::uint64_t seq,
               std::int64_t time_us, std::string_view line);

// Encrypted signals (AES-256-GCM). The key that encrypts is not a key of the file but
// HMAC-SHA256(key, "orbiquill-encrypt-1"), so that no key serves both HMAC and AES.
key encryption_key(const key& k);

// The bytes of a 96-bit nonce and of a GCM tag, before and after the ciphertext.
inline constexpr std::size_t nonce_bytes = 12, tag_bytes = 16;

// nonce || ciphertext || tag of `line` under the encryption key `ek`, with a fresh random
// nonce; the topic, sequence number and send time are authenticated with it, so that
// the message cannot be moved to another topic or renumbered. Nothing when the system
// gives no random numbers.
std::optional<std::string> encrypt(const key& ek, std::string_view topic, std::uint64_t seq, std::int64_t time_us,
                                   std::string_view line);

// The line of an encrypted payload, tried with each encryption key; nothing when none
// authenticates it (altered, moved, renumbered, or another key).
std::optional<std::string> decrypt(const std::vector<key>& eks, std::string_view topic, std::uint64_t seq,
                                   std::int64_t time_us, std::string_view payload);

}  // namespace oq::bridge
