// SPDX-License-Identifier: MIT
// The library's reading of the watch pipe's lines.
#include "lib/watch_events.h"

#include <gtest/gtest.h>

namespace {

using oq::lib::parse_watch_line;

// Each row is parsed without the third argument of parse_watch_line, so a start or end has three
// tab-separated fields, and in a data line whatever follows the tab after the count is the host's
// line.
TEST(WatchEvents, LinesOfTheServer) {
  struct good_case {
    std::string text;
    int kind;
    unsigned long long missed;
    std::string name, line;
  };
  // The last data row has three tabs after the count: the first ends the count, so the line is the
  // other two. Its count is 2^64 - 1, the largest that fits. An empty name, a space in a name and
  // a leading zero ("01" reads as 1) are all accepted.
  const good_case cases[] = {
      {"start\tACC1\t0", OQ_EVENT_START, 0, "ACC1", ""},
      {"end\tACC1\t3", OQ_EVENT_END, 3, "ACC1", ""},
      {"data\tACC1\t0\tEURUSD\tbuy\t1.0850", OQ_EVENT_DATA, 0, "ACC1", "EURUSD\tbuy\t1.0850"},
      {"data\tACC1\t7\t", OQ_EVENT_DATA, 7, "ACC1", ""},
      {"data\t\t0\tx", OQ_EVENT_DATA, 0, "", "x"},
      {"data\tA B\t18446744073709551615\t\t\t", OQ_EVENT_DATA, 18446744073709551615ULL, "A B", "\t\t"},
      {"start\t\xc3\xa9t\xc3\xa9\t01", OQ_EVENT_START, 1, "\xc3\xa9t\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    std::string why;
    auto w = parse_watch_line(c.text, &why);
    // ASSERT, not EXPECT: w is dereferenced below, so a refused line must leave the test here.
    ASSERT_TRUE(w) << c.text << ": " << why;
    EXPECT_FALSE(w->ready);
    EXPECT_EQ(w->kind, c.kind) << c.text;
    EXPECT_EQ(w->missed, c.missed) << c.text;
    EXPECT_EQ(w->name, c.name) << c.text;
    EXPECT_EQ(w->line, c.line) << c.text;
  }
  auto ready = parse_watch_line("ready");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready);
}

TEST(WatchEvents, AnythingElseIsRefusedWithAReason) {
  // Near misses of the good lines. "data\tA\t0" lacks the tab that must follow the count even when
  // the line is empty; 18446744073709551616 is 2^64, one past the largest count; \xff, and \xc3
  // with a tab after it, are not valid UTF-8.
  const std::string bad[] = {
      "",
      "ready\t",
      "READY",
      "begin\tA\t0",
      "start",
      "start\tA",
      "start\tA\t",
      "start\tA\t0\tline",
      "end\tA\t0\t",
      "data\tA\t0",
      "data\tA\t-1\tx",
      "data\tA\t1x\tx",
      "data\tA\t 1\tx",
      "data\tA\t18446744073709551616\tx",
      "data\tA\t0\t\xff",
      "start\t\xc3\tA\t0",
  };
  for (const auto& b : bad) {
    std::string why;
    // PrintToString escapes tabs and stray bytes, so a failure shows exactly which text was
    // accepted.
    EXPECT_FALSE(parse_watch_line(b, &why)) << testing::PrintToString(b);
    EXPECT_FALSE(why.empty()) << testing::PrintToString(b);
  }
}

// After `times`: start and data carry a time after the count, and `server` its start.
TEST(WatchEvents, TimedLines) {
  struct good_case {
    std::string text;
    int kind;
    // Signed, because a line without a time, such as an end, is expected to give -1.
    long long at;
    std::string name, line;
  };
  const good_case cases[] = {
      {"start\tA\t0\t1700000000000001", OQ_EVENT_START, 1700000000000001, "A", ""},
      {"data\tA\t2\t5\tEURUSD\tbuy", OQ_EVENT_DATA, 5, "A", "EURUSD\tbuy"},
      {"data\tA\t0\t9223372036854775807\t", OQ_EVENT_DATA, 9223372036854775807LL, "A", ""},
      {"end\tA\t1", OQ_EVENT_END, -1, "A", ""},
  };
  for (const auto& c : cases) {
    std::string why;
    auto w = parse_watch_line(c.text, &why, true);
    ASSERT_TRUE(w) << c.text << ": " << why;
    EXPECT_EQ(w->kind, c.kind) << c.text;
    EXPECT_EQ(w->at, c.at) << c.text;
    EXPECT_EQ(w->name, c.name) << c.text;
    EXPECT_EQ(w->line, c.line) << c.text;
  }
  // The reason is optional: a null pointer may be passed for it.
  auto server = parse_watch_line("server\t1700000000000000", nullptr, true);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->server);
  EXPECT_EQ(server->at, 1700000000000000);
  // A watcher that did not ask reads the time as part of the line, as it always would.
  auto untimed = parse_watch_line("data\tA\t0\t5\tx");
  ASSERT_TRUE(untimed);
  EXPECT_EQ(untimed->line, "5\tx");
  // Without times asked for, a server line is refused like an unknown word.
  EXPECT_FALSE(parse_watch_line("server\t1"));
  // With times on, a start or data line must carry one, and data still needs the tab after it:
  // "data\tA\t0\t1" stops short. 9223372036854775808 is 2^63, one past the largest time, and an
  // end is refused if it has a time.
  const std::string bad[] = {
      "start\tA\t0",          "start\tA\t0\t",          "start\tA\t0\t1\tx",
      "data\tA\t0\t1",        "data\tA\t0\tx\tline",    "data\tA\t0\t9223372036854775808\tx",
      "server\t",             "server\t-1",             "server\t1\t2",
      "end\tA\t0\t1",
  };
  for (const auto& b : bad) {
    std::string why;
    EXPECT_FALSE(parse_watch_line(b, &why, true)) << testing::PrintToString(b);
    EXPECT_FALSE(why.empty()) << testing::PrintToString(b);
  }
}

}  // namespace
