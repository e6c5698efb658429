#include "format/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs::format {
namespace {

struct Endpoint {
  std::string String() const { return "127.0.0.1:27017"; }
};

struct Failure {
  std::string Error() const { return "connection reset"; }
};

struct Named {
  static constexpr std::string_view kTypeName = "sniffer.Named";
  std::string String() const { return "n"; }
};

TEST(Sprintf, VerbsOfOurMessages) {
  struct Case {
    std::string got;
    std::string want;
  };
  using namespace std::chrono_literals;
  const Case cases[] = {
      {Sprintf("%s|%d|%x|%04x|%016x|%02X", "a", -5, 255, 10, 0xdeadbeefULL, 10), "a|-5|ff|000a|00000000deadbeef|0A"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%.1f %.2f %.2f", 1.25, 3.14159, 2.0), "1.2 3.14 2.00"},
      {Sprintf("%q", "a\"b\n\x01"), R"("a\"b\n\x01")"},
      {Sprintf("%q", "caf\xC3\xA9 \xE2\x80\xA8 \xff"), "\"caf\xC3\xA9 \\u2028 \\xff\""},
      {Sprintf("%v %v %v", 42, "text", true), "42 text true"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %s", Endpoint{}, Failure{}), "127.0.0.1:27017 connection reset"},
      {Sprintf("%v %v", nullptr, std::optional<int>{}), "<nil> <nil>"},
      {Sprintf("%v", std::optional<int>{7}), "7"},
      {Sprintf("%#v %#v %#v", "a", 5, std::vector<std::string>{"x"}), R"("a" 5 []string{"x"})"},
      {Sprintf("%T %T %T %T %T %T", 1, int64_t{1}, "s", 1.5, std::vector<std::string>{}, Named{}),
       "int int64 string float64 []string sniffer.Named"},
      {Sprintf("%5s|%-5s|%05d|%+d|%x", "a", "b", -42, 5, "hi"), "    a|b    |-0042|+5|6869"},
      {Sprintf("%6.2f|%06.2f|%e|%E", 3.14159, -3.14159, 123456.0, 0.5), "  3.14|-03.14|1.234560e+05|5.000000E-01"},
      {Sprintf("%c%c|%U", 65, 0xE9, 0x1F600), "A\xC3\xA9|U+1F600"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "two"), "1%!(EXTRA string=two)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("%s", std::numeric_limits<int64_t>::min()), "%!s(int64=-9223372036854775808)"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v %v", 1500ms, 90min), "1.5s 1h30m0s"},
      {Sprintf("%v %v %v", 1500us, 250ns, 0ns), "1.5ms 250ns 0s"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%*d|%-*d|%.*f", 4, 7, 3, 8, 1, 2.25), "   7|8  |2.2"},
      {Sprintf("%.3s|%.0d|%.3d", "abcdef", 0, 7), "abc||007"},
      {Sprintf("%#x %#o %X", 255, 8, "hi"), "0xff 010 6869"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, ShortestFloatForms) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},          {1.5, "1.5"},        {100, "100"},         {123456, "123456"},
      {1e6, "1e+06"},    {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5, "-2.5"},    {0.1, "0.1"},        {1e21, "1e+21"},      {1.0 / 3, "0.3333333333333333"},
      {1e100, "1e+100"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.v;
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
  EXPECT_EQ(Sprintf("%v %v %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    std::nan("")),
            "+Inf -Inf NaN");
  EXPECT_EQ(Sprintf("%.2f|%5.1f", std::numeric_limits<double>::infinity(), std::nan("")), "+Inf|  NaN");
  EXPECT_EQ(Sprintf("%g|%.3g|%G", 1e-7, 123456.0, 1e20), "1e-07|1.23e+05|1E+20");
}

TEST(Print, SpacesFollowOperandKinds) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", 3), "a1 2b3");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprintln("a", 1, true), "a 1 true\n");
  EXPECT_EQ(Sprintln(), "\n");
}

TEST(Quote, EscapesControlsAndInvalidBytes) {
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("tab\there\\"), R"("tab\there\\")");
  EXPECT_EQ(Quote(std::string("\0\x7f", 2)), R"("\x00\x7f")");
  EXPECT_EQ(Quote("\xEF\xBB\xBF"), R"("\ufeff")");
  EXPECT_EQ(Quote("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
  EXPECT_EQ(Quote("\xC0\x80"), R"("\xc0\x80")");  // overlong encodings are not text
}

TEST(Appendf, ReusesTheCallersBuffer) {
  std::string out = "x=";
  Appendf(out, "%d;", 1);
  Appendf(out, "%s", "y");
  EXPECT_EQ(out, "x=1;y");
}

}  // namespace
}  // namespace qs::format
