// SPDX-License-Identifier: MIT
// Whether a message from the broker may become a local channel's line: a pure
// function of the message, the keys and what this follower last took of its topic.
// No state, no locks, no console: the caller says the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/common.h"
#include "bridge/signing.h"

namespace oq::bridge {

// User properties of a published line (MQTT v5): the line stays the payload.
inline constexpr const char* seq_property = "oq-seq";
inline constexpr const char* time_property = "oq-time";
inline constexpr const char* sig_property = "oq-sig";
// Set on an encrypted line, so that a follower without --encrypt says what it got
// instead of dropping bytes that are no text.
inline constexpr const char* enc_property = "oq-enc";
inline constexpr const char* enc_scheme = "aes-256-gcm-1";

// A message's sequence number and its master's send time (µs since 1970, UTC).
struct stamp {
  std::uint64_t seq = 0;
  std::int64_t time_us = 0;
  bool operator==(const stamp&) const = default;
};

// The keys of --key-file (none: nothing is checked) and, with --encrypt, the keys
// that decrypt, in the same order.
struct admission_keys {
  const std::vector<key>& keys;
  const std::vector<key>& encryption_keys;
  bool encrypt = false;
};

struct verdict {
  enum kind_t { relay, dropped, refused } kind = relay;
  std::string why;                  // dropped or refused: the reason, to follow "a message from the broker: "
  std::string line;                 // relay: the line for the local channel
  std::optional<stamp> stamped;     // the message's stamp, when it carries a well-formed one
  bool checked = false;             // relay: signed and checked (with keys)
  bool signed_unchecked = false;    // relay: it came signed, but there is no key to check it with
  bool relayed() const { return kind == relay; }
  // "dropped a message from the broker: ..." or "refused a message from the broker: ...".
  std::string text() const;
};

// The verdict on `payload` (not empty) on `topic` with `props`, given the stamp of
// the last line this follower took of the topic, if any.
verdict admit(std::string_view topic, const user_properties& props, std::string_view payload,
              const admission_keys& keys, const std::optional<stamp>& last);

// Whether `props` has a property of that name.
bool has_property(const user_properties& props, std::string_view name);

}  // namespace oq::bridge
