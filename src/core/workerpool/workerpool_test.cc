#include "core/workerpool/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/signal.h"

namespace qs::core::workerpool {
namespace {

using namespace std::chrono_literals;

struct Recorder : Mailbox<int>::Handler {
  std::mutex mu;
  std::vector<int> items;
  std::atomic<int> timers{0};
  Signal closed;
  std::function<void(int)> on_item;
  void OnItem(int& v) override {
    if (on_item) on_item(v);
    std::lock_guard lk(mu);
    items.push_back(v);
  }
  void OnTimer() override { ++timers; }
  void OnClosed() override { closed.Close(); }
};

TEST(WorkerPool, ManyMailboxesKeepTheirOrderOnFewWorkers) {
  WorkerPool pool("t", 3);
  constexpr int kBoxes = 50, kItems = 2000;
  std::vector<std::shared_ptr<Recorder>> recs;
  std::vector<std::shared_ptr<Mailbox<int>>> boxes;
  for (int b = 0; b < kBoxes; ++b) {
    recs.push_back(std::make_shared<Recorder>());
    boxes.push_back(Mailbox<int>::Open(pool, 8, recs.back()));
  }
  // Two producers, each owning half the mailboxes, interleaving puts.
  auto produce = [&](int from, int to) {
    for (int i = 0; i < kItems; ++i) {
      for (int b = from; b < to; ++b) ASSERT_TRUE(boxes[b]->Put(i));
    }
    for (int b = from; b < to; ++b) boxes[b]->Close();
  };
  std::thread p1(produce, 0, kBoxes / 2), p2(produce, kBoxes / 2, kBoxes);
  p1.join();
  p2.join();
  for (auto& r : recs) {
    ASSERT_TRUE(r->closed.WaitFor(10s));
    std::lock_guard lk(r->mu);
    ASSERT_EQ(r->items.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(r->items[i], i);
  }
}

TEST(WorkerPool, PutWaitsWhileFullAndIsRefusedOnceClosed) {
  WorkerPool pool("t", 1);
  auto rec = std::make_shared<Recorder>();
  Signal release;
  rec->on_item = [&](int) { release.Wait(); };
  auto mb = Mailbox<int>::Open(pool, 2, rec);
  ASSERT_TRUE(mb->Put(1));  // taken by the worker, which then waits
  ASSERT_TRUE(mb->Put(2));
  ASSERT_TRUE(mb->Put(3));  // the mailbox now holds 2 and 3: full
  std::atomic<bool> put4{false};
  std::thread t([&] {
    EXPECT_TRUE(mb->Put(4));
    put4 = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put4.load());
  release.Close();
  t.join();
  mb->Close();
  EXPECT_FALSE(mb->Put(5));
  ASSERT_TRUE(rec->closed.WaitFor(5s));
  EXPECT_EQ(rec->items, (std::vector<int>{1, 2, 3, 4}));
}

TEST(WorkerPool, AbortReleasesABlockedProducer) {
  WorkerPool pool("t", 1);
  auto rec = std::make_shared<Recorder>();
  Signal release;
  std::shared_ptr<Mailbox<int>> mb;
  rec->on_item = [&](int) {
    release.Wait();
    mb->Abort();
  };
  mb = Mailbox<int>::Open(pool, 1, rec);
  ASSERT_TRUE(mb->Put(1));
  ASSERT_TRUE(mb->Put(2));
  std::thread t([&] { EXPECT_FALSE(mb->Put(3)); });  // waits, then is refused
  std::this_thread::sleep_for(20ms);
  release.Close();
  t.join();
  ASSERT_TRUE(rec->closed.WaitFor(5s));
  EXPECT_EQ(rec->items, (std::vector<int>{1}));
}

TEST(WorkerPool, TimerFiresOnlyWithoutItems) {
  WorkerPool pool("t", 2);
  struct Timed : Mailbox<int>::Handler {
    std::shared_ptr<Mailbox<int>> mb;
    std::atomic<int> fired{0};
    Signal done;
    void OnItem(int&) override { mb->SetTimer(30ms); }
    void OnTimer() override {
      if (++fired == 2) done.Close();
      if (fired < 2) mb->SetTimer(10ms);
    }
    void OnClosed() override {}
  };
  auto h = std::make_shared<Timed>();
  h->mb = Mailbox<int>::Open(pool, 4, h);
  // Items every 5 ms keep re-arming the 30 ms timer: it must not fire meanwhile.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(h->mb->Put(i));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(h->fired.load(), 0);
  ASSERT_TRUE(h->done.WaitFor(5s));
  h->mb->Close();
  h->mb.reset();
}

TEST(WorkerPool, AThrowingHandlerClosesItsMailboxOnly) {
  WorkerPool pool("t", 1);
  auto bad = std::make_shared<Recorder>();
  bad->on_item = [](int v) {
    if (v == 2) throw std::runtime_error("boom");
  };
  auto good = std::make_shared<Recorder>();
  auto mb_bad = Mailbox<int>::Open(pool, 10, bad);
  auto mb_good = Mailbox<int>::Open(pool, 10, good);
  for (int i = 1; i <= 4; ++i) {
    mb_bad->Put(i);
    ASSERT_TRUE(mb_good->Put(i));
  }
  ASSERT_TRUE(bad->closed.WaitFor(5s));
  EXPECT_FALSE(mb_bad->Put(9));
  mb_good->Close();
  ASSERT_TRUE(good->closed.WaitFor(5s));
  EXPECT_EQ(bad->items, (std::vector<int>{1}));
  EXPECT_EQ(good->items, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace qs::core::workerpool
