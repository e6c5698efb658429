#include "core/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/timer.h"

namespace qs::core {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, TakesTheReadyCaseAndRunsOnlyItsHandler) {
  Queue<int> a(1);
  Queue<std::string> b(1);
  ASSERT_TRUE(b.Put("x"));
  int calls_a = 0;
  std::string got;
  const size_t i = Select(Recv(a, [&](std::optional<int>) { ++calls_a; }),
                          Recv(b, [&](const std::optional<std::string>& v) { got = *v; }), Timeout(5s));
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(calls_a, 0);
  EXPECT_EQ(got, "x");
}

TEST(SelectTest, DefaultMakesItNonBlocking) {
  Queue<int> a(1);
  bool defaulted = false;
  EXPECT_EQ(Select(Recv(a), Default([&] { defaulted = true; })), 1u);
  EXPECT_TRUE(defaulted);
  ASSERT_TRUE(a.Put(3));
  auto r = Recv(a);
  EXPECT_EQ(Select(r, Default()), 0u);
  EXPECT_EQ(r.Value(), 3);
}

TEST(SelectTest, DeadlineFiresWhenNothingIsReady) {
  Queue<int> a(0);
  Signal s;
  const auto t0 = Clock::now();
  EXPECT_EQ(Select(Recv(a), Recv(s), Timeout(30ms)), 2u);
  EXPECT_GE(Clock::now() - t0, 30ms);
  // A deadline already past is taken at once, after the queues had their chance.
  Queue<int> ready(1);
  ASSERT_TRUE(ready.Put(1));
  EXPECT_EQ(Select(Timeout(-1s), Recv(ready)), 1u);
  EXPECT_EQ(Select(Timeout(-1s), Recv(a)), 0u);
}

TEST(SelectTest, ClosedQueueAndRaisedSignalAreReady) {
  Queue<int> q(2);
  ASSERT_TRUE(q.Put(1));
  q.Close();
  auto r = Recv(q);
  EXPECT_EQ(Select(r), 0u);
  EXPECT_EQ(r.Value(), 1);  // drain first
  auto r2 = Recv(q);
  EXPECT_EQ(Select(r2, Timeout(5s)), 0u);
  EXPECT_TRUE(r2.Closed());
  EXPECT_FALSE(r2.Value().has_value());

  Signal stop;
  stop.Close();
  bool stopped = false;
  EXPECT_EQ(Select(Recv(Queue<int>(1)), Recv(stop, [&] { stopped = true; })), 1u);
  EXPECT_TRUE(stopped);

  // Sending to a closed queue is ready too, and refused.
  bool sent = true;
  EXPECT_EQ(Select(Send(q, 5, [&](bool ok) { sent = ok; }), Timeout(5s)), 0u);
  EXPECT_FALSE(sent);
}

TEST(SelectTest, ReusedCaseShowsOnlyTheLatestOutcome) {
  Queue<int> q(1);
  Signal stop;
  auto r = Recv(q);
  ASSERT_TRUE(q.Put(4));
  EXPECT_EQ(Select(r, Recv(stop)), 0u);
  EXPECT_EQ(r.Value(), 4);
  Task closer = Go("closer", [&] {
    std::this_thread::sleep_for(10ms);
    q.Close();
  });
  EXPECT_EQ(Select(r, Recv(stop)), 0u);  // parked, then woken by the close
  EXPECT_TRUE(r.Closed());
  EXPECT_FALSE(r.Value().has_value());
  closer.Join();
}

TEST(SelectTest, NilQueueIsNeverReady) {
  Queue<int> nil;
  EXPECT_EQ(Select(Recv(nil), Send(nil, 1), Timeout(10ms)), 2u);
}

TEST(SelectTest, ParkedSelectWokenByPutAndByClose) {
  Queue<int> a(0);
  Queue<int> b(4);
  Signal stop;
  std::vector<std::string> log;
  Task t = Go("selector", [&] {
    for (;;) {
      bool done = false;
      Select(Recv(a, [&](std::optional<int> v) { log.push_back("a" + std::to_string(*v)); }),
             Recv(b, [&](std::optional<int> v) { log.push_back(v ? "b" + std::to_string(*v) : "b-closed"); }),
             Recv(stop, [&] { done = true; }));
      if (done) return;
    }
  });
  ASSERT_TRUE(a.Put(1));  // rendezvous: returns once the select has taken it
  ASSERT_TRUE(b.Put(2));
  std::this_thread::sleep_for(20ms);
  stop.Close();
  t.Join();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "a1");
  EXPECT_EQ(log[1], "b2");
}

