#include "quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace qs::quantile {
namespace {

// Rank of v in sorted data: how many values lie below it, and how many at or below it.
std::pair<double, double> RankRange(const std::vector<double>& sorted, double v) {
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  const auto hi = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  return {static_cast<double>(lo), static_cast<double>(hi)};
}

TEST(StreamTest, TheEstimateIsWithinTheErrorBoundOfTheExactQuantile) {
  struct Case {
    const char* name;
    double epsilon;
    int n;
    int distribution;  // 0 uniform, 1 exponential (long tail, like latencies), 2 few distinct values
  };
  const Case cases[] = {
      {"uniform eps 0.01", 0.01, 100000, 0},   {"exponential eps 0.01", 0.01, 100000, 1},
      {"exponential eps 0.001", 0.001, 50000, 1}, {"ties eps 0.01", 0.01, 20000, 2},
      {"one flush eps 0.01", 0.01, 501, 1},    {"below a flush", 0.01, 499, 0},
  };
  std::mt19937_64 rng(42);
  for (const Case& c : cases) {
    Stream s(c.epsilon);
    std::vector<double> all;
    std::uniform_real_distribution<double> uni(0, 1e6);
    std::exponential_distribution<double> expo(1.0 / 2e5);
    std::uniform_int_distribution<int> few(1, 7);
    for (int i = 0; i < c.n; ++i) {
      const double v = c.distribution == 0 ? uni(rng) : c.distribution == 1 ? std::floor(expo(rng)) : few(rng) * 1000.0;
      all.push_back(v);
      s.Insert(v);
    }
    std::sort(all.begin(), all.end());
    const double n = static_cast<double>(c.n);
    const double got = s.Query();
    const auto [lo, hi] = RankRange(all, got);
    // The summary guarantees the rank within the allowed error at the target rank, 2·ε·n.
    const double want = 0.99 * n;
    const double slack = 2 * c.epsilon * n + 1;
    EXPECT_LE(lo, want + slack) << c.name << ": estimate " << got << " ranks from " << lo;
    EXPECT_GE(hi, want - slack) << c.name << ": estimate " << got << " ranks up to " << hi;
    // And it keeps far fewer entries than values.
    if (c.n > 10000) {
      EXPECT_LT(s.SummarySize(), static_cast<std::size_t>(c.n / 10)) << c.name;
    }
  }
}

TEST(StreamTest, SmallAndEmptyStreams) {
  Stream s(0.01);
  EXPECT_EQ(s.Query(), 0);
  s.Insert(7);
  EXPECT_EQ(s.Query(), 7);  // 1 × 0.99 is below 1: index 0
  Stream t(0.01);
  for (int i = 1; i <= 200; ++i) t.Insert(201 - i);
  EXPECT_EQ(t.Query(), 198);  // values 1…200 sorted; index ⌊200 × 0.99⌋ − 1 = 197 holds 198
}

TEST(StreamTest, ResetEmptiesSummaryAndBuffer) {
  Stream s(0.01);
  for (int i = 0; i < 2000; ++i) s.Insert(i);
  EXPECT_GT(s.Weight(), 0);
  s.Reset();
  EXPECT_EQ(s.Weight(), 0);
  EXPECT_EQ(s.Buffered(), 0u);
  EXPECT_EQ(s.Query(), 0);
  s.Insert(3);
  EXPECT_EQ(s.Query(), 3);
}

}  // namespace
}  // namespace qs::quantile
