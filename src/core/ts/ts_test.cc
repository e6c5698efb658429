#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include "format/format.h"

namespace qs::core::ts {
namespace {

using std::chrono::system_clock;

TEST(TsTest, FromTimeTruncatesToWholeSecondsAnd32Bits) {
  EXPECT_EQ(Ts::FromTime(system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999))), Ts(1'700'000'000));
  // 2^32 + 5 seconds wraps to 5: the wire keeps 32 bits.
  EXPECT_EQ(Ts::FromTime(system_clock::time_point(std::chrono::seconds((int64_t{1} << 32) + 5))), Ts(5));
  // Before the epoch rounds down, not towards zero.
  EXPECT_EQ(Ts::FromTime(system_clock::time_point(std::chrono::milliseconds(-1))), Ts(0xFFFFFFFF));
}

TEST(TsTest, TimeRoundTrips) {
  const Ts t(1'700'000'123);
  EXPECT_EQ(Ts::FromTime(t.Time()), t);
  EXPECT_EQ(t.Time().time_since_epoch(), std::chrono::seconds(1'700'000'123));
}

TEST(TsTest, NowFollowsTheSystemClock) {
  const Ts before = Ts::FromTime(system_clock::now());
  const Ts now = Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now.Seconds() - before.Seconds(), 1u);
}

TEST(TsTest, RandomlyWithinNextMatchesTheMd5Spread) {
  // Expected values computed independently from MD5 over the big-endian bytes of t + offset.
  struct Case {
    uint32_t t, n, offset, want;
  };
  const Case cases[] = {
      {1'700'000'000, 3600, 0, 1'700'002'487},  // MD5 prefix 3fbf4b67
      {1'700'000'000, 3600, 7, 1'700'003'172},  // MD5 prefix 159d17c4
      {0, 60, 0, 44},                           // MD5 prefix f1d3ff84
      {0xFFFFFFFF, 1000, 1, 563},               // t + offset wraps to 0; the sum wraps too
      {1234, 1, 0, 1234},                       // a window of one second never moves
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.n, c.offset), Ts(c.want)) << c.t << " " << c.n << " " << c.offset;
  }
  EXPECT_EQ(Ts(1'700'000'000).RandomlyWithinNext(3600), Ts(1'700'002'487));
}

TEST(TsTest, ZeroWindowDoesNotDivideByZero) { EXPECT_EQ(Ts(99).RandomlyWithinNext(0), Ts(99)); }

TEST(TsTest, PrintsAsDecimalSeconds) { EXPECT_EQ(format::Sprintf("%v %d", Ts(1000), Ts(7).Seconds()), "1000 7"); }

}  // namespace
}  // namespace qs::core::ts