TEST(SelectTest, SendCaseHandsOverToAParkedReceiver) {
  Queue<int> out(0);
  Queue<int> other(0);
  std::atomic<int> got{0};
  Task rx = Go("receiver", [&] { got = *out.Get(); });
  auto s = Send(out, 7);
  EXPECT_EQ(Select(Recv(other), s, Timeout(5s)), 1u);
  EXPECT_TRUE(s.Sent());
  rx.Join();
  EXPECT_EQ(got, 7);
}

// Two selects facing each other over rendezvous queues: one sends on q1 while receiving on q2,
// the other the reverse. Exactly one hand-off happens per round.
TEST(SelectTest, SelectToSelectRendezvous) {
  Queue<int> q1(0);
  Queue<int> q2(0);
  constexpr int kRounds = 2000;
  std::atomic<int> a_sent{0}, a_recv{0}, b_sent{0}, b_recv{0};
  Task a = Go("a", [&] {
    for (int i = 0; i < kRounds; ++i) {
      Select(Send(q1, i, [&](bool ok) { a_sent += ok; }), Recv(q2, [&](std::optional<int> v) { a_recv += v.has_value(); }));
    }
  });
  Task b = Go("b", [&] {
    for (int i = 0; i < kRounds; ++i) {
      Select(Send(q2, i, [&](bool ok) { b_sent += ok; }), Recv(q1, [&](std::optional<int> v) { b_recv += v.has_value(); }));
    }
  });
  a.Join();
  b.Join();
  EXPECT_EQ(a_sent, b_recv);
  EXPECT_EQ(b_sent, a_recv);
  EXPECT_EQ(a_sent + a_recv, kRounds);
}

// Several selects competing for items spread over several queues, with timeouts going off in
// between: every item is taken exactly once.
TEST(SelectTest, RacingSelectsTakeEveryItemExactlyOnce) {
  constexpr int kQueues = 4;
  constexpr int kConsumers = 4;
  constexpr int kItems = 20000;
  std::vector<Queue<int>> qs;
  for (int i = 0; i < kQueues; ++i) qs.emplace_back(i % 2 == 0 ? 0 : 3);
  Signal done;
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<Task> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(Go("consumer", [&, c] {
      auto take = [&](std::optional<int> v) {
        if (v) got[c].push_back(*v);
      };
      bool stop = false;
      while (!stop) {
        Select(Recv(qs[0], take), Recv(qs[1], take), Recv(qs[2], take), Recv(qs[3], take), Timeout(1ms),
               Recv(done, [&] { stop = true; }));
      }
      // Drain what is left without blocking.
      for (bool more = true; more;) {
        more = false;
        for (auto& q : qs) {
          while (auto v = q.TryGet()) {
            got[c].push_back(*v);
            more = true;
          }
        }
      }
    }));
  }
  std::vector<Task> producers;
  for (int p = 0; p < kQueues; ++p) {
    producers.push_back(Go("producer", [&, p] {
      for (int i = p; i < kItems; i += kQueues) ASSERT_TRUE(qs[p].Put(i));
    }));
  }
  for (auto& t : producers) t.Join();
  done.Close();
  for (auto& t : consumers) t.Join();
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[i], i);
}

// Select over several queues and a timer takes exactly one item per call.
TEST(SelectTest, OneItemPerSelectAcrossQueuesAndTimer) {
  Queue<int> a(4), b(4);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.Put(i));
    ASSERT_TRUE(b.Put(10 + i));
  }
  Timer timer(0ms);
  // Let the timer expire: all three sources are ready.
  for (int i = 0; i < 5000 && timer.C().Len() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(timer.C().Len(), 1u);
  int taken = 0;
  size_t timer_hits = 0;
  for (int round = 0; round < 7; ++round) {
    const size_t i = Select(Recv(a), Recv(b), Recv(timer.C()), Timeout(1s));
    ASSERT_NE(i, 3u);
    ++taken;
    if (i == 2) ++timer_hits;
    EXPECT_EQ(a.Len() + b.Len() + timer.C().Len(), static_cast<size_t>(7 - taken));
  }
  EXPECT_EQ(timer_hits, 1u);
  EXPECT_EQ(Select(Recv(a), Recv(b), Recv(timer.C()), Default()), 3u);
}

// Ready cases are chosen at random, so a busy queue cannot starve another.
TEST(SelectTest, ReadyCasesAreChosenFairly) {
  Queue<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(a.Put(i));
    ASSERT_TRUE(b.Put(i));
  }
  int from_a = 0;
  for (int i = 0; i < 1000; ++i) from_a += Select(Recv(a), Recv(b)) == 0;
  EXPECT_GT(from_a, 350);
  EXPECT_LT(from_a, 650);
}

