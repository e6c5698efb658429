#include "core/digest/tag.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace qs::core::digest {
namespace {

TEST(TagDelimiters, Set) {
  struct Case {
    std::string in;
    bool ok;
    std::string stored;
    bool splits;
  } cases[] = {
      {"", true, "", false},      {":", true, ": ", true},     {":|", true, ":|", true}, {"=,;:", true, "=,;:", false},
      {"abc", false, "= ", true}, {"abcde", false, "= ", true}, {"= ", true, "= ", true},
  };
  for (const auto& c : cases) {
    TagDelimiters d;
    auto r = d.Set(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (!r) {
      EXPECT_EQ(r.error().String(), "invalid number of delimiters");
    }
    EXPECT_EQ(d.String(), c.stored) << c.in;
    EXPECT_EQ(d.Splits(), c.splits) << c.in;
  }
  TagDelimiters d;
  EXPECT_EQ(d.String(), "= ");
  EXPECT_EQ(d.NameValue(), '=');
  EXPECT_EQ(d.BetweenTags(), ' ');
}

TEST(TagLists, AllowListWinsAndDenyListSwitchesFamiliesOff) {
  const std::vector<std::string> app = {"app"};
  auto fx = InstallTagLists(app, app);
  EXPECT_TRUE(TagNameAllowed("app"));
  EXPECT_FALSE(TagNameAllowed("db"));
  EXPECT_FALSE(fx.disable_db_metrics);

  const std::vector<std::string> deny = {"uuid", "db", "", "origin"};
  fx = InstallTagLists({}, deny);
  EXPECT_TRUE(fx.disable_db_metrics);
  EXPECT_FALSE(fx.disable_user_metrics);
  EXPECT_TRUE(fx.disable_caller_metrics);
  EXPECT_FALSE(TagNameAllowed("db"));
  EXPECT_FALSE(TagNameAllowed("uuid"));
  EXPECT_TRUE(TagNameAllowed("app"));
  EXPECT_TRUE(TagNameAllowed(""));  // the empty entry was not installed

  fx = InstallTagLists({}, {});
  EXPECT_TRUE(TagNameAllowed("db"));
}

TEST(Tag, ValueSemantics) {
  std::unordered_set<Tag> set;
  set.insert({"app", "web"});
  set.insert({"app", "web"});
  set.insert({"app", "api"});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ((Tag{"a", "b"}).String(), "a=b");
  EXPECT_LT((Tag{"a", "b"}), (Tag{"a", "c"}));
}

}  // namespace
}  // namespace qs::core::digest
