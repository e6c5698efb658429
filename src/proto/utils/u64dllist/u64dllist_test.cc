#include "proto/utils/u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <vector>

namespace qs::proto::utils::u64dllist {
namespace {

// Values from head (oldest) to tail, walking next links; also checks the prev links agree.
std::vector<std::uint64_t> Walk(const List& l) {
  std::vector<std::uint64_t> out;
  IdxType i = l.Head();
  if (i == kNoIdx) return out;
  IdxType prev = l.Get(i)->prev;
  do {
    const List::Node* n = l.Get(i);
    EXPECT_NE(n, nullptr);
    EXPECT_EQ(n->prev, prev);
    out.push_back(n->val);
    prev = i;
    i = n->next;
  } while (i != l.Head() && out.size() <= l.Capacity());
  return out;
}

TEST(U64dllist, InitRejectsZeroCapacity) {
  List l;
  auto r = l.Init(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "invalid list capacity");
  EXPECT_FALSE(l.Init(std::uint64_t{kNoIdx}));
}

TEST(U64dllist, RemoveOfAbsentNodeFails) {
  List l;
  ASSERT_TRUE(l.Init(3));
  EXPECT_EQ(l.Remove(0).error().String(), "Remove and item not present");  // empty list
  IdxType a = l.PushBack(7);
  ASSERT_EQ(*l.Remove(a), 7u);
  EXPECT_FALSE(l.Remove(a));  // already unlinked
  EXPECT_FALSE(l.Remove(99));
}

TEST(U64dllist, ForceBackEvictsOldestOnlyWhenFull) {
  List l;
  ASSERT_TRUE(l.Init(2));
  auto e1 = l.ForceBack(1);
  EXPECT_EQ(e1.evicted_index, kNoIdx);
  EXPECT_EQ(e1.evicted_val, 0u);
  l.ForceBack(2);
  EXPECT_TRUE(l.IsFull());
  auto e3 = l.ForceBack(3);
  EXPECT_EQ(e3.evicted_index, e1.index);
  EXPECT_EQ(e3.evicted_val, 1u);
  EXPECT_EQ(Walk(l), (std::vector<std::uint64_t>{2, 3}));
}

TEST(U64dllist, MoveToBackOfHeadTailAndMiddle) {
  List l;
  ASSERT_TRUE(l.Init(4));
  IdxType a = l.PushBack(1), b = l.PushBack(2), c = l.PushBack(3);
  l.MoveToBack(c);  // already the tail
  EXPECT_EQ(Walk(l), (std::vector<std::uint64_t>{1, 2, 3}));
  l.MoveToBack(a);  // head: the head advances
  EXPECT_EQ(Walk(l), (std::vector<std::uint64_t>{2, 3, 1}));
  l.MoveToBack(c);  // middle
  EXPECT_EQ(Walk(l), (std::vector<std::uint64_t>{2, 1, 3}));
  (void)b;
}

// Random operations checked against a plain list: order, length and eviction results.
TEST(U64dllist, RandomOperationsMatchModel) {
  for (IdxType cap : {1u, 2u, 3u, 17u}) {
    List l;
    ASSERT_TRUE(l.Init(cap));
    std::list<std::pair<IdxType, std::uint64_t>> model;
    std::mt19937 rng(cap);
    std::uint64_t next_val = 1;
    for (int step = 0; step < 20000; ++step) {
      int op = rng() % 4;
      if (op == 0 && !l.IsFull()) {
        IdxType i = l.PushBack(next_val);
        model.emplace_back(i, next_val++);
      } else if (op == 1) {
        auto e = l.ForceBack(next_val);
        if (model.size() == cap) {
          ASSERT_EQ(e.evicted_index, model.front().first);
          ASSERT_EQ(e.evicted_val, model.front().second);
          model.pop_front();
        } else {
          ASSERT_EQ(e.evicted_index, kNoIdx);
        }
        model.emplace_back(e.index, next_val++);
      } else if (op == 2 && !model.empty()) {
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        l.MoveToBack(it->first);
        model.splice(model.end(), model, it);
      } else if (op == 3 && !model.empty()) {
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        auto v = l.Remove(it->first);
        ASSERT_TRUE(v);
        ASSERT_EQ(*v, it->second);
        model.erase(it);
      }
      ASSERT_EQ(l.Length(), model.size());
      ASSERT_EQ(l.SpaceLeft(), cap - model.size());
      if (step % 97 == 0) {
        std::vector<std::uint64_t> want;
        for (auto& [i, v] : model) want.push_back(v);
        ASSERT_EQ(Walk(l), want);
      }
    }
  }
}

}  // namespace
}  // namespace qs::proto::utils::u64dllist
