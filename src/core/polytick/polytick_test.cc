#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/task.h"

namespace qs::core::polytick {
namespace {

using namespace std::chrono_literals;
using wallclock::FakeClock;

WallTime At(double seconds) {
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds)));
}

std::optional<WallTime> NextTick(const Queue<WallTime>& q) {
  auto got = q.GetFor(5s);
  if (!got) return std::nullopt;
  return *got;
}

bool IsClosedAndEmpty(const Queue<WallTime>& q) {
  auto got = q.GetFor(5s);
  return !got && got.error() == QueueStatus::kClosed;
}

// A ticker on a fake clock that starts at `start`; the test moves the clock once the ticker
// task is asleep on it.
struct FakeTicker {
  explicit FakeTicker(double start, Duration interval = 1s, Duration offset = 1s)
      : clock(At(start)), ticker(New(interval, offset, clock)) {}
  ~FakeTicker() {
    ticker->Stop();
    ticker->Ended().Wait();  // the task reads the clock until then
  }

  // Moves the clock to t once the ticker waits for its next deadline.
  void MoveTo(double t) {
    ASSERT_TRUE(clock.AwaitWaiters(1, 5s));
    clock.Set(At(t));
  }

  // Moves the clock to t and returns once the ticker has handled it (any tick dispatched) and
  // waits for a later deadline.
  void TickAt(double t) {
    MoveTo(t);
    for (int i = 0; i < 5000; ++i) {
      auto w = clock.EarliestWait();
      if (w && *w > At(t)) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "ticker did not go back to sleep after " << t;
  }

  FakeClock clock;
  std::shared_ptr<Ticker> ticker;
};

TEST(PolytickTest, AlignsTicksToWholeSecondsOfTheWallClock) {
  FakeTicker f(1000.3);
  auto sub = f.ticker->Subscribe("SampleMetrics");
  auto c = sub->C();
  f.MoveTo(1000.9);
  f.MoveTo(1001.0);
  EXPECT_EQ(NextTick(c), At(1001));
  f.MoveTo(1002.25);
  EXPECT_EQ(NextTick(c), At(1002));
  EXPECT_EQ(c.Len(), 0u);
}

TEST(PolytickTest, FirstTickTimingFollowsTheOffset) {
  struct Case {
    double start;
    Duration interval, offset;
    double first;  // the first deadline
  };
  const Case cases[] = {
      {1000.0, 1s, 1s, 1001.0},      // exactly on a whole second: a full second later
      {1000.0, 1s, 0s, 1000.0},      // offset 0 on the boundary: at once
      {1000.3, 1s, 250ms, 1001.25},  // past the offset within the interval
      {1000.1, 1s, 250ms, 1000.25},  // before the offset
      {1000.3, 1s, -1ns, 1001.3},    // negative: no alignment, one interval later
      {1000.3, 500ms, 1s, 1001.0},   // offset beyond the interval: waits for it in full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    FakeTicker f(c.start, c.interval, c.offset);
    ASSERT_TRUE(f.clock.AwaitWaiters(1, 5s));
    if (c.first == c.start) {
      // Ticked at once (before anyone could subscribe); now waits one interval on.
      EXPECT_EQ(f.clock.EarliestWait(), At(c.first) + c.interval);
      continue;
    }
    EXPECT_EQ(f.clock.EarliestWait(), At(c.first));
    auto q = f.ticker->Subscribe("x")->C();
    f.MoveTo(c.first);
    EXPECT_EQ(NextTick(q), At(c.first));
  }
}

TEST(PolytickTest, TicksNeverRepeatASecondWhenTheClockStepsOrStalls) {
  FakeTicker f(1000.5);
  auto c = f.ticker->Subscribe("s")->C();
  f.MoveTo(1001.0);
  EXPECT_EQ(NextTick(c), At(1001));
  // A stall: the missed deadlines are passed over and the tick carries the latest one.
  f.MoveTo(1004.7);
  EXPECT_EQ(NextTick(c), At(1004));
  // The clock steps back a little: nothing until it reaches the next second again.
  f.MoveTo(1004.2);
  f.MoveTo(1004.99);
  EXPECT_EQ(c.Len(), 0u);
  f.MoveTo(1005.0);
  EXPECT_EQ(NextTick(c), At(1005));
  // A big step back starts again from the new time, in phase.
  f.MoveTo(900.4);
  f.MoveTo(901.0);
  EXPECT_EQ(NextTick(c), At(901));
}

TEST(PolytickTest, SlowSubscriberLosesStaleTicksWithoutDelayingOthers) {
  FakeTicker f(999.5);
  auto fast = f.ticker->Subscribe("a-fast")->C();
  auto slow = f.ticker->Subscribe("b-slow")->C();
  auto idle = f.ticker->Subscribe("c-idle");  // never asks for its queue
  // The slow one reads at 2.5 ticks per cycle: after ticks 1..5 it has read at 1002.5 and
  // 1005.0 (after that tick), finding the newest tick each time.
  std::vector<WallTime> slow_got;
  for (int s = 1000; s <= 1005; ++s) {
    f.TickAt(s);
    EXPECT_EQ(NextTick(fast), At(s));  // on time, every time
    if (s == 1002) {
      f.clock.Set(At(1002.5));
      slow_got.push_back(*NextTick(slow));
    }
  }
  slow_got.push_back(*NextTick(slow));
  EXPECT_EQ(slow_got, (std::vector<WallTime>{At(1002), At(1005)}));
  const auto d = f.ticker->DroppedDetails();
  // 1000 and 1001 were replaced unread; 1003 and 1004 too.
  EXPECT_EQ(d, (std::map<std::string, int64_t>{{"a-fast", 0}, {"b-slow", 4}, {"c-idle", 0}, {"ticker", 4}}));
  (void)idle;
}

TEST(PolytickTest, SlowSubscriberDoesNotDelayOthersOnTheRealClock) {
  auto ticker = New(20ms, 0ns);
  auto stuck = ticker->Subscribe("stuck")->C();
  auto live = ticker->Subscribe("live")->C();
  WallTime prev{};
  for (int i = 0; i < 10; ++i) {
    auto t = NextTick(live);
    ASSERT_TRUE(t.has_value());
    // Delivered at its deadline (aligned to the interval), not behind the stuck consumer.
    EXPECT_EQ(t->time_since_epoch() % 20ms, Duration::zero());
    EXPECT_LT(WallClock::now() - *t, 200ms);
    if (i > 0) {
      EXPECT_GT(*t, prev);
    }
    prev = *t;
  }
  EXPECT_EQ(stuck.Len(), 1u);
  EXPECT_GE(ticker->DroppedDetails().at("stuck"), 8);
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(0s) == false);
}

