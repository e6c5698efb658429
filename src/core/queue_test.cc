#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "core/task.h"

namespace qs::core {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, FifoWithinCapacityAndTryOps) {
  Queue<int> q(3);
  EXPECT_EQ(q.Cap(), 3u);
  EXPECT_EQ(q.TryGet().error(), QueueStatus::kEmpty);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.TryPut(i), QueueStatus::kOk);
  int keep = 7;
  EXPECT_EQ(q.TryPut(std::move(keep)), QueueStatus::kFull);
  EXPECT_EQ(q.Len(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.TryGet().value(), i);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(QueueTest, DrainAfterCloseThenClosed) {
  Queue<std::string> q(4);
  ASSERT_TRUE(q.Put("a"));
  ASSERT_TRUE(q.Put("b"));
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());  // idempotent; only the first call closes
  EXPECT_FALSE(q.Put("c"));
  EXPECT_EQ(q.TryPut(std::string("d")), QueueStatus::kClosed);
  EXPECT_EQ(q.Get(), "a");
  EXPECT_EQ(q.TryGet().value(), "b");
  EXPECT_EQ(q.Get(), std::nullopt);
  EXPECT_EQ(q.TryGet().error(), QueueStatus::kClosed);
  EXPECT_EQ(q.GetFor(1s).error(), QueueStatus::kClosed);
}

TEST(QueueTest, NilQueueActsClosedAndNeverBlocks) {
  Queue<int> nil;
  EXPECT_FALSE(nil);
  EXPECT_FALSE(nil.Put(1));
  EXPECT_EQ(nil.Get(), std::nullopt);
  EXPECT_EQ(nil.TryPut(1), QueueStatus::kClosed);
  EXPECT_FALSE(nil.Close());
  EXPECT_TRUE(nil.IsClosed());
}

TEST(QueueTest, MoveOnlyItemsAndRangeFor) {
  Queue<std::unique_ptr<int>> q(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Put(std::make_unique<int>(i)));
  q.Close();
  int want = 0;
  for (std::unique_ptr<int>& p : q) EXPECT_EQ(*p, want++);
  EXPECT_EQ(want, 5);
}

// Batches keep FIFO order across a waiting consumer, a full buffer with parked producers and a
// rendezvous, never exceed max, and end with 0 once closed and drained.
TEST(QueueTest, GetBatchTakesWhatIsThereInOrder) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{16}}) {
    SCOPED_TRACE(cap);
    Queue<std::unique_ptr<int>> q(cap);
    constexpr int kItems = 20000;
    Task producer = Go("producer", [q] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Put(std::make_unique<int>(i)));
      q.Close();
    });
    std::vector<std::unique_ptr<int>> batch;
    int want = 0;
    for (;;) {
      batch.clear();
      const size_t n = q.GetBatch(batch, 7);
      ASSERT_EQ(n, batch.size());
      ASSERT_LE(n, 7u);
      if (n == 0) break;
      for (auto& p : batch) ASSERT_EQ(*p, want++);
    }
    producer.Join();
    EXPECT_EQ(want, kItems);
    EXPECT_EQ(q.GetBatch(batch, 7), 0u);
  }
  Queue<int> nil;
  std::vector<int> out;
  EXPECT_EQ(nil.GetBatch(out, 4), 0u);
}

// A blocked producer or consumer is released by Close with the "closed" answer, for both a
// full buffered queue and a rendezvous.
TEST(QueueTest, CloseReleasesBlockedProducersAndConsumers) {
  for (size_t cap : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(cap);
    Queue<int> full(cap);
    for (size_t i = 0; i < cap; ++i) ASSERT_EQ(full.TryPut(static_cast<int>(i)), QueueStatus::kOk);
    std::atomic<int> put_result{-1};
    Task producer = Go("producer", [&] { put_result = full.Put(99) ? 1 : 0; });

    Queue<int> empty(cap);
    std::atomic<int> get_result{-1};
    Task consumer = Go("consumer", [&] { get_result = empty.Get().has_value() ? 1 : 0; });

    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(put_result, -1);
    EXPECT_EQ(get_result, -1);
    full.Close();
    empty.Close();
    producer.Join();
    consumer.Join();
    EXPECT_EQ(put_result, 0);
    EXPECT_EQ(get_result, 0);
    // What was buffered before the close is still delivered, and nothing of the refused put.
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(full.Get(), static_cast<int>(i));
    EXPECT_EQ(full.Get(), std::nullopt);
  }
}

