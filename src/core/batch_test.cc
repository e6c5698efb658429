#include "core/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/task.h"

namespace qs::core {
namespace {

using namespace std::chrono_literals;

// The first batch is whatever is there; after a batch the next waits until as many as wanted
// have gathered, however the producer hands them over, and then takes all that is there up to
// the maximum.
TEST(GathererTest, AfterABatchWaitsUntilEnoughHaveGathered) {
  Queue<int> q(64);
  Gatherer<int> g(q, 8, 4, 30s);
  std::vector<int> out;
  ASSERT_TRUE(q.Put(0));
  ASSERT_EQ(g.Next(out), 1u);
  Task producer = Go("producer", [&] {
    ASSERT_TRUE(q.Put(1));
    std::this_thread::sleep_for(5ms);
    int two[] = {2, 3};
    ASSERT_EQ(q.PutBatch(two), 2u);
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(q.TryPut(4), QueueStatus::kOk);
  });
  ASSERT_EQ(g.Next(out), 4u);
  producer.Join();
  for (int i = 5; i < 17; ++i) ASSERT_TRUE(q.Put(i));
  ASSERT_EQ(g.Next(out), 8u);  // at most the maximum
  ASSERT_EQ(g.Next(out), 4u);  // the rest, as many as wanted
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

// A batch that never fills goes out once the linger is over; a queue still empty then is waited
// on as usual, and its next item goes out at once; a close ends it after the last item.
TEST(GathererTest, LingerBoundsTheWaitAndCloseEndsIt) {
  Queue<int> q(64);
  Gatherer<int> g(q, 8, 50, 10ms);
  std::vector<int> out;
  ASSERT_TRUE(q.Put(1));
  ASSERT_EQ(g.Next(out), 1u);
  ASSERT_TRUE(q.Put(2));
  ASSERT_EQ(g.Next(out), 1u);  // short of 50: out when the linger is over
  Task producer = Go("producer", [&] {
    std::this_thread::sleep_for(30ms);  // the gatherer finds the queue empty after its linger
    ASSERT_TRUE(q.Put(3));
    ASSERT_TRUE(q.Put(4));
    q.Close();
  });
  EXPECT_GE(g.Next(out), 1u);
  producer.Join();
  while (g.Next(out) > 0) {
  }
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(g.Next(out), 0u);
}

// Through a Select beside another queue: items keep their order and none is lost or taken twice
// while the producer hands them over singly and in batches, and the other queue is still served.
TEST(GathererTest, InASelectEveryItemComesOnceAndInOrder) {
  constexpr int kItems = 20000;
  Queue<int> q(256);
  Queue<int> ticks(4);
  Gatherer<int> g(q, 100, 64, 1ms);
  Task producer = Go("producer", [&] {
    std::vector<int> batch;
    for (int i = 0; i < kItems;) {
      if (i % 3 == 0) {
        ASSERT_TRUE(q.Put(i++));
        continue;
      }
      batch.clear();
      for (int k = 0; k < 7 && i < kItems; ++k) batch.push_back(i++);
      ASSERT_EQ(q.PutBatch(batch), batch.size());
      if (i % 1000 < 7) {
        ASSERT_TRUE(ticks.Put(i));
      }
    }
    q.Close();
    ticks.Close();
  });
  std::vector<int> got;
  int tick_count = 0;
  for (bool open = true; open;) {
    bool take = false;
    Select(g.Ready([&](bool items) {
             take = items;
             open = items;
           }),
           g.Linger([&] { take = true; }), Recv(ticks, [&](std::optional<int> t) { tick_count += t.has_value(); }));
    if (take) g.Take(got);
  }
  producer.Join();
  while (ticks.TryGet()) ++tick_count;
  ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  EXPECT_GT(tick_count, 0);
}

}  // namespace
}  // namespace qs::core
