// SPDX-License-Identifier: MIT
#include "bridge/admission.h"

#include <cstdlib>

#include "bridge/payload.h"
#include "transport/console.h"

namespace oq::bridge {

std::string verdict::text() const {
  return std::string(kind == dropped ? "dropped" : "refused") + " a message from the broker: " + why;
}

bool has_property(const user_properties& props, std::string_view name) {
  for (const auto& [k, v] : props)
    if (k == name) return true;
  return false;
}

verdict admit(std::string_view topic, const user_properties& props, std::string_view payload,
              const admission_keys& k, const std::optional<stamp>& last) {
  verdict v;
  std::optional<std::string> seq_text, time_text, sig, enc;
  // If a property name comes twice, the later value wins.
  for (const auto& [name, value] : props) {
    if (name == seq_property) seq_text = value;
    else if (name == time_property) time_text = value;
    else if (name == sig_property) sig = value;
    else if (name == enc_property) enc = value;
  }
  // An encrypted payload is bytes: its line is checked once decrypted, or it is refused
  // as encrypted by a bridge without --encrypt.
  const bool sealed = k.encrypt || enc;
  // This test comes before any look at the keys, so a faulty plain payload is dropped even when it
  // is signed.
  if (!sealed)
    if (auto why = payload_fault(payload)) {
      v.kind = verdict::dropped;
      v.why = *why;
      return v;
    }
  std::uint64_t seq = 0;
  std::int64_t time_us = 0;
  // Read back exactly as written: no sign, no leading zero, no spaces.
  if (seq_text) seq = std::strtoull(seq_text->c_str(), nullptr, 10);
  if (time_text) time_us = std::strtoll(time_text->c_str(), nullptr, 10);
  // Printing the numbers again catches what the parser lets through: "007" gives 7 and prints as
  // "7", "-1" wraps to a huge sequence number, and an overflow is clamped to the limit. None of
  // these match their text, so there is no stamp. A verdict refused further down still carries a
  // good one.
  if (seq_text && time_text && std::to_string(seq) == *seq_text && std::to_string(time_us) == *time_text)
    v.stamped = stamp{seq, time_us};
  if (enc && !k.encrypt) {
    v.kind = verdict::refused;
    v.why = "it is encrypted (give --encrypt and the key file)";
    return v;
  }
  // Leaves before the sequence is compared, so without keys `last` plays no part.
  if (k.keys.empty()) {
    // No key to check with: the line is relayed as any payload is.
    v.signed_unchecked = sig.has_value();
    v.line = std::string(payload);
    return v;
  }
  std::string why;
  // An empty `why` means that nothing has failed yet. The signature comes before the sequence, so
  // the number compared is one that a key has signed. An equal number passes: after 7, another 7
  // is taken and 6 is refused.
  if (!sig || !v.stamped)
    why = "it is not signed";
  else if (!signed_by(k.keys, *sig, topic, seq, time_us, payload))
    why = "its signature does not check (forged, or altered on the way)";
  else if (last && seq < last->seq)
    why = "it is older than the last line taken (sequence " + std::to_string(seq) + " after " +
          std::to_string(last->seq) + "): replayed";
  std::optional<std::string> line;
  // The signature covered the payload as it came, so only a signed one is decrypted. The decrypted
  // line then faces the text check skipped above.
  if (why.empty() && k.encrypt) {
    if (!enc)
      why = "it is not encrypted";
    else if (*enc != enc_scheme)
      why = "it is encrypted in a way this bridge does not know (" + transport::printable(*enc) + ")";
    else if (!(line = decrypt(k.encryption_keys, topic, seq, time_us, payload)))
      why = "it does not decrypt with the key file (altered, or encrypted with another key)";
    else if (auto fault = payload_fault(*line))
      why = "it decrypts to no line: " + *fault;
    else if (line->empty())
      why = "it decrypts to no line: it is empty";
  }
  if (!why.empty()) {
    v.kind = verdict::refused;
    v.why = why;
    return v;
  }
  v.checked = true;
  // `line` is set only by decryption; otherwise the payload is copied, as the view does not own
  // its bytes.
  v.line = line ? std::move(*line) : std::string(payload);
  return v;
}

}  // namespace oq::bridge
