// SPDX-License-Identifier: MIT
#include "client/status_view.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "client/channels.h"
#include "orbiquill.h"

namespace oq::client {

namespace {

constexpr micros second_us = 1000000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last. 1970-01-01 becomes year 1969, day 306 of it, day 135080 of era 4, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // belongs to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 gives era 4 and day 135080 of it, then year 369 of the
// era, day 306 and month 10 counted from March. That is January, so the year goes up by one to
// 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Takes exactly n digits, without sign or blanks. It checks the bounds itself, so parse_utc may
// call it before it knows the length. After a false return v is not to be used.
bool digits(std::string_view t, std::size_t at, std::size_t n, unsigned& v) {
  if (at + n > t.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
  }
  return true;
}

std::string pad(std::string text, std::size_t width) {
  std::size_t cols = 0;
  // Counts the bytes that start a UTF-8 character by leaving out the continuation bytes
  // (10xxxxxx), so a two-byte é fills one column. Text that is already wider is returned whole;
  // callers cut it with fit() where that matters.
  for (unsigned char c : text) cols += (c & 0xC0) != 0x80;
  if (cols < width) text.append(width - cols, ' ');
  return text;
}

std::size_t columns(std::string_view text) {
  std::size_t cols = 0;
  for (unsigned char c : text) cols += (c & 0xC0) != 0x80;
  return cols;
}

// The local time to the second, as the server's console shows it.
std::string local_text(micros t) {
  std::time_t secs = static_cast<std::time_t>(t / second_us);
  std::tm tm{};
#ifdef _WIN32
  // The reentrant variants are used, whose argument order and result differ between the platforms.
  // A time that cannot be converted is shown in UTC, recognisable by its T and Z.
  if (localtime_s(&tm, &secs) != 0) return utc_text(t);
#else
  if (!localtime_r(&secs, &tm)) return utc_text(t);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// utc_text gives only digits and a few plain signs, so the quotes are enough and nothing needs
// escaping.
std::string json_or_null(const std::optional<micros>& t) {
  return t ? "\"" + utc_text(*t) + "\"" : "null";
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

const char* sort_name(status_model::sort_key k) {
  switch (k) {
    case status_model::sort_key::age:
      return "age";
    case status_model::sort_key::rate:
      return "rate";
    default:
      return "name";
  }
}

}  // namespace

// Reads YYYY-MM-DDTHH:MM:SS, an optional fraction and a Z, and nothing before or after.
// "1970-01-01T00:00:01.5Z" gives 1500000.
std::optional<micros> parse_utc(std::string_view t) {
  unsigned y, mo, d, h, mi, s;
  if (!digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || t[10] != 'T' || !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) ||
      t[16] != ':' || !digits(t, 17, 2, s))
    return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::size_t i = 19;
  micros frac = 0;
  if (t[i] == '.') {
    // The first decimal is worth 100000 microseconds, the sixth 1. After that the scale is 0, so
    // further digits are read but add nothing.
    micros scale = 100000;
    ++i;
    const std::size_t first = i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      frac += (t[i] - '0') * scale;
      scale /= 10;
    }
    if (i == first) return std::nullopt;
  }
  // The length is tested first, so t[i] is not read past the end when the text stops without a Z.
  if (i + 1 != t.size() || t[i] != 'Z') return std::nullopt;
  const micros days = days_from_civil(y, mo, d);
  return ((days * 24 + h) * 60 + mi) * 60 * second_us + s * second_us + frac;
}

std::string utc_text(micros t) {
  std::int64_t secs = t / second_us;
  micros frac = t % second_us;
  // Remainders of negative times are negative, so they are moved up and the next larger unit down,
  // here and for the days. -1 thus becomes 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += second_us;
    --secs;
  }
  std::int64_t days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60), static_cast<long long>(frac));
  return buf;
}

std::string span_text(micros span) {
  // A time from the server or a bridge can lie slightly ahead of the `now` it is compared with;
  // that shows as 0.0s.
  if (span < 0) span = 0;
  char buf[32];
  const long long s = span / second_us;
  // The tenths are cut off by integer division before printing. 9.99 s therefore shows as 9.9s,
  // where rounding would give 10.0s in a range that ends below ten. Longer spans show two units,
  // so 3725 s is 1h02m.
  if (s < 10)
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(span / 100000) / 10);
  else if (s < 60)
    std::snprintf(buf, sizeof buf, "%llds", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  else if (s < 86400)
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s / 60 % 60);
  else
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", s / 86400, s / 3600 % 24);
  return buf;
}

