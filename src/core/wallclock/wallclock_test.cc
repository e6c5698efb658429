#include "core/wallclock/wallclock.h"

#include <gtest/gtest.h>

#include "core/select.h"
#include "core/task.h"

namespace qs::core::wallclock {
namespace {

using namespace std::chrono_literals;

const WallTime kStart = WallTime(std::chrono::seconds(1'700'000'000));

TEST(FakeClockTest, WaitEndsWhenTheClockReachesItsTime) {
  FakeClock clock(kStart);
  auto q = clock.At(kStart + 2s);
  EXPECT_FALSE(q.TryGet().has_value());
  clock.Advance(1999ms);
  EXPECT_FALSE(q.TryGet().has_value());
  clock.Advance(1ms);
  auto got = q.TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kStart + 2s);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, PastTimeIsReadyAtOnce) {
  FakeClock clock(kStart);
  auto got = clock.At(kStart - 1s).TryGet();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kStart);
}

TEST(FakeClockTest, WakesATaskBlockedOnIt) {
  FakeClock clock(kStart);
  Queue<WallTime> woke(1);
  Task t = Go("waiter", [&] { woke.Put(*clock.At(kStart + 1s).Get()); });
  ASSERT_TRUE(clock.AwaitWaiters(1, 5s));
  clock.Set(kStart + 3s);
  auto got = woke.GetFor(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kStart + 3s);
  t.Join();
}

TEST(SystemClockTest, AtDeliversAfterTheWallTime) {
  Clock& c = System();
  const WallTime want = c.Now() + 30ms;
  auto got = c.At(want).GetFor(5s);
  ASSERT_TRUE(got.has_value());
  // Monotonic and wall clocks may disagree by a hair; never by a whole period.
  EXPECT_GE(*got, want - 5ms);
  auto past = c.At(c.Now() - 1s).GetFor(5s);
  EXPECT_TRUE(past.has_value());
}

}  // namespace
}  // namespace qs::core::wallclock
