// SPDX-License-Identifier: MIT
// What `orbiquill-client status` shows: the channels as the watch pipe tells of them,
// with their ages, rates and what a bridge says of them, drawn as a screen, a plain
// table or JSON. Free of I/O and of the platform, so that tests can drive it alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oq::client {

// Microseconds since 1970-01-01 00:00 UTC.
using micros = std::int64_t;

// "2026-12-16T18:20:09.020Z" (the bridge's times), fraction optional; nothing if it is
// not such a time.
std::optional<micros> parse_utc(std::string_view text);
// The same form, with microseconds.
std::string utc_text(micros t);
// A span as people read it: "0.4s", "12s", "5m03s", "2h05m", "3d04h".
std::string span_text(micros span);

// The line of a bridge's status channel: `broker`, `up` or `down`, since when, then per
// subscribed channel its name, its master, since when, the time of its last line and
// (bridges since the signed presence) what was checked; last (bridges that write the
// line again every keepalive) `written`, when, and that keepalive in seconds.
struct bridge_status {
  struct channel {
    std::string master;  // online, offline or unknown
    std::optional<micros> master_since, stamp;
    std::string checked;  // signed, unchecked, or empty: not said
  };
  bool broker_up = false;
  std::optional<micros> broker_since;
  std::map<std::string, channel> channels;
  std::optional<micros> written;
  int every_s = 0;  // 0: the bridge does not say, and its line cannot be stale
};
std::optional<bridge_status> parse_bridge_status(std::string_view line);

class status_model {
 public:
  enum class sort_key { name, age, rate };
  static constexpr int rate_window_s = 10;

  explicit status_model(std::vector<std::string> bridge_status_channels = {});

  // A watch is open. `server_since` -1: the server did not say (it does not tell
  // times, and then ages count from when this view saw a change).
  void connected(micros now, micros server_since, bool server_times);
  void disconnected(micros now, const std::string& why);
  // A watch event (OQ_EVENT_*). `initial`: a state the watch began with, not a change
  // seen happening. `at`: when the server took it, or -1.
  void event(micros now, int kind, const std::string& name, const std::string& line, unsigned long long missed,
             micros at, bool initial);

  sort_key sort = sort_key::name;
  // Whether the channels that a watch of all channels no longer hears of are dropped
  // (a watch of names keeps them, as not running).
  bool drop_ended = true;

  // The screen, one string per row without LF, each at most `width` columns wide and
  // at most `height` rows.
  std::vector<std::string> screen(micros now, std::size_t width, std::size_t height) const;
  // A plain table with a heading, rows cut to `width` columns unless it is 0.
  std::string plain(micros now, std::size_t width) const;
  std::string json(micros now) const;

 private:
  struct row {
    std::string name;
    int kind = 0;  // OQ_EVENT_*
    std::string line;
    micros changed = -1;  // when it took this state; -1 unknown
    unsigned long long missed = 0;
    // Changes per second over the last seconds: count per whole second.
    std::array<std::pair<std::int64_t, std::uint32_t>, rate_window_s> seconds{};
  };
  struct shown_row {
    const row* r;
    std::string name, age, rate, missed, master, broker, line;
  };
  std::optional<double> rate(const row& r, micros now) const;
  std::vector<const row*> sorted(micros now) const;
  std::vector<shown_row> shown(micros now) const;
  const bridge_status::channel* bridged(const std::string& name, const bridge_status** from,
                                       std::string* status_channel = nullptr) const;
  // How old the line of a bridge's status channel is when it is older than two of the
  // bridge's rewrites (the bridge is gone); nothing otherwise.
  std::optional<micros> stale_for(const std::string& status_channel, const bridge_status& b, micros now) const;
  std::string server_text(micros now) const;

  std::vector<std::string> bridge_names_;
  std::map<std::string, row> rows_;
  std::map<std::string, bridge_status> bridges_;  // by status channel, when its line parses
  bool up_ = false;
  bool ever_up_ = false;
  bool times_ = false;
  micros server_since_ = -1;  // up: the server's start; down: when this view lost it
  micros observing_since_ = -1;
  std::string why_down_;
};

// Cuts text to `width` columns (one per character), ending in "…" where it cut.
std::string fit(std::string_view text, std::size_t width);

}  // namespace oq::client