// Filled is ready once enough items are there (all the queue holds, when asked for more), when
// the queue is closed, or for a rendezvous queue when a sender waits; it never takes anything.
TEST(SelectTest, FilledIsReadyOnceEnoughItemsAreThere) {
  struct Case {
    const char* name;
    size_t cap, want, items;
    bool close, ready, has_items;
  };
  const Case cases[] = {
      {"fewer than wanted", 4, 2, 1, false, false, false},
      {"as many as wanted", 4, 2, 2, false, true, true},
      {"more wanted than fit", 4, 10, 4, false, true, true},
      {"nothing wanted is one", 4, 0, 1, false, true, true},
      {"nothing there", 4, 0, 0, false, false, false},
      {"closed with items", 4, 3, 1, true, true, true},
      {"closed and drained", 4, 3, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<int> q(c.cap);
    for (size_t i = 0; i < c.items; ++i) ASSERT_TRUE(q.Put(static_cast<int>(i)));
    if (c.close) q.Close();
    auto f = Filled(q, c.want);
    EXPECT_EQ(Select(f, Default()), c.ready ? 0u : 1u);
    if (c.ready) {
      EXPECT_EQ(f.HasItems(), c.has_items);
    }
    EXPECT_EQ(q.Len(), c.items);
  }
  Queue<int> nil;
  EXPECT_EQ(Select(Filled(nil, 1), Default()), 1u);
}

// A parked Filled sleeps through puts that leave the queue short of what it waits for and is
// woken by the put that completes it, by a sender parking on a rendezvous queue, or by a close.
TEST(SelectTest, ParkedFilledIsWokenOnlyWhenFilledOrClosed) {
  Queue<int> q(8);
  std::atomic<bool> woke{false};
  bool items = false;
  Task t = Go("gatherer", [&] {
    EXPECT_EQ(Select(Filled(q, 3, [&](bool has) { items = has; }), Timeout(30s)), 0u);
    woke = true;
  });
  ASSERT_TRUE(q.Put(1));
  int two[] = {2};
  ASSERT_EQ(q.PutBatch(two), 1u);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  ASSERT_EQ(q.TryPut(3), QueueStatus::kOk);
  t.Join();
  EXPECT_TRUE(items);
  EXPECT_EQ(q.Len(), 3u);

  Queue<int> rendezvous(0);
  Task r = Go("rendezvous", [&] {
    auto f = Filled(rendezvous, 5);
    EXPECT_EQ(Select(f, Timeout(30s)), 0u);
    EXPECT_TRUE(f.HasItems());
    EXPECT_EQ(rendezvous.Get(), 7);
  });
  ASSERT_TRUE(rendezvous.Put(7));
  r.Join();

  Queue<int> closing(8);
  Task c = Go("closing", [&] {
    auto f = Filled(closing, 2);
    EXPECT_EQ(Select(f, Timeout(30s)), 0u);
    EXPECT_FALSE(f.HasItems());
  });
  std::this_thread::sleep_for(10ms);
  closing.Close();
  c.Join();
}

// Wake-up latency of a select parked on several queues. The bound is generous so that a loaded
// two-core machine (or ThreadSanitizer) does not make it flaky; precise figures are in
// bench/core.
TEST(SelectTest, MultiQueueWakeUpLatency) {
  constexpr int kRounds = 200;
  std::vector<Queue<TimePoint>> qs;
  for (int i = 0; i < 4; ++i) qs.emplace_back(1);
  Queue<int> ack(0);
  std::vector<double> lat_us;
  lat_us.reserve(kRounds);
  Task consumer = Go("consumer", [&] {
    for (int r = 0; r < kRounds; ++r) {
      TimePoint sent{};
      auto take = [&](std::optional<TimePoint> t) { sent = *t; };
      Select(Recv(qs[0], take), Recv(qs[1], take), Recv(qs[2], take), Recv(qs[3], take));
      lat_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      ASSERT_TRUE(ack.Put(r));
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    std::this_thread::sleep_for(200us);  // let the consumer park
    ASSERT_TRUE(qs[r % 4].Put(Clock::now()));
    ASSERT_TRUE(ack.Get().has_value());
  }
  consumer.Join();
  std::sort(lat_us.begin(), lat_us.end());
  const double p50 = lat_us[lat_us.size() / 2];
  RecordProperty("p50_us", std::to_string(p50));
  EXPECT_LT(p50, 5000.0) << "median wake-up latency " << p50 << " us";
}

}  // namespace
}  // namespace qs::core
