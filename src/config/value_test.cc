#include "config/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qs::config {
namespace {

using std::chrono::nanoseconds;

// Text in → text out, or the error the option reports. A rejected text leaves the value as it
// was.
struct Case {
  const char* in;
  const char* out;  // nullptr: rejected
  const char* err = nullptr;
};

void Check(Value& v, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string before = v.String();
    auto r = v.Set(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(r.has_value());
      if (c.err != nullptr) {
        EXPECT_EQ(r.error().String(), c.err);
      }
      EXPECT_EQ(v.String(), before);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().String();
      EXPECT_EQ(v.String(), c.out);
    }
  }
}

TEST(ValueTest, Bool) {
  bool b = false;
  BoolValue v(&b);
  Check(v, {{"1", "true"}, {"f", "false"}, {"T", "true"}, {"FALSE", "false"}, {"True", "true"}, {"False", "false"},
            {"t", "true"}, {"0", "false"}, {"TRUE", "true"}, {"true", "true"}, {"F", "false"}, {"false", "false"},
            {"yes", nullptr, "parse error"}, {"tRUE", nullptr}, {"", nullptr}, {" true", nullptr}});
  EXPECT_TRUE(v.IsBoolFlag());
}

TEST(ValueTest, Int) {
  int64_t n = 7;
  IntValue v(&n);
  Check(v, {{"42", "42"},
            {"-42", "-42"},
            {"+5", "5"},
            {"0x1F", "31"},
            {"0X1f", "31"},
            {"0o17", "15"},
            {"017", "15"},
            {"0b101", "5"},
            {"0", "0"},
            {"-0", "0"},
            {"1_000", "1000"},
            {"0x_ff", "255"},
            {"9223372036854775807", "9223372036854775807"},
            {"-9223372036854775808", "-9223372036854775808"},
            {"9223372036854775808", nullptr, "value out of range"},
            {"-9223372036854775809", nullptr, "value out of range"},
            {"99999999999999999999", nullptr, "value out of range"},
            {"8.388608e+06", nullptr, "parse error"},
            {"08", nullptr, "parse error"},
            {"0x", nullptr, "parse error"},
            {"1__0", nullptr, "parse error"},
            {"_1", nullptr, "parse error"},
            {"1_", nullptr, "parse error"},
            {"", nullptr, "parse error"},
            {"-", nullptr, "parse error"},
            {" 1", nullptr, "parse error"},
            {"1e3", nullptr, "parse error"}});
}

TEST(ValueTest, Uint) {
  uint64_t n = 0;
  UintValue v(&n);
  Check(v, {{"18446744073709551615", "18446744073709551615"},
            {"0xffffffffffffffff", "18446744073709551615"},
            {"18446744073709551616", nullptr, "value out of range"},
            {"-1", nullptr, "parse error"},
            {"+1", nullptr, "parse error"},
            {"1234", "1234"}});
}

TEST(ValueTest, Double) {
  double d = 0;
  DoubleValue v(&d);
  Check(v, {{"1", "1"},
            {"0.5", "0.5"},
            {"360", "360"},
            {"1e6", "1e+06"},
            {"999999", "999999"},
            {"8388608", "8.388608e+06"},
            {"123456.7", "123456.7"},
            {"0.0001", "0.0001"},
            {"0.00001", "1e-05"},
            {"-2.5E-3", "-0.0025"},
            {"1_000.5", "1000.5"},
            {"0x1p-2", "0.25"},
            {".5", "0.5"},
            {"5.", "5"},
            {"inf", "+Inf"},
            {"-Infinity", "-Inf"},
            {"1e-400", "0"},
            {"1e400", nullptr, "value out of range"},
            {"1e", nullptr, "parse error"},
            {"0x1", nullptr, "parse error"},
            {"+nan", nullptr, "parse error"},
            {"1,5", nullptr, "parse error"},
            {"", nullptr, "parse error"},
            {".", nullptr, "parse error"}});
  ASSERT_TRUE(v.Set("NaN").has_value());
  EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(FormatDouble(1e21), "1e+21");
  EXPECT_EQ(FormatDouble(100000), "100000");
}

TEST(ValueTest, Duration) {
  nanoseconds d{0};
  DurationValue v(&d);
  Check(v, {{"5s", "5s"},
            {"1h", "1h0m0s"},
            {"1h30m", "1h30m0s"},
            {"90m", "1h30m0s"},
            {"500ms", "500ms"},
            {"1.5s", "1.5s"},
            {"-1.5h", "-1h30m0s"},
            {"+2m3.5s", "2m3.5s"},
            {"0", "0s"},
            {"1us", "1\xC2\xB5s"},
            {"3\xC2\xB5s", "3\xC2\xB5s"},
            {"3\xCE\xBCs", "3\xC2\xB5s"},
            {"1.000000001s", "1.000000001s"},
            {"100ns", "100ns"},
            {".5h", "30m0s"},
            {"2562047h47m16.854775807s", "2562047h47m16.854775807s"},
            {"2562047h47m16.854775808s", nullptr, "parse error"},
            {"1", nullptr, "parse error"},
            {"1d", nullptr, "parse error"},
            {"", nullptr, "parse error"},
            {"s", nullptr, "parse error"},
            {".s", nullptr, "parse error"}});
  // The detailed texts stay available to callers that parse durations themselves.
  EXPECT_EQ(ParseDuration("1").error().String(), "time: missing unit in duration \"1\"");
  EXPECT_EQ(ParseDuration("1d").error().String(), "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(ParseDuration("x").error().String(), "time: invalid duration \"x\"");
}

TEST(ValueTest, StringSlice) {
  StringSlice s{"uuid"};
  Check(s, {{"a,b", "a,b"},
            {",a,,b,", "a,b"},
            {" a , b", " a , b"},
            {"", nullptr, "empty list"},
            {",,,", nullptr, "empty list"},
            {"x", "x"}});
  EXPECT_EQ(s.Items(), std::vector<std::string>{"x"});
  EXPECT_TRUE(s.Contains("x"));
  EXPECT_FALSE(s.Contains("y"));
}

TEST(ValueTest, StringChoose) {
  StringChoose c({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");
  EXPECT_EQ(c.Int(), 2);
  EXPECT_TRUE(c.Is("aggressive"));
  Check(c, {{"polite", "polite"}, {"Polite", nullptr, "value not allowed"}, {"", nullptr, "value not allowed"}});
  EXPECT_EQ(c.Int(), 1);
  EXPECT_FALSE(c.Is("aggressive"));
  try {
    StringChoose bad({{"a", 0}}, "b");
    FAIL() << "a default outside the options must not be accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid StringChoose map default option [b]");
  }
}

}  // namespace
}  // namespace qs::config
