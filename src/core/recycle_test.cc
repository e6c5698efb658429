#include "core/recycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/queue.h"
#include "core/task.h"

namespace qs::core {
namespace {

struct Item {
  std::string text;
  int uses = 0;
};

TEST(RecyclerTest, ReleasedObjectComesBackAsLeftWithItsMemory) {
  Recycler<Item> pool;
  Item* first = nullptr;
  const char* storage = nullptr;
  {
    auto a = pool.Make();
    a->text.assign(200, 'x');
    a->uses = 1;
    first = a.get();
    storage = a->text.data();
  }
  auto b = pool.Make();
  EXPECT_EQ(b.get(), first);
  EXPECT_EQ(b->uses, 1);  // the maker resets what it reads
  EXPECT_EQ(b->text.data(), storage);
  EXPECT_EQ(pool.Made(), 1u);
}

// The control block lives in the node: a weak reference keeps the node from being handed out
// again until it is gone too.
TEST(RecyclerTest, WeakReferenceHoldsTheNodeUntilItGoes) {
  Recycler<Item> pool;
  auto a = pool.Make();
  Item* first = a.get();
  std::weak_ptr<Item> w = a;
  a.reset();
  EXPECT_TRUE(w.expired());
  auto b = pool.Make();
  EXPECT_NE(b.get(), first);
  w.reset();
  b.reset();
  auto c = pool.Make();
  auto d = pool.Make();
  EXPECT_TRUE(c.get() == first || d.get() == first);
  EXPECT_EQ(pool.Made(), 2u);
}

TEST(RecyclerTest, SurplusBeyondKeepIsFreed) {
  Recycler<Item> pool(4);
  std::vector<std::shared_ptr<Item>> held;
  for (int i = 0; i < 10; ++i) held.push_back(pool.Make());
  EXPECT_EQ(pool.Made(), 10u);
  held.clear();
  EXPECT_EQ(pool.Made(), 4u);
  for (int i = 0; i < 4; ++i) held.push_back(pool.Make());
  EXPECT_EQ(pool.Made(), 4u);
}

// The shape of the capture path: one task makes and sends, another releases. Everything
// released comes back, so the nodes made stay bounded by what was in flight at once.
TEST(RecyclerTest, ObjectsReleasedOnAnotherTaskAreReused) {
  Recycler<Item> pool;
  constexpr int kItems = 20000;
  constexpr std::size_t kInFlight = 64;
  Queue<std::shared_ptr<const Item>> q(kInFlight);
  Task consumer = Go("consumer", [&] {
    long sum = 0;
    while (auto it = q.Get()) sum += (*it)->uses;
    EXPECT_EQ(sum, kItems);
  });
  for (int i = 0; i < kItems; ++i) {
    auto it = pool.Make();
    it->uses = 1;
    it->text = "event";
    ASSERT_TRUE(q.Put(std::move(it)));
  }
  q.Close();
  consumer.Join();
  // In the queue, in the consumer's hands and on the way back.
  EXPECT_LE(pool.Made(), 4 * kInFlight);
}

}  // namespace
}  // namespace qs::core
