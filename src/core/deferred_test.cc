#include "core/deferred.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/task.h"

namespace qs::core {
namespace {

using namespace std::chrono_literals;

std::vector<int> Drain(const Queue<int>& q) {
  std::vector<int> out;
  while (auto v = q.TryGet()) out.push_back(*v);
  return out;
}

// Outside a scope a deferred put is an ordinary one; inside, items wait until a flush, a full
// outbox or the end of the outermost scope, in order, and nothing is left behind.
TEST(DeferredTest, HeldUntilFlushFullOutboxOrScopeEnd) {
  Queue<int> q(1000);
  PutDeferred(q, 1);
  EXPECT_EQ(Drain(q), std::vector<int>{1});
  {
    DeferScope outer;
    PutDeferred(q, 2);
    PutDeferred(q, 3);
    EXPECT_EQ(q.Len(), 0u);
    EXPECT_EQ(DeferredCount(), 2u);
    FlushDeferred();
    EXPECT_EQ(Drain(q), (std::vector<int>{2, 3}));
    {
      DeferScope inner;
      PutDeferred(q, 4);
    }
    EXPECT_EQ(q.Len(), 0u);  // only the outermost scope's end hands over
    for (int i = 5; i < 5 + static_cast<int>(kDeferredBatch); ++i) PutDeferred(q, i);
    EXPECT_EQ(q.Len(), kDeferredBatch);  // a full outbox went on its own
    EXPECT_EQ(DeferredCount(), 1u);
  }
  std::vector<int> got = Drain(q);
  ASSERT_EQ(got.size(), kDeferredBatch + 1);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i) + 4);
  EXPECT_EQ(DeferredCount(), 0u);
}

// Switching queues hands over what was held for the previous one; items of other types keep
// their own outbox. FlushDeferredIfOlder waits for the age it is given.
TEST(DeferredTest, QueuesAndTypesKeepTheirOrder) {
  Queue<int> a(10), b(10);
  Queue<std::unique_ptr<int>> c(10);
  DeferScope scope;
  PutDeferred(a, 1);
  PutDeferred(c, std::make_unique<int>(9));
  PutDeferred(b, 2);
  EXPECT_EQ(Drain(a), std::vector<int>{1});
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(c.Len(), 0u);
  FlushDeferredIfOlder(1h);
  EXPECT_EQ(b.Len(), 0u);
  std::this_thread::sleep_for(2ms);
  FlushDeferredIfOlder(1ms);
  EXPECT_EQ(Drain(b), std::vector<int>{2});
  EXPECT_EQ(**c.TryGet(), 9);
}

// The dropping form counts what found no room at the hand-over; the blocking form waits for
// the consumer; a closed queue refuses without blocking.
TEST(DeferredTest, DroppingCountsLossesBlockingWaits) {
  Queue<int> small(2);
  std::uint64_t lost = 0;
  {
    DeferScope scope;
    for (int i = 0; i < 5; ++i) TryPutDeferred(small, i, &lost);
    EXPECT_EQ(lost, 0u);
  }
  EXPECT_EQ(lost, 3u);
  EXPECT_EQ(Drain(small), (std::vector<int>{0, 1}));
  TryPutDeferred(small, 1, &lost);
  TryPutDeferred(small, 2, &lost);
  TryPutDeferred(small, 3, &lost);  // outside a scope: at once
  EXPECT_EQ(lost, 4u);
  (void)Drain(small);

  Queue<int> q(3);
  constexpr int kItems = 2000;
  Task producer = Go("producer", [q] {
    DeferScope scope;
    for (int i = 0; i < kItems; ++i) PutDeferred(q, i);
  });
  int want = 0;
  while (want < kItems) {
    auto v = q.GetFor(5s);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(*v, want++);
  }
  producer.Join();

  Queue<int> closed(4);
  closed.Close();
  {
    DeferScope scope;
    PutDeferred(closed, 1);
  }
  EXPECT_EQ(closed.Len(), 0u);
}

}  // namespace
}  // namespace qs::core
