#include "core/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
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

// Batches of every size through queues of every kind, against a consumer that mixes waiting
// takes and batch takes: every item arrives once, in order.
TEST(QueueTest, PutBatchDeliversEverythingInOrder) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{3}, size_t{64}}) {
    SCOPED_TRACE(cap);
    Queue<std::unique_ptr<int>> q(cap);
    constexpr int kItems = 20000;
    Task producer = Go("producer", [q] {
      std::vector<std::unique_ptr<int>> chunk;
      int next = 0;
      for (size_t size = 1; next < kItems; size = size % 9 + 1) {
        chunk.clear();
        for (size_t i = 0; i < size && next < kItems; ++i) chunk.push_back(std::make_unique<int>(next++));
        ASSERT_EQ(q.PutBatch(std::span(chunk)), chunk.size());
      }
      q.Close();
    });
    std::vector<std::unique_ptr<int>> batch;
    int want = 0;
    for (;;) {
      auto first = q.Get();  // parks when the producer is behind: a batch must wake it
      if (!first) break;
      ASSERT_EQ(**first, want++);
      batch.clear();
      const size_t n = q.TryGetBatch(batch, 5);
      ASSERT_EQ(n, batch.size());
      ASSERT_LE(n, 5u);
      for (auto& p : batch) ASSERT_EQ(*p, want++);
    }
    producer.Join();
    EXPECT_EQ(want, kItems);
  }
}

