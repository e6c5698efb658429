#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace qs::core::uuid {
namespace {

TEST(Rand, LengthAndAlphabet) {
  EXPECT_EQ(Rand().size(), 32u);
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_EQ(Rand(0), "");
  for (char c : Rand(64)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

TEST(Rand, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Rand()).second);
}

}  // namespace
}  // namespace qs::core::uuid
