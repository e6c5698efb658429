/*
 * Checks CheckAnalyticsSettings table-style, where each case starts from default options and
 * changes one field, and checks how "debug-queries" ids are parsed and warned about.
 */
#include "snifferagent/analytics_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qs::snifferagent {
namespace {

TEST(AnalyticsSetup, CapacitiesAndFiltersThatCannotBeBuiltAreRefused) {
  struct Case {
    const char* name;
    std::function<void(opts::Options&)> set;
    std::string error_prefix;  // empty: accepted
  };
  // The boundary pairs pin the limits: 1,048,588 sample slots pass and 1,048,589 fail, and a
  // digest rate of 8738 passes while 9000 fails.
  const Case cases[] = {
      {"defaults", [](opts::Options&) {}, ""},
      {"largest sample slots", [](opts::Options& o) { o.max_sample_slots = 1'048'588; }, ""},
      {"too many sample slots", [](opts::Options& o) { o.max_sample_slots = 1'048'589; },
       "max-sample-slots 1048589 cannot be used"},
      {"negative sample slots", [](opts::Options& o) { o.max_sample_slots = -1; }, "max-sample-slots -1 cannot be used"},
      {"no sample slots: the probability filter is off", [](opts::Options& o) { o.max_sample_slots = 0; }, ""},
      {"empty digest queue", [](opts::Options& o) { o.digest_queue_size = 0; }, "digest-queue-size 0 cannot be used"},
      {"query slots with low 32 bits 0", [](opts::Options& o) { o.max_query_slots = std::int64_t{1} << 32; },
       "max-query-slots 4294967296 cannot be used"},
      {"digest rate 0", [](opts::Options& o) { o.max_avg_digest_rate = 0; }, ""},
      {"negative digest rate", [](opts::Options& o) { o.max_avg_digest_rate = -1; },
       "max-avg-digest-rate -1 cannot be used"},
      {"largest digest rate", [](opts::Options& o) { o.max_avg_digest_rate = 8738; }, ""},
      {"digest rate too high for the tag sketch", [](opts::Options& o) { o.max_avg_digest_rate = 9000; },
       "max-avg-digest-rate 9000 cannot be used"},
      {"tag slots", [](opts::Options& o) { o.max_tag_slots = 2'000'000; }, "max-tag-slots 2000000 cannot be used"},
      {"bad audit pattern", [](opts::Options& o) { o.query_audit_pattern = "("; }, "Invalid audit pattern: "},
      {"bad whitelist", [](opts::Options& o) { o.query_whitelist_pattern = "[a"; }, "Invalid whitelist pattern: "},
      {"bad blacklist", [](opts::Options& o) { o.query_blacklist_pattern = "x{2,1}"; }, "Invalid blacklist pattern: "},
  };
  for (const Case& c : cases) {
    opts::Options o;
    c.set(o);
    const auto r = CheckAnalyticsSettings(o);
    if (c.error_prefix.empty()) {
      // The streamed message is built only when the expectation fails, so r.error() is read only
      // when r holds an error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().String();
    } else {
      // ASSERT stops the test on a wrongly accepted case before r.error() is read below.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().String().starts_with(c.error_prefix)) << c.name << ": " << r.error().String();
    }
  }
}

TEST(AnalyticsSetup, DebugQueriesWarnings) {
  opts::Options o;
  // Two valid ids and one unreadable token; the expected set is {123, 255} with one warning.
  o.debug_queries = "123 00000000000000ff zz";
  std::vector<std::string> warnings;
  const auto s = ChainSettingsFrom(o, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(s.debug_ids, (std::unordered_set<std::uint64_t>{123, 255}));
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names the whole option value and the token that failed.
  EXPECT_TRUE(warnings[0].starts_with("debugQueries(123 00000000000000ff zz) parsing error for [zz]: "));
}

}  // namespace
}  // namespace qs::snifferagent
