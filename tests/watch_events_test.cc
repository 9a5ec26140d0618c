// SPDX-License-Identifier: MIT
// The library's reading of the watch pipe's lines.
#include "lib/watch_events.h"

#include <gtest/gtest.h>

namespace {

using oq::lib::parse_watch_line;

TEST(WatchEvents, LinesOfTheServer) {
  struct good_case {
    std::string text;
    int kind;
    unsigned long long missed;
    std::string name, line;
  };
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
    EXPECT_FALSE(parse_watch_line(b, &why)) << testing::PrintToString(b);
    EXPECT_FALSE(why.empty()) << testing::PrintToString(b);
  }
}

}  // namespace