// Splits the line at tabs: `broker`, up or down, and since when; then a group of fields for each
// channel; then optionally `written`, a time and the seconds between rewrites. A line of another
// shape gives nullopt, but an unreadable time in the broker's or a channel's fields only leaves
// that value empty.
std::optional<bridge_status> parse_bridge_status(std::string_view line) {
  std::vector<std::string_view> f;
  for (std::size_t start = 0;;) {
    const auto tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() < 3 || f[0] != "broker" || (f[1] != "up" && f[1] != "down")) return std::nullopt;
  bridge_status b;
  std::size_t end = f.size();
  // At least six fields, so that this tail cannot overlap the three at the head.
  if (end >= 6 && f[end - 3] == "written") {
    const std::string_view n = f[end - 1];
    const auto at = parse_utc(f[end - 2]);
    // One to five digits without a leading zero give 1 to 99999, so stoi cannot throw and every_s
    // is above zero. A malformed tail refuses the whole line, as its fields would otherwise be
    // counted as a channel's.
    if (!at || n.empty() || n.size() > 5 || n[0] == '0' || n.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    b.written = at;
    b.every_s = std::stoi(std::string(n));
    end -= 3;
  }
  // Four fields a channel, or five with what was checked.
  auto fives = [&] {
    // The count alone can be ambiguous: 20 fields are four channels of five or five of four. So
    // each fifth field must also be one of the two known words. With no channels at all this is
    // true, and the line is valid with an empty list.
    if ((end - 3) % 5 != 0) return false;
    for (std::size_t i = 3 + 4; i < end; i += 5)
      if (f[i] != "signed" && f[i] != "unchecked") return false;
    return true;
  };
  const std::size_t each = fives() ? 5 : (end - 3) % 4 == 0 ? 4 : 0;
  if (!each) return std::nullopt;
  b.broker_up = f[1] == "up";
  b.broker_since = parse_utc(f[2]);
  for (std::size_t i = 3; i < end; i += each) {
    // Names and states are copied, because the fields are views into the caller's line. A name
    // that comes twice keeps its last values.
    auto& c = b.channels[std::string(f[i])];
    c.master = std::string(f[i + 1]);
    c.master_since = parse_utc(f[i + 2]);
    c.stamp = parse_utc(f[i + 3]);
    if (each == 5) c.checked = std::string(f[i + 4]);
  }
  return b;
}

// Cuts to `width` columns, with the ellipsis taking the last one: "abcdef" in 4 becomes "abc…".
// The cut falls just before the first byte of a character, so no UTF-8 sequence is split.
std::string fit(std::string_view text, std::size_t width) {
  if (columns(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::size_t cols = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (cols == width - 1) break;
      ++cols;
    }
  }
  return std::string(text.substr(0, i)) + "\xe2\x80\xa6";
}

status_model::status_model(std::vector<std::string> bridge_status_channels)
    : bridge_names_(std::move(bridge_status_channels)) {}

void status_model::connected(micros now, micros server_since, bool server_times) {
  // A new watch starts from its own states: what was shown of the last one may be gone.
  rows_.clear();
  bridges_.clear();
  up_ = ever_up_ = true;
  times_ = server_times;
  server_since_ = server_since;
  // Starts the time base of the rates again, since the counts went with the rows.
  observing_since_ = now;
  why_down_.clear();
}

void status_model::disconnected(micros now, const std::string& why) {
  // follow() calls this for each failed attempt, about once a second, but the down time must stay
  // that of the first. It is set only when the server was up, or when no reason has been stored
  // yet. The rows are kept, so the last known lines stay visible while the server is down.
  if (up_ || why_down_.empty()) server_since_ = now;
  up_ = false;
  why_down_ = why;
}

void status_model::event(micros now, int kind, const std::string& name, const std::string& line,
                         unsigned long long missed, micros at, bool initial) {
  // The parsed bridge state goes along with the row, or the channels it relayed would keep showing
  // a master and a broker.
  if (kind == OQ_EVENT_END && drop_ended) {
    rows_.erase(name);
    bridges_.erase(name);
    return;
  }
  row& r = rows_[name];
  r.name = name;
  r.kind = kind;
  r.line = kind == OQ_EVENT_DATA ? line : std::string();
  // Adds up over the whole watch, while the other fields hold only the latest event.
  r.missed += missed;
  // The server's time wins when there is one. Otherwise a change seen live is dated now. A state
  // that was already there when the watch began changed at some earlier moment, so without server
  // times it gets -1, which shows as an unknown age.
  if (at >= 0)
    r.changed = at;
  else if (kind == OQ_EVENT_END)
    r.changed = initial ? -1 : now;
  else
    r.changed = initial && !times_ ? -1 : now;
  // Initial states are not changes, and counting them would show a burst of activity after each
  // connection.
  if (!initial && kind == OQ_EVENT_DATA) {
    const std::int64_t sec = now / second_us;
    // The slots form a ring over the last rate_window_s seconds. A slot that carries another
    // second is left over from an earlier round and starts again from zero.
    auto& slot = r.seconds[static_cast<std::size_t>(sec % rate_window_s)];
    if (slot.first != sec) slot = {sec, 0};
    // Missed changes did happen, so they count towards the rate: an event with missed = 4 adds 5.
    // The cap keeps the sum within the 32 bits of the cast.
    slot.second += static_cast<std::uint32_t>(std::min<unsigned long long>(1 + missed, 1u << 30));
  }
  if (std::find(bridge_names_.begin(), bridge_names_.end(), name) != bridge_names_.end()) {
    // When the status channel ends, or its line cannot be read, the old state is dropped, so its
    // channels show "-" instead of outdated information.
    if (auto b = kind == OQ_EVENT_DATA ? parse_bridge_status(line) : std::nullopt)
      bridges_[name] = std::move(*b);
    else
      bridges_.erase(name);
  }
}

std::optional<double> status_model::rate(const row& r, micros now) const {
  // Under a second of watching gives no rate: one change in the first 0.1 s would read as 10 per
  // second.
  if (observing_since_ < 0 || now - observing_since_ < second_us) return std::nullopt;
  const std::int64_t sec = now / second_us;
  std::uint64_t n = 0;
  // Slots are reset only when an event reuses them, so a quiet channel still holds old counts,
  // which are filtered out by their second here.
  for (const auto& [s, count] : r.seconds)
    if (s > sec - rate_window_s && s <= sec) n += count;
  // Early on, the count is divided by the time actually watched. Six changes in the first two
  // seconds are 3 per second, not six spread over the full window.
  const double span = std::min<double>(rate_window_s, static_cast<double>(now - observing_since_) / second_us);
  return static_cast<double>(n) / span;
}

// Returns pointers into rows_, valid until the model changes, so the result is used under the same
// lock. The sorts are stable, so channels with equal age or rate stay in name order.
std::vector<const status_model::row*> status_model::sorted(micros now) const {
  std::vector<const row*> v;
  for (const auto& [name, r] : rows_) v.push_back(&r);  // by name already
  if (sort == sort_key::age) {
    std::stable_sort(v.begin(), v.end(), [](const row* a, const row* b) {
      // The latest change first; those of unknown age last.
      return (a->changed < 0 ? std::numeric_limits<micros>::min() : a->changed) >
             (b->changed < 0 ? std::numeric_limits<micros>::min() : b->changed);
    });
  } else if (sort == sort_key::rate) {
    std::stable_sort(v.begin(), v.end(), [&](const row* a, const row* b) {
      // An unknown rate counts as -1 and so sorts below a known rate of 0.
      return rate(*a, now).value_or(-1) > rate(*b, now).value_or(-1);
    });
  }
  return v;
}

// If several bridges relay the channel, the last one in the order of bridge_names_ wins, as the
// loop does not stop at the first. The two outputs may be null, and are written only when
// something is found.
const bridge_status::channel* status_model::bridged(const std::string& name, const bridge_status** from,
                                                    std::string* status_channel) const {
  const bridge_status::channel* found = nullptr;
  for (const auto& s : bridge_names_) {
    auto b = bridges_.find(s);
    if (b == bridges_.end()) continue;
    auto c = b->second.channels.find(name);
    if (c == b->second.channels.end()) continue;
    found = &c->second;
    if (from) *from = &b->second;
    if (status_channel) *status_channel = s;
  }
  return found;
}

std::optional<micros> status_model::stale_for(const std::string& status_channel, const bridge_status& b,
                                              micros now) const {
  // parse_bridge_status sets this only for a line with the `written` tail; without an interval
  // there is no limit to measure against.
  if (b.every_s <= 0) return std::nullopt;
  // The server's time of the line where it tells it, else the bridge's own: both are
  // this machine's clock.
  micros at = -1;
  if (auto r = rows_.find(status_channel); r != rows_.end() && r->second.changed >= 0) at = r->second.changed;
  if (at < 0 && b.written) at = *b.written;
  if (at < 0 || now - at <= 2 * static_cast<micros>(b.every_s) * second_us) return std::nullopt;
  return now - at;
}

std::vector<status_model::shown_row> status_model::shown(micros now) const {
  std::vector<shown_row> out;
  for (const row* r : sorted(now)) {
    // Starts with "-" for an unknown age and rate, which are replaced below where they can be
    // told. The pointer to the row lets json() use the raw values instead of these texts.
    shown_row s{r, escape_controls(r->name), "-", "-", std::to_string(r->missed), "", "", ""};
    if (r->changed >= 0) s.age = span_text(now - r->changed);
    if (auto v = rate(*r, now)) {
      char buf[32];
      // The decimal is dropped from 100 upwards to keep the text short for its six columns.
      std::snprintf(buf, sizeof buf, *v < 100 ? "%.1f" : "%.0f", *v);
      s.rate = buf;
    }
    if (r->kind == OQ_EVENT_DATA)
      s.line = escape_controls(r->line);
    else
      s.line = r->kind == OQ_EVENT_START ? "(runs, no data yet)" : "(does not run)";
    const bridge_status* b = nullptr;
    std::string from;
    if (const auto* c = bridged(r->name, &b, &from)) {
      s.master = c->master + (c->master_since ? " " + span_text(now - *c->master_since) : "");
      // A line older than two of the bridge's rewrites: the bridge is gone, whatever it said.
      if (auto age = stale_for(from, *b, now))
        s.broker = "stale " + span_text(*age);
      else
        s.broker = std::string(b->broker_up ? "up" : "down") +
                   (b->broker_since ? " " + span_text(now - *b->broker_since) : "");
    } else if (!bridge_names_.empty()) {
      // The bridge columns are shown as soon as one bridge was named, so a channel that none of
      // them relays gets a dash.
      s.master = s.broker = "-";
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string status_model::server_text(micros now) const {
  std::string t;
  if (up_) {
    t = "server up";
    // server_since_ has two meanings: with the server up it is the server's own start, or -1 if it
    // did not tell; after disconnected() it is the moment the server was found gone.
    if (server_since_ >= 0) t += " since " + local_text(server_since_) + " (" + span_text(now - server_since_) + ")";
    if (!times_) t += ", ages since seen (the server does not tell when lines came)";
  } else if (!ever_up_) {
    // Without an earlier connection nobody knows how long the server has been down, so only the
    // reason is given.
    t = "server down: " + why_down_;
  } else {
    t = "server down since " + local_text(server_since_) + " (" + span_text(now - server_since_) + ")";
    if (!why_down_.empty()) t += ": " + why_down_;
  }
  return t;
}

// Returns exactly `height` rows of at most `width` columns, which live() relies on to overwrite
// the frame before.
std::vector<std::string> status_model::screen(micros now, std::size_t width, std::size_t height) const {
  std::vector<std::string> out;
  const auto rows = shown(now);
  std::size_t name_w = 4;
  for (const auto& r : rows) name_w = std::max(name_w, columns(r.name));
  // The name column fits the longest name but takes at most a third of the width, and that limit
  // is not less than 8: at 80 columns it is 26. Longer names are cut.
  name_w = std::min<std::size_t>(name_w, std::max<std::size_t>(8, width / 3));
  const bool bridge = !bridge_names_.empty();
  auto line_of = [&](const std::string& name, const std::string& age, const std::string& rate,
                     const std::string& missed, const std::string& master, const std::string& broker,
                     const std::string& text) {
    std::string l = pad(fit(name, name_w), name_w) + "  " + pad(age, 7) + " " + pad(rate, 6) + " " + pad(missed, 6);
    if (bridge) l += " " + pad(fit(master, 14), 14) + " " + pad(fit(broker, 10), 10);
    l += " " + text;
    // The columns before it have fixed widths, so a narrow window mostly costs the end of the
    // channel's line.
    return fit(l, width);
  };
  out.push_back(fit(server_text(now) + "   " + std::to_string(rows_.size()) +
                        (rows_.size() == 1 ? " channel" : " channels") + "   sort: " + sort_name(sort),
                    width));
  out.push_back(line_of("NAME", "AGE", "RATE/s", "MISSED", "MASTER", "BROKER", "LINE"));
  // Three rows are not channels: the server's state, the headings and the keys. In a window of 24
  // rows with 30 channels, 21 are shown and the last row begins with "+9 more".
  const std::size_t room = height > 3 ? height - 3 : 0;
  for (std::size_t i = 0; i < rows.size() && i < room; ++i) {
    const auto& r = rows[i];
    out.push_back(line_of(r.name, r.age, r.rate, r.missed, r.master, r.broker, r.line));
  }
  std::string keys = "keys: n name, a age, r rate (sort), q quit";
  if (rows.size() > room) keys = "+" + std::to_string(rows.size() - room) + " more   " + keys;
  while (out.size() + 1 < height) out.emplace_back();
  if (height > out.size()) out.push_back(fit(keys, width));
  // For windows too low even for the state, the headings and the keys.
  if (out.size() > height) out.resize(height);
  return out;
}

std::string status_model::plain(micros now, std::size_t width) const {
  // Stands for no limit; halving the largest value keeps it far from overflow.
  const std::size_t w = width ? width : static_cast<std::size_t>(-1) / 2;
  std::string out;
  const auto rows = shown(now);
  // Three more than the channels gives each one a row, so there is neither filling nor a "more"
  // count. The keys row is left out because a snapshot takes no keys.
  for (const auto& l : screen(now, w, rows.size() + 3))
    if (l.rfind("keys:", 0) != 0) out += l + "\n";
  return out;
}

std::string status_model::json(micros now) const {
  std::string out = "{\"server\":{\"up\":";
  out += up_ ? "true" : "false";
  out += ",\"since\":" + json_or_null(server_since_ >= 0 ? std::optional<micros>(server_since_) : std::nullopt);
  out += ",\"times\":";
  out += times_ ? "true" : "false";
  out += "},\"channels\":[";
  bool first = true;
  // Uses shown() for the order only. Names and lines come from the row itself, since json_string
  // does its own escaping and the text made for the terminal would be escaped twice.
  for (const auto& s : shown(now)) {
    const row& r = *s.r;
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + json_string(r.name) + ",\"state\":";
    out += r.kind == OQ_EVENT_DATA ? "\"data\"" : r.kind == OQ_EVENT_START ? "\"start\"" : "\"end\"";
    out += ",\"line\":" + (r.kind == OQ_EVENT_DATA ? json_string(r.line) : std::string("null"));
    out += ",\"changed\":" + json_or_null(r.changed >= 0 ? std::optional<micros>(r.changed) : std::nullopt);
    // In seconds with three decimals, and not below 0 when the server's time is ahead of `now`.
    out += ",\"age\":" +
           (r.changed >= 0 ? number(static_cast<double>(std::max<micros>(0, now - r.changed)) / second_us)
                           : std::string("null"));
    const auto v = rate(r, now);
    out += ",\"rate\":" + (v ? number(*v) : std::string("null"));
    out += ",\"missed\":" + std::to_string(r.missed);
    const bridge_status* b = nullptr;
    std::string from;
    if (const auto* c = bridged(r.name, &b, &from)) {
      out += ",\"bridge\":{\"broker\":";
      out += b->broker_up ? "\"up\"" : "\"down\"";
      // Broker and master are given as the bridge last wrote them even when the line is stale;
      // unlike on the screen, `stale` is a field of its own beside them.
      out += ",\"broker_since\":" + json_or_null(b->broker_since) + ",\"master\":" + json_string(c->master) +
             ",\"master_since\":" + json_or_null(c->master_since) + ",\"stamp\":" + json_or_null(c->stamp) +
             ",\"written\":" + json_or_null(b->written) + ",\"stale\":" + (stale_for(from, *b, now) ? "true" : "false") +
             "}";
    } else {
      out += ",\"bridge\":null";
    }
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace oq::client
