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
      // Letters or digits at both ends: only the port is cut, as the full parse would.
      {"app1", "app1", "app1"},
      {"fe80::1", "fe80", "fe80"},
      {"Db-7:27017", "Db-7", "db_7"},
      {"10.0.0.1:", "10.0.0.1", "10_0_0_1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginHost(c.in), internal::OriginHostParsed(c.in)) << c.in;
    EXPECT_EQ(OriginHost(c.in), c.host) << c.in;
    EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace qs::common
