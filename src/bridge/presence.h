// SPDX-License-Identifier: MIT
// Presence messages of a publishing bridge and the status line of a subscribing one:
// what they say, as text, and what a follower makes of them. No state, no locks.
//
// Presence, retained on PREFIX$presence/ID (TAB between fields):
//   online|offline  TIME  CLIENT-ID  all|named  [NAME...]  [heartbeat/SECONDS]
// TIME is UTC to the millisecond, "2026-12-16T18:20:03.114Z"; the broker's will has
// none ("offline", empty TIME): the master vanished without a clean stop. An online
// master publishes its presence again every SECONDS (a new sequence number each time);
// the field holds a '/', so that a follower that does not know it takes it for a name
// that no channel can have.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace oq::bridge {

// The topic level under the prefix that holds presence messages: two levels deep, so
// that no channel's topic (one level, no '/') can be one.
inline constexpr const char* presence_level = "$presence/";

// UTC, to the millisecond: "2026-12-16T18:20:03.114Z".
std::string utc_text(std::int64_t us);
// The microseconds of such a text; nothing for any other text.
std::optional<std::int64_t> parse_utc(std::string_view text);

struct presence {
  bool online = false;
  std::int64_t since_us = 0;
  std::string client;
  bool all = false;
  bool vanished = false;  // the broker's will: no clean stop
  std::set<std::string> names;
  int heartbeat_s = 0;  // an online master's heartbeat; 0: it sends none
  // Set by the follower: no new presence came within two heartbeats and the slack, and
  // the master counts as offline since it was last heard (`heard_us`, this clock).
  bool silent = false;
  std::int64_t heard_us = 0;
};

inline constexpr const char* heartbeat_field = "heartbeat/";
inline constexpr int longest_heartbeat_s = 65535;

// How long a follower with keepalive `keepalive_s` waits for a new presence of a master
// with heartbeat `heartbeat_s` before it calls it silent: two heartbeats and a slack of
// 2 s, and at least one heartbeat, two keepalives and 3 s, so that its own link, cut
// without a word, is found down first (within two keepalives of the cut, which came at
// most a heartbeat after the last presence) and is not taken for the master's silence.
inline std::chrono::seconds silence_after(int heartbeat_s, int keepalive_s) {
  return std::chrono::seconds(std::max(2 * heartbeat_s + 2, heartbeat_s + 2 * keepalive_s + 3));
}

// The payload of a presence message; `since_us` 0 for the will, which carries no time.
std::string encode_presence(bool online, std::int64_t since_us, const std::string& client, bool all,
                            const std::vector<std::string>& names, int heartbeat_s = 0);
// What a presence payload says, or nothing when it is none. A will has no time: it is
// the broker's news of `now_us`.
std::optional<presence> decode_presence(std::string_view payload, std::int64_t now_us);

// What the presences (by topic) say of the master of channel `name`: "online",
// "offline" or "unknown", since when, and the presence that says it. An online master
// wins over an offline one; the latest of each wins. A silent master is offline since
// it was last heard.
struct master_state {
  std::string state = "unknown";
  std::int64_t since_us = 0;
  std::string client;
  bool vanished = false;
  bool silent = false;
};
master_state master_of(const std::map<std::string, presence>& presences, const std::string& name);

// One subscribed channel on the status line.
struct channel_status {
  std::string name;
  master_state master;
  std::int64_t stamp_us = 0;  // the master's time of the last line taken; 0: none
};

// The status channel's line (TAB between fields):
//   broker  up|down  TIME  [NAME  online|offline|unknown  TIME|-  TIME|-  signed|unchecked]...
//   [written  TIME  SECONDS]
// with the channels sorted by name; "signed": the master's presence and lines were
// checked with the key file, "unchecked": there is none. The last three say when the
// line was written and every how many seconds it is written again, changed or not
// (none when `every_s` is 0): a line older than two of those is a bridge that is gone.
// A bridge that stopped cleanly leaves the line "bridge  stopped  TIME".
std::string status_line(bool broker_up, std::int64_t broker_since_us, std::vector<channel_status> channels,
                        bool checked, std::int64_t written_us = 0, int every_s = 0);
std::string stopped_line(std::int64_t us);

}  // namespace oq::bridge