TEST(PolytickTest, StopClosesEveryQueueAndFinishFiresAfterTheLastUnsubscribe) {
  FakeTicker f(1000.5);
  auto a = f.ticker->Subscribe("a");
  auto b = f.ticker->Subscribe("b");
  auto dry = f.ticker->DrySubscribe("sniffer.Run.lo");
  auto qa = a->C();
  f.MoveTo(1001.0);
  EXPECT_EQ(NextTick(qa), At(1001));
  f.ticker->Stop();
  f.ticker->Stop();  // idempotent
  EXPECT_TRUE(IsClosedAndEmpty(qa));
  EXPECT_TRUE(IsClosedAndEmpty(b->C()));
  EXPECT_TRUE(IsClosedAndEmpty(dry->C()));
  const Signal finish = f.ticker->FinishCh();
  EXPECT_FALSE(finish.IsClosed());
  a->Unsubscribe();
  dry->Unsubscribe();
  EXPECT_FALSE(finish.IsClosed());
  b->Unsubscribe();
  EXPECT_TRUE(finish.WaitFor(5s));
  b->Unsubscribe();  // a second call changes nothing
  EXPECT_EQ(f.ticker->String(),
            "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
  // A subscription after Stop comes closed, and its Unsubscribe finds the finish raised.
  auto late = f.ticker->Subscribe("late");
  EXPECT_TRUE(IsClosedAndEmpty(late->C()));
  late->Unsubscribe();
  EXPECT_TRUE(f.ticker->FinishCh().IsClosed());
}

TEST(PolytickTest, StopWithNobodyRegisteredFinishesAtOnce) {
  FakeTicker f(1000.5);
  EXPECT_EQ(f.ticker->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 0}}));
  f.ticker->Stop();
  EXPECT_TRUE(f.ticker->FinishCh().WaitFor(0s));
  EXPECT_TRUE(f.ticker->Stopped());
}

