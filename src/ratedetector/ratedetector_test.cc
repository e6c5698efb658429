#include "ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace qs::ratedetector {
namespace {

constexpr std::int64_t kStart = 90 * 1000;  // the start of an interval

// n per second for every second of the interval that begins at start.
void Feed(Detector& d, std::int64_t start, double per_second) {
  for (std::int64_t s = 0; s < Detector::kBucketWidth; ++s) d.Inc(start + s, per_second);
}

TEST(Detector, RateIsHeldBelowTheThresholdUntilHigh) {
  std::int64_t now = kStart;
  Detector d(10, [&] { return now; });
  Feed(d, kStart, 25);
  d.Inc(kStart + 90, 0);  // the interval ends
  EXPECT_EQ(d.RealRate(), 25);
  EXPECT_EQ(d.Rate(), 9);
  EXPECT_FALSE(d.HighRate());
}

TEST(Detector, IdleSecondsDoNotDiluteTheAverage) {
  Detector d(10, [] { return kStart; });
  d.Inc(kStart + 1, 5);
  d.Inc(kStart + 1, 5);  // same second: not a new second
  d.Inc(kStart + 50, 20);
  d.Inc(kStart + 90, 0);
  EXPECT_EQ(d.RealRate(), 15);  // 30 over 2 busy seconds
}

TEST(Detector, HighAtTheEndOfTheFourthIntervalAtTheEarliest) {
  struct Case {
    const char* name;
    double rates[4];
    bool high;
  };
  const Case cases[] = {
      {"four high intervals", {12, 12, 12, 12}, true},
      {"fourth falls by less than 0.5", {12, 12, 12, 11.75}, true},
      {"fourth falls by 0.5 exactly", {12, 12, 12, 11.5}, false},
      {"fourth falls by more than 0.5", {12, 12, 12, 11}, false},
      {"one interval below", {12, 9, 12, 12}, false},
      {"at the threshold counts", {10, 10, 10, 10}, true},
  };
  for (const Case& c : cases) {
    Detector d(10, [] { return kStart; });
    for (int i = 0; i < 4; ++i) {
      Feed(d, kStart + i * 90, c.rates[i]);
      if (i < 3) {
        EXPECT_FALSE(d.HighRate()) << c.name << " interval " << i;
      }
    }
    d.Inc(kStart + 4 * 90, 0);
    EXPECT_EQ(d.HighRate(), c.high) << c.name;
    if (c.high) {
      EXPECT_EQ(d.Rate(), d.RealRate()) << c.name;
    }
  }
}

TEST(Detector, Primed) {
  std::int64_t now = kStart;
  Detector d(10, [&] { return now; });
  EXPECT_FALSE(d.Primed());
  now = kStart + 179;
  EXPECT_FALSE(d.Primed());
  now = kStart + 180;
  EXPECT_TRUE(d.Primed());  // two intervals, nothing over the threshold
  Feed(d, kStart, 20);
  Feed(d, kStart + 90, 20);
  d.Inc(kStart + 180, 0);
  EXPECT_EQ(d.IterationsOverThreshold(), 1);
  EXPECT_FALSE(d.Primed());  // over the threshold: wait for four intervals
  now = kStart + 360;
  EXPECT_TRUE(d.Primed());
}

}  // namespace
}  // namespace qs::ratedetector
