#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/panic.h"
#include "core/select.h"
#include "core/signal.h"

namespace qs::core {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, AfterDeliversOnceAtTheRightTime) {
  const auto t0 = Clock::now();
  const WallTime w0 = WallClock::now();
  Queue<WallTime> q = After(30ms);
  EXPECT_EQ(q.Cap(), 1u);
  auto t = q.GetFor(5s);
  ASSERT_TRUE(t.has_value());
  EXPECT_GE(Clock::now() - t0, 30ms);
  EXPECT_GE(*t, w0 + 25ms);  // wall time may step a little, hence not exact
  EXPECT_EQ(q.GetFor(60ms).error(), QueueStatus::kTimeout);
}

TEST(TimerTest, ManyTimersShareOneThreadAndFireInOrder) {
  std::vector<Queue<WallTime>> qs;
  for (int i = 0; i < 50; ++i) qs.push_back(After(std::chrono::milliseconds(50 - i)));
  // The one expiring last must be the first created; each is served.
  for (int i = 49; i >= 0; --i) ASSERT_TRUE(qs[i].GetFor(5s).has_value()) << i;
}

TEST(TimerTest, StopPreventsAndDiscards) {
  Timer t(20ms);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(t.C().GetFor(60ms).error(), QueueStatus::kTimeout);

  // An expiry that was not taken is discarded by Stop, so Reset starts clean.
  Timer u(0ms);
  for (int i = 0; i < 5000 && u.C().Len() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(u.C().Len(), 1u);
  EXPECT_FALSE(u.Reset(40ms));
  EXPECT_EQ(u.C().Len(), 0u);
  const auto t0 = Clock::now();
  ASSERT_TRUE(u.C().GetFor(5s).has_value());
  EXPECT_GE(Clock::now() - t0, 35ms);
}

TEST(TimerTest, ResetOfPendingTimerPostpones) {
  Timer t(30ms);
  std::this_thread::sleep_for(10ms);
  const auto t0 = Clock::now();
  EXPECT_TRUE(t.Reset(60ms));
  ASSERT_TRUE(t.C().GetFor(5s).has_value());
  EXPECT_GE(Clock::now() - t0, 55ms);
}

TEST(TimerTest, AfterFuncRunsUnlessStopped) {
  Signal ran;
  Timer t = AfterFunc(10ms, [ran] { ran.Close(); });
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_FALSE(t.Stop());

  std::atomic<bool> ran2{false};
  Timer t2 = AfterFunc(30ms, [&ran2] { ran2 = true; });
  EXPECT_TRUE(t2.Stop());
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(ran2);
}

TEST(TickerTest, TicksPeriodically) {
  const auto t0 = Clock::now();
  Ticker tk(10ms);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tk.C().GetFor(5s).has_value());
  EXPECT_GE(Clock::now() - t0, 45ms);
}

// A consumer that does not take its ticks finds one (a recent one) waiting, and the others
// were dropped and counted.
TEST(TickerTest, DropsStaleTicks) {
  Ticker tk(5ms);
  for (int i = 0; i < 5000 && tk.Dropped() < 5; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(tk.Dropped(), 5u);
  EXPECT_EQ(tk.C().Len(), 1u);
  const WallTime before = WallClock::now();
  ASSERT_TRUE(tk.C().TryGet().has_value());
  // The next tick is a fresh one, not a backlog.
  auto next = tk.C().GetFor(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_GE(*next, before);
}

TEST(TickerTest, StopEndsTicksAndDestructionStops) {
  Ticker tk(5ms);
  ASSERT_TRUE(tk.C().GetFor(5s).has_value());
  tk.Stop();
  EXPECT_EQ(tk.C().Len(), 0u);
  EXPECT_EQ(tk.C().GetFor(30ms).error(), QueueStatus::kTimeout);
  tk.Reset(5ms);
  ASSERT_TRUE(tk.C().GetFor(5s).has_value());

  Queue<WallTime> c;
  {
    Ticker scoped(5ms);
    c = scoped.C();
  }
  (void)c.TryGet();
  EXPECT_EQ(c.GetFor(30ms).error(), QueueStatus::kTimeout);
}

TEST(TickerTest, RejectsNonPositivePeriod) {
  EXPECT_THROW(Ticker(0ms), Panic);
  EXPECT_THROW(Ticker(-1s), Panic);
}

TEST(TickerTest, UsableInSelect) {
  Ticker tk(5ms);
  Queue<int> work(1);
  int ticks = 0;
  while (ticks < 3) {
    Select(Recv(work), Recv(tk.C(), [&] { ++ticks; }), Timeout(5s));
  }
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace qs::core
