// SPDX-License-Identifier: MIT
#include "bridge/presence.h"

#include <algorithm>
#include <cstdio>

#include "transport/system.h"

namespace oq::bridge {

// Turns presence messages into text and back, and builds the status line from the result.
// encode_presence and decode_presence are the two ends of one tab-separated format: four fixed
// fields, then channel names and perhaps a heartbeat. master_of reduces the decoded presences to
// one state for one channel, and status_line prints such states. They share the time text of
// utc_text, which drops the microseconds below a millisecond.
std::string utc_text(std::int64_t us) {
  const std::tm tm = transport::utc_calendar(static_cast<std::time_t>(us / 1000000));
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  // The whole part is cut to milliseconds first, then to those within the second: 1234567 us gives
  // 1234, then 234, so the text ends in "01.234Z".
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(us / 1000 % 1000));
  return out;
}

std::optional<std::int64_t> parse_utc(std::string_view text) {
  const std::string s(text);
  std::tm tm{};
  int ms = 0, used = 0;
  if (s.empty() || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &used) != 7)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0: a scanned 2026 and 12 become 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t t = transport::utc_seconds(tm);
  return static_cast<std::int64_t>(t) * 1000000 + ms * 1000;
}

std::string encode_presence(bool online, std::int64_t since_us, const std::string& client, bool all,
                            const std::vector<std::string>& names, int heartbeat_s) {
  std::string p = online ? "online\t" : "offline\t";
  // Without a time the field stays empty but its TABs remain, so the client id is still the third
  // field.
  if (since_us) p += utc_text(since_us);
  p += "\t" + client;
  if (all) {
    p += "\tall";
  } else {
    p += "\tnamed";
    for (const auto& n : names) p += "\t" + n;
  }
  if (online && heartbeat_s > 0) p += std::string("\t") + heartbeat_field + std::to_string(heartbeat_s);
  return p;
}

namespace {
// The seconds of "heartbeat/SECONDS", written as encode_presence writes them; 0 for
// anything else.
int heartbeat_of(std::string_view field) {
  const std::string_view head = heartbeat_field;
  if (field.substr(0, head.size()) != head) return 0;
  const std::string digits(field.substr(head.size()));
  // At most five digits keep std::stoi in range: "99999" still gets through here, and the bound
  // below turns it into 0.
  if (digits.empty() || digits.size() > 5 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const int s = std::stoi(digits);
  return s <= longest_heartbeat_s ? s : 0;
}
}  // namespace

std::optional<presence> decode_presence(std::string_view payload, std::int64_t now_us) {
  std::vector<std::string> f;
  // Empty fields are kept: "offline", TAB, TAB, "id" gives an empty f[1], and the client stays in
  // f[2].
  for (std::size_t at = 0;;) {
    auto tab = payload.find('\t', at);
    f.emplace_back(payload.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (f.size() < 4 || (f[0] != "online" && f[0] != "offline") || (f[3] != "all" && f[3] != "named"))
    return std::nullopt;
  presence p;
  p.online = f[0] == "online";
  p.client = f[2];
  p.all = f[3] == "all";
  for (auto it = f.begin() + 4; it != f.end(); ++it) {
    // A name holds no '/': this field is never one.
    if (it->rfind(heartbeat_field, 0) == 0) {
      if (p.online) p.heartbeat_s = heartbeat_of(*it);
      continue;
    }
    p.names.insert(*it);
  }
  if (auto t = parse_utc(f[1])) {
    p.since_us = *t;
  } else {
    // No readable time: the arrival time stands in for it, and only an offline message counts as a
    // vanished master.
    p.since_us = now_us;
    p.vanished = !p.online;
  }
  return p;
}

master_state master_of(const std::map<std::string, presence>& presences, const std::string& name) {
  master_state best;
  for (const auto& [topic, p] : presences) {
    if (!p.all && !p.names.count(name)) continue;
    const bool online = p.online && !p.silent;
    // A silent master's since_us tells when it came online, so the time it was last heard is used
    // for the offline state.
    const std::int64_t since = p.online && p.silent ? p.heard_us : p.since_us;
    // Any online master replaces an offline or unknown one, whatever their times. Between offline
    // ones >= is needed: the first must replace "unknown" even at time 0. On equal times the first
    // online topic stays, but the last offline one wins.
    const bool better = online ? (best.state != "online" || since > best.since_us)
                               : (best.state != "online" && since >= best.since_us);
    if (!better) continue;
    best.state = online ? "online" : "offline";
    best.since_us = since;
    best.client = p.client;
    best.vanished = p.vanished;
    best.silent = p.online && p.silent;
  }
  return best;
}

std::string stopped_line(std::int64_t us) { return "bridge\tstopped\t" + utc_text(us); }

std::string status_line(bool broker_up, std::int64_t broker_since_us, std::vector<channel_status> channels,
                        bool checked, std::int64_t written_us, int every_s) {
  // The list was passed by value, so sorting it leaves the caller's order alone.
  std::sort(channels.begin(), channels.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string line = std::string("broker\t") + (broker_up ? "up" : "down") + "\t" + utc_text(broker_since_us);
  for (const auto& c : channels)
    line += "\t" + c.name + "\t" + c.master.state + "\t" + (c.master.since_us ? utc_text(c.master.since_us) : "-") +
            "\t" + (c.stamp_us ? utc_text(c.stamp_us) : "-") + (checked ? "\tsigned" : "\tunchecked");
  if (every_s > 0) line += "\twritten\t" + utc_text(written_us) + "\t" + std::to_string(every_s);
  return line;
}

}  // namespace oq::bridge
