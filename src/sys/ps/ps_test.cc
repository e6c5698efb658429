/*
 * Table-driven tests fix the behaviour of the binding-string parser: the normal forms and
 * rejections of GetBindStr, ParseBindings with and without name resolution, the removal of status
 * ports by CleanBindings with its two error texts, and the IP classification predicates. Each
 * table runs every case and tags a failure with its input, so one bad case does not hide the
 * others. Resolution goes through FakeResolver wherever the result must not depend on the host
 * machine; only SystemResolverFindsLocalhost uses the default system resolver.
 */
#include "sys/ps/ps.h"

#include <gtest/gtest.h>

#include <map>

namespace qs::sys::ps {
namespace {

TEST(GetBindStr, NormalFormsAndRejections) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // The cases fix several conventions. "0" is the short form of the IPv6 unspecified address. An
  // unbracketed IPv6 address is split at its last colon. IPv4-mapped addresses come back as plain
  // IPv4. Compression takes the longest zero run even when a shorter run comes first:
  // 2001:0:0:1:0:0:0:1 has runs of two and three groups, and the three-group run becomes "::".
  const Case cases[] = {
      {"10.0.0.5:27017", "10.0.0.5:27017"},
      {"0:27017", "[::]:27017"},  // the short all-addresses form
      {"0:1", "[::]:1"},
      {"0.0.0.0:27017", "0.0.0.0:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"[2001:DB8:0:0:0:0:0:5]:27017", "[2001:db8::5]:27017"},
      {"2001:db8::5:27017", "[2001:db8::5]:27017"},  // unbracketed: the last ':' ends the address
      {"::ffff:10.0.0.5:27017", "10.0.0.5:27017"},   // IPv4-mapped counts as IPv4
      {"[::ffff:10.0.0.5]:27017", "10.0.0.5:27017"},
      {"[2001:0:0:1:0:0:0:1]:1", "[2001:0:0:1::1]:1"},  // longest zero run, first of equals
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},
      {"10.0.0.5:65535", "10.0.0.5:65535"},
      {"10.0.0.5:65536", std::nullopt},
      {"10.0.0.5:-1", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {"10.0.0.5", std::nullopt},
      {"1.1.1:27017", std::nullopt},     // address part too short for the two-part form
      {"db1:27017", std::nullopt},       // a name, not an address
      {"010.0.0.5:27017", std::nullopt}, // leading zeros are not an address
      {"[::1]27017", std::nullopt},
      {"[:]:27017", std::nullopt},
      {"[::1]:", std::nullopt},
      {"0:", std::nullopt},
      {"", std::nullopt},
      {"a:b", std::nullopt},
  };
  // EXPECT rather than ASSERT, so every case runs. Comparing optionals means a nullopt result
  // matches only a nullopt expectation.
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

// db1 answers with two IPv4 addresses in descending order, so an ascending result proves that
// ParseBindings sorts. db6 answers with one IPv6 address. Any other name fails the way a real
// lookup does, which is how "nohost" yields nullopt.
Resolver FakeResolver() {
  return [](const std::string& host) -> std::expected<std::vector<IP>, core::Error> {
    // A function-local static: the table is built on the first lookup and shared by every resolver
    // this function returns.
    static const std::map<std::string, std::vector<IP>> table = {
        {"db1", {IP::V4(10, 0, 0, 9), IP::V4(10, 0, 0, 7)}},
        {"db6", {*IP::Parse("2001:db8::7")}},
    };
    auto it = table.find(host);
    if (it == table.end()) return std::unexpected(core::Error("lookup " + host + ": no such host"));
    return it->second;
  };
}

TEST(ParseBindings, TableOfLists) {
  struct Case {
    std::string_view in;
    bool resolve;
    std::optional<std::vector<std::string>> want;
    // Defaults to empty, so only the namespace case has to name one.
    std::string ns = "";
  };
  const Case cases[] = {
      {"10.0.0.5:27017,0.0.0.0:27018", false, std::vector<std::string>{"10.0.0.5:27017", "0.0.0.0:27018"}},
      {"10.0.0.5:27017,0.0.0.0:27018", true, std::vector<std::string>{"0.0.0.0:27018", "10.0.0.5:27017"}},
      {"db1:27017", true, std::vector<std::string>{"10.0.0.7:27017", "10.0.0.9:27017"}},  // sorted
      {"[db6]:27017", true, std::vector<std::string>{"[2001:db8::7]:27017"}},
      {"db1:27017", false, std::nullopt},
      {"nohost:27017", true, std::nullopt},
      {"10.0.0.5:27017,,10.0.0.6:27017", true, std::nullopt},  // an empty element
      {"", false, std::nullopt},
      {"db1:70000", true, std::nullopt},
      {"db 1:27017", true, std::nullopt},
      {"db1:", true, std::nullopt},
      {":27017", true, std::nullopt},
      {"ns1@(10.0.0.5:27017,10.0.0.6:27017)", false,
       std::vector<std::string>{"10.0.0.5:27017", "10.0.0.6:27017"}, "ns1"},
      {"user@10.0.0.5:27017", false, std::nullopt},  // "@" not of the namespace form
      {"@(10.0.0.5:27017)", false, std::nullopt},
      {"ns@()", false, std::nullopt},
      {"ns@(10.0.0.5:27017", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseBindings(c.in, c.resolve, FakeResolver());
    // ASSERT here, so *c.want is dereferenced only when an expected list exists.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->bind, *c.want) << c.in;
      EXPECT_EQ(got->namespace_, c.ns) << c.in;
    }
  }
}

// Depends on the machine's resolver mapping localhost to 127.0.0.1. The test checks membership
// only, because the system may also return other addresses such as ::1.
TEST(ParseBindings, SystemResolverFindsLocalhost) {
  auto got = ParseBindings("localhost:27017", true);
  ASSERT_TRUE(got);
  EXPECT_NE(std::find(got->bind.begin(), got->bind.end(), "127.0.0.1:27017"), got->bind.end());
}

TEST(CleanBindings, DropsOnlyHttpPortsOfRealBindings) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // A single element comes back untouched, even when it is not a binding. A drop needs the same
  // host text and the port exactly 1000 higher, with no wrap-around: 65036 - 1000 is 64036, not
  // 500. So 2000 goes because 1000 is bound.
  const Case cases[] = {
      {"10.0.0.5:27017", "10.0.0.5:27017"},  // one element: no check at all
      {"garbage", "garbage"},
      {"10.0.0.5:27017,10.0.0.5:28017", "10.0.0.5:27017"},
      {"10.0.0.5:28017,10.0.0.5:27017", "10.0.0.5:27017"},
      {"10.0.0.5:27017,10.0.0.6:28017", "10.0.0.5:27017,10.0.0.6:28017"},  // other host
      // Input order is kept.
      {"10.0.0.9:1,10.0.0.5:28017,10.0.0.5:27017,10.0.0.1:2", "10.0.0.9:1,10.0.0.5:27017,10.0.0.1:2"},
      // Port 500 is not the status port of 65036: no wrap-around.
      {"10.0.0.5:500,10.0.0.5:65036", "10.0.0.5:500,10.0.0.5:65036"},
      {"10.0.0.5:1000,10.0.0.5:2000", "10.0.0.5:1000"},
      {"[::1]:27017,[::1]:28017", "[::1]:27017"},
  };
  for (const auto& c : cases) {
    auto got = CleanBindings(c.in);
    // ASSERT before *got, because an error result has no value to read.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Errors show only once there are two or more elements. A missing colon or an empty host gives
  // "invalid binding". Port 0 or non-digits give "invalid binding port", even when the host is a
  // plain name like "h".
  EXPECT_EQ(CleanBindings("10.0.0.5:27017,nocolon").error().String(), "invalid binding (nocolon)");
  EXPECT_EQ(CleanBindings("10.0.0.5:27017,:1").error().String(), "invalid binding (:1)");
  EXPECT_EQ(CleanBindings("10.0.0.5:27017,h:0").error().String(), "invalid binding port (h:0)");
  EXPECT_EQ(CleanBindings("10.0.0.5:27017,h:x").error().String(), "invalid binding port (h:x)");
}

// Each literal is assumed to parse, since Parse's result is dereferenced directly. IsGlobalUnicast
// is false for link-local, broadcast, multicast, loopback and unspecified addresses, and an
// IPv4-mapped literal is stored as IPv4.
TEST(IP, Classification) {
  EXPECT_TRUE(IP::Parse("10.0.0.5")->IsGlobalUnicast());
  EXPECT_TRUE(IP::Parse("2001:db8::5")->IsGlobalUnicast());
  EXPECT_FALSE(IP::Parse("fe80::1")->IsGlobalUnicast());
  EXPECT_FALSE(IP::Parse("169.254.1.1")->IsGlobalUnicast());
  EXPECT_FALSE(IP::Parse("255.255.255.255")->IsGlobalUnicast());
  EXPECT_FALSE(IP::Parse("224.0.0.1")->IsGlobalUnicast());
  EXPECT_FALSE(IP::Parse("::1")->IsGlobalUnicast());
  EXPECT_FALSE(IP::Parse("0.0.0.0")->IsGlobalUnicast());
  EXPECT_TRUE(IP::Parse("::")->IsUnspecified());
  EXPECT_TRUE(IP::Parse("::ffff:127.0.0.1")->is_v4);
}

}  // namespace
}  // namespace qs::sys::ps
