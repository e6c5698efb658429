#include "core/telemetry/scrub.h"

#include <gtest/gtest.h>

namespace qs::core::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello World!", "hello_world_"},
      {"My-App", "my_app"},
      {"a__b", "a_b"},
      {"x.y.z", "x_y_z"},
      {"_x", "x"},
      {"", ""},
      {"___", ""},
      {"what?", "what?"},
      {"caf\xc3\xa9", "caf_"},
      {"A1-B2", "a1_b2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubMetricNameComponent(in), want) << in;
}

TEST(DigestNumbers, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"db123", "db?"}, {"a1b22c333", "a?b?c?"}, {"rel2.10", "rel?.?"}, {"", ""}, {"123", "?"}, {"abc", "abc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DigestNumbers(in), want) << in;
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {"  users\t\n", "users"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xe2\x80\x8a\xe2\x80\xa8 a b \xc2\x85", "a b"},
      {"", ""},
      {" \t ", ""},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // zero-width space is not white space
      {"\xe2\x80", "\xe2\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want);
}

}  // namespace
}  // namespace qs::core::telemetry
