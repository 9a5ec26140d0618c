// SPDX-License-Identifier: MIT
// What a bridge with --key-file keeps between runs, so that a replay is refused after
// a restart too: for a follower, the stamp of the last line it took of each topic; for
// a master, a sequence number above any it has published. One private file, replaced
// whole at each change (never half written), bounded in size.
//
// The file (LF-ended lines, TAB between fields):
//   orbiquill-bridge-state 1
//   published  SEQ                     a master: the next run numbers from above SEQ
//   taken      SEQ  TIME  TOPIC        a follower: the last line it took of TOPIC
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/admission.h"
#include "bridge/options.h"

namespace oq::bridge {

struct bridge_state {
  std::uint64_t published = 0;
  std::map<std::string, stamp> taken;  // by topic
  bool operator==(const bridge_state&) const = default;
};

// The longest file read; a longer one is taken as damaged.
inline constexpr std::size_t max_state_bytes = 1 << 20;

std::string encode_state(const bridge_state& s);
// The state of a file's text, or why it is none.
std::optional<bridge_state> decode_state(std::string_view text, std::string& why);

// The default place of the state file: the user's state directory, a file named for
// what this bridge does (broker, prefix, client id, channels), so that two bridges of
// one user keep two files. Empty when there is no state directory.
std::string default_state_path(const options& o);

// The state file of a running bridge. Its lock guards the state and the writes; it is
// taken last (under outbound's values_m_ or inbound's status_m_), nothing under it.
class state_store {
 public:
  // Without a path (no --key-file), nothing is kept.
  explicit state_store(std::string path) : path_(std::move(path)) {}
  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Reads the file; says on the console what it found (what a lost file means, to a
  // `follower`). At the start, before any thread.
  void load(std::size_t most_topics, bool follower = true);
  const bridge_state& loaded() const { return state_; }

  // A master's sequence numbers: the next one above all it has published, now or in an
  // earlier run, and at least `floor`. Written ahead by a block, so that the file is
  // written once every `block` numbers, not at every line.
  std::uint64_t next_seq(std::uint64_t floor);
  // A follower took the line of `topic` with stamp `s`.
  void took(const std::string& topic, const stamp& s);

 private:
  void save();  // under m_
  static constexpr std::uint64_t block = 1024;
  std::string path_;
  std::mutex m_;
  bridge_state state_;
  std::uint64_t last_seq_ = 0;
  std::size_t most_topics_ = 0;
  fault trouble_;
};

}  // namespace oq::bridge
