#include "proto/utils/u64lru/u64lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>

namespace qs::proto::utils::u64lru {
namespace {

TEST(U64lru, PushOutcomesAndString) {
  Lru l;
  ASSERT_TRUE(l.Init(3));
  EXPECT_EQ(l.Push(10).outcome, Outcome::kAdded);
  EXPECT_EQ(l.Push(20).outcome, Outcome::kAdded);
  EXPECT_EQ(l.Push(30).outcome, Outcome::kAdded);
  EXPECT_EQ(*l.String(), "30 20 10");
  EXPECT_EQ(l.Push(10).outcome, Outcome::kRefreshed);
  EXPECT_EQ(*l.String(), "10 30 20");
  auto r = l.Push(40);
  EXPECT_EQ(r.outcome, Outcome::kAddedEvicted);
  EXPECT_EQ(r.evicted, 20u);
  EXPECT_EQ(*l.String(), "40 10 30");
  EXPECT_FALSE(l.Contains(20));
  EXPECT_TRUE(l.Evict(10));
  EXPECT_FALSE(l.Evict(10));
  EXPECT_EQ(*l.String(), "40 30");
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_EQ(l.Cap(), 3u);
}

TEST(U64lru, InitRejectsZero) {
  Lru l;
  EXPECT_EQ(l.Init(0).error().String(), "invalid list capacity");
  EXPECT_FALSE(l.Contains(1));
  EXPECT_EQ(*l.String(), "");
}

// Random pushes and evictions of values that collide in the index (multiples of a large power
// of two) against a plain list model.
TEST(U64lru, RandomOperationsMatchModel) {
  for (std::uint32_t cap : {1u, 5u, 64u}) {
    Lru l;
    ASSERT_TRUE(l.Init(cap));
    std::list<std::uint64_t> model;  // newest first
    std::mt19937_64 rng(cap);
    for (int step = 0; step < 50000; ++step) {
      std::uint64_t v = (rng() % (cap * 3 + 2)) << (step % 2 ? 32 : 0);
      if (rng() % 3 == 0) {
        bool had = std::find(model.begin(), model.end(), v) != model.end();
        ASSERT_EQ(l.Evict(v), had);
        model.remove(v);
      } else {
        auto it = std::find(model.begin(), model.end(), v);
        auto r = l.Push(v);
        if (it != model.end()) {
          ASSERT_EQ(r.outcome, Outcome::kRefreshed);
          model.erase(it);
        } else if (model.size() == cap) {
          ASSERT_EQ(r.outcome, Outcome::kAddedEvicted);
          ASSERT_EQ(r.evicted, model.back());
          model.pop_back();
        } else {
          ASSERT_EQ(r.outcome, Outcome::kAdded);
        }
        model.push_front(v);
      }
      ASSERT_EQ(l.Len(), model.size());
      for (auto m : model) ASSERT_TRUE(l.Contains(m));
    }
  }
}

}  // namespace
}  // namespace qs::proto::utils::u64lru
