#include "common/origin.h"

#include <gtest/gtest.h>

namespace qs::common {
namespace {

TEST(UnquoteAndTrim, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"web-1\"", "web-1"}, {"` 'web-1 ' `", "web-1"}, {"  x  ", "x"}, {"\"x'", "\"x'"},
      {"\"", "\""},           {"\"\"", ""},               {"''a''", "a"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnquoteAndTrim(in), want) << in;
}

TEST(ScrubOriginTag, Table) {
  struct Case {
    std::string in, host, want;
  };
  const Case cases[] = {
      {"10.1.2.3:5000", "10.1.2.3", "10_1_2_3"},
      {"[fe80::1]:5000", "fe80::1", "fe80_1"},
      {"\"App-Server\"", "App-Server", "app_server"},
      {"[::1]", "::1", "1"},
      {"[]:5", "", ""},
      {"", "", ""},
      {"[::1", "[", ""},  // no closing bracket: cut at the first colon, which leaves "["
      {" 'host.example.com:27017' ", "host.example.com", "host_example_com"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginHost(c.in), c.host) << c.in;
    EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace qs::common