TEST(QueueTest, RendezvousSenderReturnsOnlyAfterHandOff) {
  Queue<int> q(0);
  EXPECT_EQ(q.TryPut(1), QueueStatus::kFull);  // nobody receiving
  std::atomic<bool> put_done{false};
  Task sender = Go("sender", [&] {
    EXPECT_TRUE(q.Put(42));
    put_done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(put_done);
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Get(), 42);
  sender.Join();
  EXPECT_TRUE(put_done);
}

TEST(QueueTest, GetForTimesOutThenStillWorks) {
  Queue<int> q(1);
  const auto t0 = Clock::now();
  EXPECT_EQ(q.GetFor(30ms).error(), QueueStatus::kTimeout);
  EXPECT_GE(Clock::now() - t0, 30ms);
  // The timed-out waiter must have left the queue: the next item goes to the next Get.
  ASSERT_TRUE(q.Put(5));
  EXPECT_EQ(q.GetFor(1s).value(), 5);
}

// Many producers, several consumers, small buffer: every item arrives exactly once.
TEST(QueueTest, NoItemLostOrDuplicatedUnderContention) {
  constexpr int kProducers = 6;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  for (size_t cap : {size_t{0}, size_t{1}, size_t{16}}) {
    SCOPED_TRACE(cap);
    Queue<int> q(cap);
    std::vector<std::vector<int>> got(kConsumers);
    std::vector<Task> tasks;
    for (int c = 0; c < kConsumers; ++c) {
      tasks.push_back(Go("consumer", [&q, &mine = got[c]] {
        while (auto v = q.Get()) mine.push_back(*v);
      }));
    }
    std::vector<Task> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(Go("producer", [&q, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Put(p * kPerProducer + i));
      }));
    }
    for (auto& t : producers) t.Join();
    q.Close();
    for (auto& t : tasks) t.Join();
    std::vector<int> seen(kProducers * kPerProducer, 0);
    for (const auto& mine : got) {
      // Items of one producer reach any one consumer in the order they were put.
      std::vector<int> last(kProducers, -1);
      for (int v : mine) {
        ++seen[v];
        EXPECT_GT(v % kPerProducer, last[v / kPerProducer]);
        last[v / kPerProducer] = v % kPerProducer;
      }
    }
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "item " << i;
  }
}

// Producers racing a close: every put that reported success is received, none that reported
// failure is, and nobody hangs.
TEST(QueueTest, PutsRacingCloseAreEitherDeliveredOrRefused) {
  for (int round = 0; round < 20; ++round) {
    Queue<int> q(round % 3);
    std::atomic<int> accepted{0};
    std::vector<Task> producers;
    for (int p = 0; p < 4; ++p) {
      producers.push_back(Go("producer", [&] {
        for (int i = 0; i < 200; ++i) {
          if (!q.Put(i)) return;
          ++accepted;
        }
      }));
    }
    int received = 0;
    Task consumer = Go("consumer", [&] {
      for (int i = 0; i < 50; ++i) {
        if (q.Get()) ++received;
      }
      q.Close();
      while (q.Get()) ++received;
    });
    consumer.Join();
    for (auto& t : producers) t.Join();
    EXPECT_EQ(received, accepted.load());
  }
}

TEST(SignalTest, BroadcastsToEveryWaiterAndStaysRaised) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  EXPECT_FALSE(s.WaitFor(10ms));
  std::atomic<int> woken{0};
  std::vector<Task> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(Go("waiter", [&] {
      s.Wait();
      ++woken;
    }));
  }
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Close());
  for (auto& t : waiters) t.Join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(s.WaitFor(0ms));
  Signal copy = s;
  EXPECT_TRUE(copy.IsClosed());
}

}  // namespace
}  // namespace qs::core
