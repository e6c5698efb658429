#include "bitutils/bitutils.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace qs::bitutils {
namespace {

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(GetCSliceTest, StopsAtFirstZeroAndSharesStorage) {
  constexpr std::string_view kInput{"abc\0def\0", 8};
  auto in = Bytes(kInput);
  auto got = GetCSlice(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->data(), in.data());  // a view, not a copy
}

TEST(GetCSliceTest, EmptyStringBeforeLeadingZero) {
  constexpr std::string_view kInput{"\0abc", 4};
  auto got = GetCSlice(Bytes(kInput));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(GetCSliceTest, UnterminatedIsEof) {
  for (std::string_view in : {std::string_view("abc"), std::string_view()}) {
    auto got = GetCSlice(Bytes(in));
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(got.error().IsEof());
    EXPECT_EQ(got.error().String(), "EOF");
  }
}

}  // namespace
}  // namespace qs::bitutils
