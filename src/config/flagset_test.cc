#include "config/flagset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "config/testing/testing.h"

namespace qs::config {
namespace {

using std::chrono::nanoseconds;

using testing::Capture;

struct Options {
  bool verbose = false;
  int64_t count = 3;
  std::string name;
  nanoseconds wait{std::chrono::seconds(5)};
  double ratio = 0;
  uint64_t id = 0;
};

class FlagSetTest : public ::testing::Test {
 protected:
  FlagSetTest() : fs_("prog") {
    fs_.SetOutput(err_.file());
    fs_.Var(std::make_unique<BoolValue>(&o_.verbose), "v", "Be verbose");
    fs_.Var(std::make_unique<IntValue>(&o_.count), "count", "How many");
    fs_.Var(std::make_unique<StringValue>(&o_.name), "name", "Who `person` is\nsecond line");
    fs_.Var(std::make_unique<DurationValue>(&o_.wait), "wait", "How long");
    fs_.Var(std::make_unique<DoubleValue>(&o_.ratio), "ratio", "A ratio");
    fs_.Var(std::make_unique<UintValue>(&o_.id), "host-id", "The id");
  }

  std::expected<void, Error> Parse(std::vector<std::string> args) { return fs_.Parse(args); }

  Options o_;
  Capture err_;
  FlagSet fs_;
};

TEST_F(FlagSetTest, Syntax) {
  ASSERT_TRUE(Parse({"-v", "--count=5", "-name", "bob", "--wait", "1m", "-ratio=0.5", "rest", "-host-id=9"}));
  EXPECT_TRUE(o_.verbose);
  EXPECT_EQ(o_.count, 5);
  EXPECT_EQ(o_.name, "bob");
  EXPECT_EQ(o_.wait, std::chrono::minutes(1));
  EXPECT_EQ(o_.ratio, 0.5);
  EXPECT_EQ(o_.id, 0u);  // after the first non-option argument nothing is an option
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"rest", "-host-id=9"}));
  EXPECT_EQ(fs_.ParsedNames(), (std::vector<std::string>{"v", "count", "name", "wait", "ratio"}));
  EXPECT_TRUE(fs_.WasSet("count"));
  EXPECT_FALSE(fs_.WasSet("host-id"));
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(FlagSetTest, BoolTakesAValueOnlyAfterEquals) {
  ASSERT_TRUE(Parse({"-v", "false", "-count=1"}));
  EXPECT_TRUE(o_.verbose);
  EXPECT_EQ(o_.count, 3);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"false", "-count=1"}));
  ASSERT_TRUE(Parse({"-v=false", "--", "-count=1"}));
  EXPECT_FALSE(o_.verbose);
  EXPECT_EQ(fs_.Args(), (std::vector<std::string>{"-count=1"}));
  ASSERT_TRUE(Parse({"-", "-v"}));  // a lone "-" is an argument
  EXPECT_FALSE(o_.verbose);
  ASSERT_TRUE(Parse({"--name=a=b", "-name="}));
  EXPECT_EQ(o_.name, "");
}

TEST_F(FlagSetTest, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-count=x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-wait=5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---count=1"}, "bad flag syntax: ---count=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-count"}, "flag needs an argument: -count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = Parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().String(), c.error);
    std::string printed = err_.Text();
    EXPECT_NE(printed.find(c.error + "\nUsage of prog:\n  -count int\n"), std::string::npos) << printed;
  }
}

// The listing printed with a parse error: kind placeholders (a back-quoted word in the help
// names it), continuation lines indented, and defaults that differ from the kind's zero value.
TEST_F(FlagSetTest, ListingPrintedWithErrors) {
  ASSERT_FALSE(Parse({"-x"}));
  EXPECT_EQ(err_.Text(),
            "flag provided but not defined: -x\n"
            "Usage of prog:\n"
            "  -count int\n"
            "    \tHow many (default 3)\n"
            "  -host-id uint\n"
            "    \tThe id\n"
            "  -name person\n"
            "    \tWho person is\n"
            "    \tsecond line\n"
            "  -ratio float\n"
            "    \tA ratio\n"
            "  -v\tBe verbose\n"
            "  -wait duration\n"
            "    \tHow long (default 5s)\n");
}

// Settings from a config file or the API skip names this program does not register, and must
// not skip a value that fails to parse: the two differ in kind, whatever their words.
TEST_F(FlagSetTest, UnknownNameHasItsOwnKind) {
  auto unknown = fs_.Set("nope", "1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), Error::Kind::kUnknownName);
  auto bad_value = fs_.Set("count", "zz");
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_EQ(bad_value.error().kind(), Error::Kind::kGeneric);
}

TEST_F(FlagSetTest, SetAndRedefinition) {
  auto r = fs_.Set("nope", "1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "no such flag -nope");
  r = fs_.Set("count", "zz");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "parse error");
  EXPECT_FALSE(fs_.WasSet("count"));
  ASSERT_TRUE(fs_.Set("count", "12"));
  EXPECT_TRUE(fs_.WasSet("count"));
  EXPECT_EQ(fs_.Lookup("count")->def_value, "3");
  EXPECT_THROW(fs_.Var(std::make_unique<IntValue>(&o_.count), "count", "again"), std::logic_error);
}

}  // namespace
}  // namespace qs::config