TEST(PolytickTest, StopDuringAlignmentDeliversNothing) {
  FakeTicker f(1000.2);
  auto q = f.ticker->Subscribe("a")->C();
  ASSERT_TRUE(f.clock.AwaitWaiters(1, 5s));
  f.ticker->Stop();
  EXPECT_TRUE(IsClosedAndEmpty(q));
  f.clock.Set(At(1005));
  EXPECT_TRUE(IsClosedAndEmpty(q));
}

TEST(PolytickTest, ResubscribingTakesOverTheNameAndItsCount) {
  FakeTicker f(999.5);
  auto first = f.ticker->Subscribe("DigestQueue");
  auto q1 = first->C();
  f.TickAt(1000);
  f.TickAt(1001);  // the 1000 tick is replaced unread
  EXPECT_EQ(f.ticker->DroppedDetails().at("DigestQueue"), 1);

  auto second = f.ticker->Subscribe("DigestQueue");
  EXPECT_EQ(NextTick(q1), At(1001));  // what was queued stays readable
  EXPECT_TRUE(IsClosedAndEmpty(q1));
  // The old record's Unsubscribe must not take the name from its successor.
  first->Unsubscribe();
  EXPECT_TRUE(f.ticker->IsSubscribed("DigestQueue"));
  auto q2 = second->C();
  f.MoveTo(1002);
  EXPECT_EQ(NextTick(q2), At(1002));
  EXPECT_EQ(f.ticker->DroppedDetails().at("DigestQueue"), 1);

  f.ticker->Stop();
  EXPECT_TRUE(IsClosedAndEmpty(q2));  // the successor is still known to Stop
  EXPECT_FALSE(f.ticker->FinishCh().IsClosed());
  second->Unsubscribe();
  EXPECT_TRUE(f.ticker->FinishCh().IsClosed());
}

TEST(PolytickTest, ResubscribingOverADrySubscriptionKeepsTheNewOne) {
  FakeTicker f(999.5);
  auto dry = f.ticker->DrySubscribe("sniffer.Run.eth0");
  auto live = f.ticker->Subscribe("sniffer.Run.eth0");
  dry->Unsubscribe();
  EXPECT_TRUE(f.ticker->IsSubscribed("sniffer.Run.eth0"));
  auto q = live->C();
  f.MoveTo(1000);
  EXPECT_EQ(NextTick(q), At(1000));
}

TEST(PolytickTest, StringListsSubscribersSorted) {
  FakeTicker f(999.5);
  auto z = f.ticker->Subscribe("SendLoop");
  auto a = f.ticker->DrySubscribe("CsvWriter");
  EXPECT_EQ(f.ticker->String(),
            "polytick.ticker{subscribers:{CsvWriter(chClosed:true),SendLoop(chClosed:false)}, stopChClosed:false, "
            "finishChClosed:false, dropped:0}");
  EXPECT_EQ(z->Name(), "SendLoop");
}

TEST(PolytickTest, PeriodDeliversEveryNthTick) {
  FakeTicker f(999.5);
  auto sub = f.ticker->Subscribe("p");
  sub->SetPeriod(2, 0);
  auto q = sub->C();
  std::vector<WallTime> got;
  for (int s = 1000; s <= 1003; ++s) {
    f.TickAt(s);
    if (auto t = q.TryGet()) got.push_back(*t);
  }
  EXPECT_EQ(got, (std::vector<WallTime>{At(1000), At(1002)}));
}

TEST(PolytickTest, NonPositiveIntervalIsAProgrammingError) { EXPECT_THROW(New(0s, 0s), Panic); }

TEST(PolytickTest, ConcurrentSubscribersAndStop) {
  // Many tasks subscribe, read and unsubscribe while the ticker runs and stops.
  auto ticker = New(1ms, -1ns);
  std::vector<Task> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(Go("sub", [ticker, i] {
      auto sub = ticker->Subscribe("s" + std::to_string(i % 4));
      for (WallTime t : sub->C()) (void)t;
      sub->Unsubscribe();
    }));
  }
  std::this_thread::sleep_for(30ms);
  (void)ticker->String();
  ticker->Stop();
  for (Task& t : tasks) t.Join();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(5s));
}

}  // namespace
}  // namespace qs::core::polytick
