#include "proto/mongo/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qs::proto::mongo::digestlevel {
namespace {

TEST(DigestLevel, StartsAtAggressive) {
  EXPECT_EQ(GetLevels(), (Levels{2, 2}));
  EXPECT_EQ(TheLevel().Index(), 0);
}

TEST(DigestLevel, Ladder) {
  SetLevels(0, 0);
  EXPECT_EQ(TheLevel().Index(), 0);
  EXPECT_EQ(GetLevels(), (Levels{0, 0}));
  ASSERT_TRUE(TheLevel().Increase());
  EXPECT_EQ(GetLevels(), (Levels{3, 2}));
  ASSERT_TRUE(TheLevel().Increase());
  EXPECT_EQ(GetLevels(), (Levels{3, 3}));
  EXPECT_FALSE(TheLevel().Increase());
  EXPECT_EQ(GetLevels(), (Levels{3, 3}));
  EXPECT_EQ(TheLevel().Index(), 2);
  TheLevel().Reset();
  EXPECT_EQ(GetLevels(), (Levels{2, 2}));
  EXPECT_EQ(TheLevel().Index(), 0);
}

TEST(DigestLevel, SetLevelsPicksTheFirstCoarseEnoughRow) {
  const struct {
    uint8_t sort, strip;
    int row;
  } cases[] = {{0, 0, 0}, {2, 2, 0}, {3, 0, 1}, {3, 2, 1}, {1, 3, 2}, {3, 3, 2}, {4, 0, 3}};
  for (const auto& c : cases) {
    SetLevels(c.sort, c.strip);
    EXPECT_EQ(TheLevel().Index(), c.row) << int{c.sort} << "/" << int{c.strip};
    EXPECT_EQ(GetLevels(), (Levels{c.sort, c.strip}));
  }
  EXPECT_FALSE(TheLevel().Increase());  // beyond the ladder already
  TheLevel().Reset();
}

// Readers on other tasks always see one of the pairs the ladder sets, never a mix.
TEST(DigestLevel, ReadersSeeConsistentPairs) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const Levels l = GetLevels();
      if (!(l == Levels{2, 2} || l == Levels{3, 2} || l == Levels{3, 3})) bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    TheLevel().Increase();
    TheLevel().Increase();
    TheLevel().Reset();
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qs::proto::mongo::digestlevel