// The non-blocking forms: a batch put takes what fits (a parked receiver first) and leaves the
// rest untouched; a batch take takes what is there, and a sender parked on the full buffer gets
// its item in as slots free up.
TEST(QueueTest, TryBatchOpsTakeWhatFitsAndNeverWait) {
  struct Case {
    size_t cap;
    int preloaded;
    bool parked_receiver;
    size_t want_in;
  };
  for (const Case& c : {Case{3, 1, false, 2}, Case{3, 3, false, 0}, Case{8, 0, false, 5}, Case{0, 0, false, 0},
                        Case{0, 0, true, 1}, Case{2, 0, true, 3}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << " preloaded " << c.preloaded << " receiver " << c.parked_receiver);
    Queue<std::string> q(c.cap);
    for (int i = 0; i < c.preloaded; ++i) ASSERT_EQ(q.TryPut(std::string("old")), QueueStatus::kOk);
    std::optional<std::string> received;
    Task receiver;
    if (c.parked_receiver) {
      receiver = Go("receiver", [&] { received = q.Get(); });
      std::this_thread::sleep_for(20ms);  // parked by now
    }
    std::vector<std::string> items = {"a", "b", "c", "d", "e"};
    const size_t in = q.TryPutBatch(std::span(items));
    EXPECT_EQ(in, c.want_in);
    for (size_t i = in; i < items.size(); ++i) EXPECT_EQ(items[i], std::string(1, static_cast<char>('a' + i)));
    if (c.parked_receiver) {
      receiver.Join();
      EXPECT_EQ(received, "a");
    }
    std::vector<std::string> out;
    const size_t got = q.TryGetBatch(out, 100);
    EXPECT_EQ(got, static_cast<size_t>(c.preloaded) + in - (c.parked_receiver ? 1 : 0));
    EXPECT_EQ(q.TryGetBatch(out, 100), 0u);
  }

  Queue<int> full(1);
  ASSERT_EQ(full.TryPut(1), QueueStatus::kOk);
  std::atomic<int> put_result{-1};
  Task sender = Go("sender", [&] { put_result = full.Put(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  std::vector<int> out;
  EXPECT_EQ(full.TryGetBatch(out, 5), 2u);  // the buffered item, then the parked sender's
  sender.Join();
  EXPECT_EQ(put_result, 1);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));

  Queue<int> closed(4);
  ASSERT_EQ(closed.TryPut(7), QueueStatus::kOk);
  closed.Close();
  std::vector<int> more = {1, 2};
  EXPECT_EQ(closed.TryPutBatch(std::span(more)), 0u);
  out.clear();
  EXPECT_EQ(closed.TryGetBatch(out, 4), 1u);  // what was there before the close
  EXPECT_EQ(closed.TryGetBatch(out, 4), 0u);
  Queue<int> nil;
  EXPECT_EQ(nil.TryPutBatch(std::span(more)), 0u);
  EXPECT_EQ(nil.PutBatch(std::span(more)), 0u);
  EXPECT_EQ(nil.TryGetBatch(out, 4), 0u);
}

// Batch puts and takes move runs of the ring: wherever the head stands, a run that wraps past the
// ring's end keeps its order, a partial take leaves the rest in place, and the ring's mix of
// single and batch operations never loses or repeats an item.
TEST(QueueTest, BatchRunsWrapAroundTheRing) {
  constexpr size_t kCap = 5;
  struct Case {
    int head;        // items put and taken first, so that the head stands there
    size_t put;      // items of the batch put
    size_t first;    // max of the first batch take
    size_t want_in;  // what fits
  };
  for (const Case& c : {Case{0, 5, 2, 5}, Case{3, 4, 3, 4}, Case{4, 7, 1, 5}, Case{2, 5, 5, 5}, Case{1, 3, 9, 3}}) {
    SCOPED_TRACE(testing::Message() << "head " << c.head << " put " << c.put << " first " << c.first);
    Queue<std::unique_ptr<int>> q(kCap);
    for (int i = 0; i < c.head; ++i) {
      ASSERT_EQ(q.TryPut(std::make_unique<int>(-1)), QueueStatus::kOk);
      ASSERT_TRUE(q.TryGet().has_value());
    }
    std::vector<std::unique_ptr<int>> items;
    for (size_t i = 0; i < c.put; ++i) items.push_back(std::make_unique<int>(static_cast<int>(i)));
    ASSERT_EQ(q.TryPutBatch(std::span(items)), c.want_in);
    for (size_t i = c.want_in; i < c.put; ++i) ASSERT_NE(items[i], nullptr);  // left as they were
    EXPECT_EQ(q.Len(), c.want_in);
    std::vector<std::unique_ptr<int>> out;
    EXPECT_EQ(q.TryGetBatch(out, c.first), std::min(c.first, c.want_in));
    EXPECT_EQ(q.Len(), c.want_in - out.size());
    // A single put behind what is left, then the rest in one take.
    ASSERT_EQ(q.TryPut(std::make_unique<int>(100)), QueueStatus::kOk);
    q.Close();
    EXPECT_EQ(q.GetBatch(out, 100), c.want_in - std::min(c.first, c.want_in) + 1);
    ASSERT_EQ(out.size(), c.want_in + 1);
    for (size_t i = 0; i < c.want_in; ++i) EXPECT_EQ(*out[i], static_cast<int>(i));
    EXPECT_EQ(*out.back(), 100);
    EXPECT_EQ(q.GetBatch(out, 100), 0u);
  }
}

// A batch put waits for room item by item and, when the queue closes meanwhile, says how many
// went in and leaves the others as they were.
TEST(QueueTest, PutBatchWaitsForRoomAndStopsAtClose) {
  Queue<std::string> q(2);
  std::vector<std::string> items = {"a", "b", "c", "d", "e"};
  std::atomic<size_t> in{99};
  Task producer = Go("producer", [&] { in = q.PutBatch(std::span(items)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(in, 99u);  // waiting for room after two
  EXPECT_EQ(q.Get(), "a");  // frees a slot: c moves in
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(in, 99u);
  q.Close();
  producer.Join();
  EXPECT_EQ(in, 3u);
  EXPECT_EQ(items[3], "d");
  EXPECT_EQ(items[4], "e");
  EXPECT_EQ(q.Get(), "b");
  EXPECT_EQ(q.Get(), "c");
  EXPECT_EQ(q.Get(), std::nullopt);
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
