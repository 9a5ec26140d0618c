// SPDX-License-Identifier: MIT
// What the status view makes of what it is told: times, spans, a bridge's status line,
// rates, and rows cut to the width.
#include "client/status_view.h"

#include <gtest/gtest.h>

#include "orbiquill.h"

namespace oq::client {
namespace {

// Feeds literal text and invented clock values to the status view's parsers, formatters and model,
// and compares what comes back. Times are microseconds since 1970 in UTC, and s is one second of
// them. The model tests call connected first, then event for what each channel reports, and then
// render that state through screen, plain or json. The current time is an argument of these calls,
// so ages and rates follow from the numbers in the test and not from a real clock.
constexpr micros s = 1000000;

TEST(StatusView, TimesAndSpans) {
  EXPECT_EQ(parse_utc("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_utc("2026-12-16T18:20:03.114Z"), 1797445203114000);
  EXPECT_EQ(parse_utc("2000-02-29T23:59:59.000001Z"), 951868799000001);
  // Each entry breaks one rule: nothing at all, a bare dash, a space for the T, no Z, month 13, a
  // point without digits, a byte after the Z.
  for (const char* bad : {"", "-", "2026-12-16 18:20:03Z", "2026-12-16T18:20:03", "2026-13-01T00:00:00Z",
                          "2026-12-16T18:20:03.Z", "2026-12-16T18:20:03.1Zx"})
    EXPECT_FALSE(parse_utc(bad)) << bad;
  EXPECT_EQ(utc_text(1797445203114000), "2026-12-16T18:20:03.114000Z");
  EXPECT_EQ(parse_utc(utc_text(951868799000001)), 951868799000001);
  // A negative span shows as zero. Below ten seconds one decimal is kept and cut, not rounded
  // (9.99 s gives 9.9s); from a minute on the two largest units show, so 7500 s = 2 * 3600 + 5 *
  // 60 gives 2h05m.
  const std::pair<micros, const char*> spans[] = {
      {-5, "0.0s"}, {0, "0.0s"}, {s * 4 / 10, "0.4s"}, {9 * s + 990000, "9.9s"}, {12 * s, "12s"},
      {303 * s, "5m03s"}, {7500 * s, "2h05m"}, {(3 * 86400 + 4 * 3600) * s, "3d04h"}};
  for (const auto& [span, text] : spans) EXPECT_EQ(span_text(span), text) << span;
}

TEST(StatusView, BridgeStatusLines) {
  auto b = parse_bridge_status("broker\tup\t2026-12-16T18:20:09.020Z\tACC1\tonline\t2026-12-16T18:20:03.114Z\t"
                               "2026-12-16T18:20:03.215Z\tACC2\tunknown\t-\t-");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->broker_up);
  EXPECT_EQ(b->broker_since, parse_utc("2026-12-16T18:20:09.020Z"));
  ASSERT_EQ(b->channels.size(), 2u);
  EXPECT_EQ(b->channels["ACC1"].master, "online");
  EXPECT_EQ(b->channels["ACC1"].stamp, parse_utc("2026-12-16T18:20:03.215Z"));
  EXPECT_EQ(b->channels["ACC2"].master, "unknown");
  // A dash in a time field means no time; it does not make the line invalid.
  EXPECT_FALSE(b->channels["ACC2"].master_since);
  auto down = parse_bridge_status("broker\tdown\t2026-12-16T18:20:09.020Z");
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->broker_up);
  EXPECT_TRUE(down->channels.empty());
  // What was checked, and when the line was written and how often it is again.
  auto now_line = parse_bridge_status(
      "broker\tup\t2026-12-16T18:20:09.020Z\tACC1\tonline\t2026-12-16T18:20:03.114Z\t2026-12-16T18:20:03.215Z"
      "\tsigned\tACC2\toffline\t-\t-\tunchecked\twritten\t2026-12-16T18:20:14.020Z\t5");
  ASSERT_TRUE(now_line);
  ASSERT_EQ(now_line->channels.size(), 2u);
  // The check word is an optional fifth field of a channel. Here "signed" follows ACC1's stamp and
  // belongs to ACC1; in the first line above, ACC2 stands in that place and starts a new channel.
  EXPECT_EQ(now_line->channels["ACC1"].checked, "signed");
  EXPECT_EQ(now_line->channels["ACC2"].master, "offline");
  EXPECT_EQ(now_line->channels["ACC2"].checked, "unchecked");
  EXPECT_EQ(now_line->written, parse_utc("2026-12-16T18:20:14.020Z"));
  EXPECT_EQ(now_line->every_s, 5);
  auto bare = parse_bridge_status("broker\tdown\t2026-12-16T18:20:09.020Z\twritten\t2026-12-16T18:20:14.020Z\t5");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->channels.empty());
  EXPECT_EQ(bare->every_s, 5);
  // One bad field refuses the whole line: a channel with three fields, a time that does not parse,
  // an interval with a leading zero. "maybe" is not taken as a check word, and with X it is too
  // short to be another channel.
  for (const char* bad : {"", "broker", "broker\tup", "broker\tsideways\t-", "EURUSD\tbuy\t1.0850",
                          "broker\tup\t-\tACC1\tonline\t-", "broker\tup\t-\twritten\tyesterday\t5",
                          "broker\tup\t-\twritten\t2026-12-16T18:20:14.020Z\t05",
                          "broker\tup\t-\tACC1\tonline\t-\t-\tmaybe\tX"})
    EXPECT_FALSE(parse_bridge_status(bad)) << bad;
}

TEST(StatusView, FitCutsAtACharacter) {
  EXPECT_EQ(fit("abc", 3), "abc");
  EXPECT_EQ(fit("abcd", 3), "ab\xe2\x80\xa6");
  // Width counts characters, not bytes: of four two-byte characters two stay whole, and the
  // ellipsis takes the third column.
  EXPECT_EQ(fit("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9\xe2\x80\xa6");
  EXPECT_EQ(fit("abc", 0), "");
}

TEST(StatusView, RowsRatesAndTheScreen) {
  status_model m({"STATUS"});
  const micros t0 = 1797445200 * s;
  m.connected(t0, t0 - 60 * s, true);
  // The last argument is true for state that was there at connection. Such an event sets the line
  // and its age but adds nothing to the rate.
  m.event(t0, OQ_EVENT_DATA, "B", "old", 0, t0 - 90 * s, true);
  m.event(t0, OQ_EVENT_START, "A", "", 0, t0 - 5 * s, true);
  m.event(t0, OQ_EVENT_DATA, "STATUS", "broker\tup\t" + utc_text(t0 - 30 * s) + "\tB\tonline\t" +
                                           utc_text(t0 - 20 * s) + "\t-", 0, t0 - s, true);
  // Four changes of B in two seconds, three of them replaced before they were read.
  m.event(t0 + s, OQ_EVENT_DATA, "B", "new\x1b[2J", 3, t0 + s, false);
  const auto screen = m.screen(t0 + 2 * s, 120, 8);
  ASSERT_EQ(screen.size(), 8u);
  EXPECT_EQ(screen[0].substr(0, 28), "server up since " + screen[0].substr(16, 12));
  EXPECT_NE(screen[0].find("(1m02s)   3 channels   sort: name"), std::string::npos) << screen[0];
  EXPECT_EQ(screen[1], "NAME    AGE     RATE/s MISSED MASTER         BROKER     LINE");
  EXPECT_EQ(screen[2], "A       7.0s    0.0    0      -              -          (runs, no data yet)");
  // B changed at t0 + 1 s, so its age is 1.0s at t0 + 2 s. The rate is (1 shown + 3 missed) / 2 s
  // = 2.0. The bridge's times give 20 + 2 and 30 + 2 seconds. The escape byte is printed as text,
  // so a channel's data cannot drive the terminal.
  EXPECT_EQ(screen[3], "B       1.0s    2.0    3      online 22s     up 32s     new\\x1b[2J");
  EXPECT_EQ(screen[4].substr(0, 38), "STATUS  3.0s    0.0    0      -       ");
  EXPECT_EQ(screen[5], "");
  EXPECT_EQ(screen[7], "keys: n name, a age, r rate (sort), q quit");
  m.sort = status_model::sort_key::age;
  auto by_age = m.screen(t0 + 2 * s, 120, 8);
  // Youngest first: B at 1 s, STATUS at 3 s, A at 7 s.
  EXPECT_EQ(by_age[2].substr(0, 2), "B ");
  EXPECT_EQ(by_age[3].substr(0, 7), "STATUS ");
  // Too little room: the rows that do not fit are counted; every row fits the width.
  auto small = m.screen(t0 + 2 * s, 30, 4);
  ASSERT_EQ(small.size(), 4u);
  // Four rows leave one for a channel, after the two headings and the foot, so two of the three
  // are counted here.
  EXPECT_EQ(small[3].substr(0, 11), "+2 more   k");
  for (const auto& l : small) EXPECT_LE(l.size(), 30u + 2) << l;  // "…" is three bytes, one column
  // A channel that ends leaves a watch of all; the rates fall as the changes age.
  m.event(t0 + 3 * s, OQ_EVENT_END, "A", "", 0, -1, false);
  const auto later = m.plain(t0 + 15 * s, 0);
  EXPECT_EQ(later.find("\nA "), std::string::npos) << later;
  // The rate falls to zero, but the missed count is a total and stays at 3.
  EXPECT_NE(later.find("\nB       14s     0.0    3 "), std::string::npos) << later;
  m.disconnected(t0 + 16 * s, "the server ended the watch");
  EXPECT_EQ(m.plain(t0 + 17 * s, 0).substr(0, 17), "server down since");
}

// A bridge's status line older than two of its rewrites: the bridge is gone.
TEST(StatusView, AStatusLineOlderThanTwoRewritesIsStale) {
  status_model m({"STATUS"});
  const micros t0 = 1797445200 * s;
  m.connected(t0, t0 - 60 * s, true);
  m.event(t0, OQ_EVENT_DATA, "B", "x", 0, t0, true);
  m.event(t0, OQ_EVENT_DATA, "STATUS",
          "broker\tup\t" + utc_text(t0 - 30 * s) + "\tB\tonline\t" + utc_text(t0 - 20 * s) + "\t-\tsigned\twritten\t" +
              utc_text(t0) + "\t5",
          0, t0, true);
  // The line promises a rewrite every 5 s, so the limit is 10 s, and an age of exactly 10 s is
  // still live.
  EXPECT_NE(m.plain(t0 + 10 * s, 0).find("online 30s     up 40s"), std::string::npos) << m.plain(t0 + 10 * s, 0);
  EXPECT_NE(m.json(t0 + 10 * s).find("\"stale\":false}"), std::string::npos);
  const std::string later = m.plain(t0 + 11 * s, 0);
  // Only the broker column turns stale, counted from the written time; the master's state goes on
  // ageing.
  EXPECT_NE(later.find("online 31s     stale 11s  x"), std::string::npos) << later;
  EXPECT_NE(m.json(t0 + 11 * s).find("\"stale\":true}"), std::string::npos);
  // Written again: live.
  m.event(t0 + 12 * s, OQ_EVENT_DATA, "STATUS",
          "broker\tup\t" + utc_text(t0 - 30 * s) + "\tB\tonline\t" + utc_text(t0 - 20 * s) + "\t-\tsigned\twritten\t" +
              utc_text(t0 + 12 * s) + "\t5",
          0, t0 + 12 * s, false);
  EXPECT_NE(m.plain(t0 + 13 * s, 0).find("online 33s     up 43s"), std::string::npos) << m.plain(t0 + 13 * s, 0);
}

TEST(StatusView, Json) {
  status_model m;
  const micros t0 = 1797445200 * s;
  m.connected(t0, t0 - 60 * s, true);
  m.event(t0, OQ_EVENT_DATA, "A\"", "x\ty", 2, t0 - s / 2, true);
  m.event(t0, OQ_EVENT_START, "B", "", 0, t0 - s, true);
  // The rate is null at the very moment of connection, whereas the screen test shows 0.0 two
  // seconds in. A channel without data has a null line, and bridge is null as this model was given
  // no status channel.
  EXPECT_EQ(m.json(t0),
            "{\"server\":{\"up\":true,\"since\":\"2026-12-16T18:19:00.000000Z\",\"times\":true},\"channels\":["
            "{\"name\":\"A\\\"\",\"state\":\"data\",\"line\":\"x\\ty\",\"changed\":\"2026-12-16T18:19:59.500000Z\","
            "\"age\":0.500,\"rate\":null,\"missed\":2,\"bridge\":null},"
            "{\"name\":\"B\",\"state\":\"start\",\"line\":null,\"changed\":\"2026-12-16T18:19:59.000000Z\","
            "\"age\":1.000,\"rate\":null,\"missed\":0,\"bridge\":null}]}\n");
}

}  // namespace
}  // namespace oq::client
