// SPDX-License-Identifier: MIT
// Whether a server's resident memory grew over a soak, judged from every round's RSS
// rather than against one round: glibc hands memory back in uneven steps, so single
// rounds swing by megabytes with no leak behind it, while a leak shows as a trend.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace oq::soak {

struct rss_judgement {
  double slope_kib = 0;   // Theil-Sen slope, KiB per round
  double growth_kib = 0;  // median of the later half minus median of the earlier half
  std::optional<std::string> failure;
};

// Rounds needed for a trend; below that only a gross growth fails.
inline constexpr std::size_t rss_trend_rounds = 6;
// A leak fails when both hold: the later half's median is this much above the earlier
// half's, and the fitted slope adds up to this much over the run.
inline constexpr double rss_growth_bound_kib = 1024;
inline constexpr double rss_slope_total_bound_kib = 1536;

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline rss_judgement judge_rss(const std::vector<long>& kib) {
  rss_judgement j;
  const std::size_t n = kib.size();
  if (n < 2) return j;
  if (n < rss_trend_rounds) {
    // Too few rounds for a trend: only what no swing explains.
    const long slack = std::max(8192L, kib[0] / 10);
    for (std::size_t i = 1; i < n; ++i)
      if (kib[i] > kib[0] + slack) {
        j.failure = "server RSS grew from " + std::to_string(kib[0]) + " KiB after round 1 to " +
                    std::to_string(kib[i]) + " KiB after round " + std::to_string(i + 1);
        break;
      }
    return j;
  }
  // Theil-Sen: the median of the slopes between every two rounds; a few rounds that
  // swing far do not move it.
  std::vector<double> slopes;
  slopes.reserve(n * (n - 1) / 2);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b)
      slopes.push_back(static_cast<double>(kib[b] - kib[a]) / static_cast<double>(b - a));
  j.slope_kib = median_of(std::move(slopes));
  const std::vector<double> early(kib.begin(), kib.begin() + static_cast<long>(n / 2));
  const std::vector<double> late(kib.end() - static_cast<long>(n / 2), kib.end());
  j.growth_kib = median_of(late) - median_of(early);
  const double total = j.slope_kib * static_cast<double>(n - 1);
  if (j.growth_kib > rss_growth_bound_kib && total > rss_slope_total_bound_kib)
    j.failure = "server RSS grows: " + std::to_string(static_cast<long>(j.slope_kib)) + " KiB per round over " +
                std::to_string(n) + " rounds, the later half's median " +
                std::to_string(static_cast<long>(j.growth_kib)) + " KiB above the earlier half's";
  return j;
}

}  // namespace oq::soak
