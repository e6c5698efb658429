// The filter chain runs for every query event: with every filter switched on, checking events
// obtains no memory once each family has been seen (the audit filter remembers matching ids),
// and neither does the tag-rate detector's AddTag, nor the per-query metrics once every name
// of the events is known.
#include <gtest/gtest.h>

#include "core/testing/alloc_counter/alloc_counter.h"
#include "dbagent/metrics.h"
#include "dbagent/tags.h"
#include "queryagent/filter/fake_event.h"
#include "queryagent/filter/filter.h"

namespace qs::queryagent::filter {
namespace {

TEST(AllocTest, TheFullChainObtainsNoMemoryPerEvent) {
  ChainSettings s;
  s.audit_pattern = "audited";
  s.audit_first = true;
  s.debug_ids = {3};
  s.whitelist = "find";
  s.blacklist = "secret";
  auto chain = BuildChain(s, [] { return 0.25; });
  ASSERT_TRUE(chain);
  std::vector<FakeEvent> events(16);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].queryID = i + 1;
    events[i].text = i % 2 == 0 ? "{\"find\":\"x\"} audited" : "{\"find\":\"y\"}";
    events[i].user = i % 3 == 0 ? "alice" : "bob";
    events[i].duration = std::chrono::milliseconds(i % 4 == 0 ? 2000 : 3);
    if (i % 5 == 0) events[i].error = "11000";
  }
  const core::WallTime t0 = core::WallTime(std::chrono::seconds(1'800'000'000));
  for (auto& e : events) (void)chain->Check(t0, e);  // first sight of every family
  const std::uint64_t before = core::testing::NewCount();
  int sampled = 0;
  for (int round = 1; round <= 2000; ++round) {
    for (auto& e : events) sampled += Sample(chain->Check(t0 + std::chrono::milliseconds(round * 37), e)) ? 1 : 0;
  }
  EXPECT_EQ(core::testing::NewCount() - before, 0u);
  EXPECT_GT(sampled, 0);

  auto rate = dbagent::TagRate::New(7500, 60, 10);
  ASSERT_TRUE(rate);
  (*rate)->AddTagAt("app", "warm-up value", 1'800'000'000);
  const std::uint64_t tags_before = core::testing::NewCount();
  for (std::uint32_t i = 0; i < 10000; ++i) (*rate)->AddTagAt("app", i % 2 ? "web" : "api", 1'800'000'000 + i / 7);
  EXPECT_EQ(core::testing::NewCount() - tags_before, 0u);
}

TEST(AllocTest, PerQueryMetricsObtainNoMemoryPerEventOnceNamesAreKnown) {
  core::Queue<dbagent::QueryTags> tags(100000);
  dbagent::MetricsSettings s;
  s.new_detector = [] { return std::move(*dbagent::TagRate::New(7500, 60, 10)); };
  dbagent::Metrics m(s, tags);
  std::vector<FakeEvent> events(12);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].queryID = i % 4 + 1;
    events[i].database = i % 2 ? "shop" : "Stock 7";
    events[i].user = i % 3 ? "alice" : "";
    events[i].origin = "10.0.0." + std::to_string(i % 2) + ":" + std::to_string(40000 + i);
    events[i].verb = i % 2 ? "find" : "update";
    events[i].duration = std::chrono::milliseconds(3);
    if (i % 2) events[i].tags = {{"app", "web"}, {"user", "w" + std::to_string(i % 3)}};
  }
  for (auto& e : events) m.Add(e);  // first sight of every name
  while (tags.TryGet()) {
  }
  const std::uint64_t before = core::testing::NewCount();
  for (int round = 0; round < 300; ++round) {
    for (auto& e : events) {
      e.origin[e.origin.size() - 1] = static_cast<char>('0' + round % 10);  // a new client port
      m.Add(e);
    }
  }
  EXPECT_EQ(core::testing::NewCount() - before, 0u);
  EXPECT_EQ(m.Processed(), 301u * events.size());
  EXPECT_GT(tags.Len(), 3000u);
}

}  // namespace
}  // namespace qs::queryagent::filter
