// SPDX-License-Identifier: MIT
#include "rss_trend.h"

#include <gtest/gtest.h>

namespace {

using oq::soak::judge_rss;

// RSS by round (KiB) of a healthy 300-s soak: a 10 MB swing, no trend.
const std::vector<long> swing = {49204, 55544, 58760, 58688, 59324, 55420, 52892, 47128, 56024, 57056,
                                 58172, 56388, 56660, 53896, 58376, 56044, 53096, 56520, 56352, 55808};

// Takes v by value, so swing stays unchanged for the next case. Round i gains i times the leak: at
// 300, round 0 gains nothing and round 19 gains 5700 KiB.
std::vector<long> plus_leak(std::vector<long> v, long kib_per_round) {
  for (std::size_t i = 0; i < v.size(); ++i) v[i] += kib_per_round * static_cast<long>(i);
  return v;
}

TEST(RssTrend, ASwingWithoutTrendPasses) {
  auto j = judge_rss(swing);
  // The message is evaluated only if the expectation fails, which is when failure holds a value to
  // dereference.
  EXPECT_FALSE(j.failure) << *j.failure;
  EXPECT_LT(j.slope_kib, 0);
  EXPECT_NEAR(j.growth_kib, 586, 1);
}

TEST(RssTrend, SteadyGrowthFails) {
  struct leak_case {
    std::vector<long> rss;
    const char* what;
  };
  // The slowest leak adds 20 * 239 = 4780 KiB in all, less than the 8000 KiB rise that four rounds
  // may show below.
  const leak_case cases[] = {
      {plus_leak(swing, 300), "300 KiB per round under the same swing"},
      {plus_leak(swing, 200), "200 KiB per round under the same swing"},
      {plus_leak(std::vector<long>(40, 50000), 100), "100 KiB per round, flat otherwise, 40 rounds"},
      {plus_leak(std::vector<long>(240, 50000), 20), "20 KiB per round over an hour's 240 rounds"},
  };
  for (const auto& c : cases) {
    auto j = judge_rss(c.rss);
    EXPECT_TRUE(j.failure) << c.what << ": slope " << j.slope_kib << ", growth " << j.growth_kib;
  }
}

// Last minus first is 20000 KiB, as in the failing three-round case below, but over 20 rounds two
// high readings are no trend.
TEST(RssTrend, OneOutlyingRoundDoesNotFail) {
  std::vector<long> v(20, 50000);
  v[19] = 70000;  // a last round that happened to hold 20 MB more
  v[12] = 65000;
  EXPECT_FALSE(judge_rss(v).failure);
}

TEST(RssTrend, FewRoundsFailOnlyOnGrossGrowth) {
  // With no rounds or one there is no growth to judge, so neither may fail.
  EXPECT_FALSE(judge_rss({}).failure);
  EXPECT_FALSE(judge_rss({50000}).failure);
  EXPECT_FALSE(judge_rss({50000, 57000, 52000, 58000}).failure);
  EXPECT_TRUE(judge_rss({50000, 52000, 70000}).failure);
}

}  // namespace
