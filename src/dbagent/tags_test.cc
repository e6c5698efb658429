#include "dbagent/tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/digest/tag.h"
#include "core/task.h"
#include "sketch/set.h"

namespace qs::dbagent {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kT0 = 1'800'000'000;

struct TagHarness {
  explicit TagHarness(int fail_times = 0) : failures_left(fail_times) {
    TagSettings s;
    s.host_id = 9;
    s.now = [this] { return core::WallTime(std::chrono::seconds(now.load())); };
    s.random = [] { return 0.5; };
    s.send = [this](const std::vector<apiclient::Query>& r) -> std::expected<void, core::Error> {
      std::lock_guard lk(mu);
      ++calls;
      if (failures_left > 0) {
        --failures_left;
        return std::unexpected(core::Error("503 Service Unavailable"));
      }
      sent.push_back(r);
      return {};
    };
    task = core::Go("ProcessTags", [q = q, s] { ProcessTags(q, s); });
  }
  ~TagHarness() { Stop(); }
  void Tag(std::uint64_t query, std::string key, std::string value) {
    QueryTags item(query);
    item.Add(key, value);
    ASSERT_TRUE(q.tags.Put(std::move(item)));
  }
  // A tick at the harness's time, fully handled when this returns.
  void Tick() {
    ASSERT_TRUE(q.ticks.Put(core::WallTime(std::chrono::seconds(now.load()))));
    ASSERT_TRUE(q.ticks.Put(core::WallTime(std::chrono::seconds(now.load()))));  // the first one is done
  }
  std::size_t WaitSends(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu);
        if (sent.size() >= n) return sent.size();
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lk(mu);
    return sent.size();
  }
  void Stop() {
    q.tags.Close();
    task.Join();
  }
  std::map<std::string, double> Totals() {
    Stop();
    q.samples.Close();
    std::map<std::string, double> out;
    for (auto& s : q.samples) {
      for (auto& [name, p] : s.Points) out[name.substr(name.find(".querytag.") + 10)] += p.Value;
    }
    return out;
  }
  std::atomic<std::int64_t> now{kT0};
  TagQueues q{core::Queue<QueryTags>(0), core::Queue<core::WallTime>(0), core::Queue<core::aggregator::Sample>(1000)};
  std::mutex mu;
  std::vector<std::vector<apiclient::Query>> sent;
  int calls = 0;
  int failures_left;
  core::Task task;
};

TEST(ProcessTags, EachTripleOnceAndOnlyOnAMinutesTick) {
  TagHarness h;
  h.Tag(5, "app", "web");
  h.Tag(5, "app", "web");  // definitely seen
  h.Tag(5, "app", "api");
  h.Tag(6, "route", "/a");
  h.Tag(0, "app", "web");  // no query: never a record
  h.now = kT0 + 30;
  h.Tick();  // before the next send time: nothing
  EXPECT_EQ(h.WaitSends(1), 0u);
  h.now = kT0 + 61;
  h.Tick();
  ASSERT_EQ(h.WaitSends(1), 1u);
  {
    std::lock_guard lk(h.mu);
    ASSERT_EQ(h.sent[0].size(), 2u);
    EXPECT_EQ(h.sent[0][0].Id, 5u);
    EXPECT_EQ(h.sent[0][0].Digest, "");
    EXPECT_EQ((*h.sent[0][0].Tags)["app"], (std::vector<std::string>{"web", "api"}));
    EXPECT_EQ((*h.sent[0][1].Tags)["route"], (std::vector<std::string>{"/a"}));
  }
  h.Tag(5, "app", "web");  // already sent
  h.now = kT0 + 200;
  h.Tick();  // nothing pending: nothing sent
  EXPECT_EQ(h.WaitSends(2), 1u);
  const auto totals = h.Totals();
  EXPECT_EQ(totals.at("new.tput"), 4);
  EXPECT_EQ(totals.at("sketch.definitely_seen.tput"), 2);
  EXPECT_EQ(totals.at("sketch.never_seen.tput"), 4);
}

TEST(ProcessTags, BudgetGrowsAfterEachSend) {
  TagHarness h;
  for (int i = 1; i <= 400; ++i) h.Tag(static_cast<std::uint64_t>(i), "app", "x");
  h.now = kT0 + 61;
  h.Tick();
  ASSERT_EQ(h.WaitSends(1), 1u);
  for (int i = 1001; i <= 1400; ++i) h.Tag(static_cast<std::uint64_t>(i), "app", "x");
  h.now = kT0 + 200;
  h.Tick();
  ASSERT_EQ(h.WaitSends(2), 2u);
  {
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.sent[0].size(), 300u);
    EXPECT_EQ(h.sent[1].size(), 345u);
  }
  const auto totals = h.Totals();
  EXPECT_EQ(totals.at("discarded.tput"), 100 + 55);
}

TEST(ProcessTags, AFailedReportIsTriedOnceMore) {
  for (int failures : {1, 2}) {
    TagHarness h(failures);
    h.Tag(5, "app", "web");
    h.now = kT0 + 61;
    h.Tick();
    h.WaitSends(1);
    std::this_thread::sleep_for(20ms);
    h.Stop();
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.calls, 2) << failures;
    EXPECT_EQ(h.sent.size(), failures == 1 ? 1u : 0u) << failures;
  }
}

TEST(ProcessTags, NamesOutsideTheAllowListNeverGetThere) {
  const std::vector<std::string> allow = {"app"}, deny = {"uuid"};
  (void)core::digest::InstallTagLists(allow, deny);
  TagHarness h;
  h.Tag(5, "app", "web");
  h.Tag(5, "route", "/a");
  h.now = kT0 + 61;
  h.Tick();
  ASSERT_EQ(h.WaitSends(1), 1u);
  {
    std::lock_guard lk(h.mu);
    EXPECT_EQ(h.sent[0][0].Tags->size(), 1u);
  }
  const auto totals = h.Totals();
  EXPECT_EQ(totals.at("sketch.never_seen.tput"), 1);
  (void)core::digest::InstallTagLists({}, deny);
}

// The verdict on a name is remembered: names that share where it is remembered (same length,
// same first and last letter) still each get their own, every time they come back.
TEST(ProcessTags, DeniedNamesStayDeniedAmongLookAlikes) {
  const std::vector<std::string> deny = {"uuid", "uxid", "a-very-long-tag-name-beyond-inline-size"};
  (void)core::digest::InstallTagLists({}, deny);
  TagHarness h;
  const char* names[] = {"uuid", "uaid", "uuid", "uxid", "ubid", "uaid", "uxid", "ubid",
                         "a-very-long-tag-name-beyond-inline-size", "a-very-long-tag-name-beyond-inline-sizf", "uuid"};
  std::map<std::string, std::size_t> want;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    h.Tag(5, names[i], "v" + std::to_string(i));
    if (std::find(deny.begin(), deny.end(), names[i]) == deny.end()) ++want[names[i]];
  }
  h.now = kT0 + 61;
  h.Tick();
  ASSERT_EQ(h.WaitSends(1), 1u);
  std::map<std::string, std::size_t> got;
  {
    std::lock_guard lk(h.mu);
    ASSERT_EQ(h.sent[0].size(), 1u);
    for (const auto& [name, values] : *h.sent[0][0].Tags) got[name] = values.size();
  }
  EXPECT_EQ(got, want);
  const auto totals = h.Totals();
  EXPECT_EQ(totals.at("sketch.never_seen.tput"), 5);
  (void)core::digest::InstallTagLists({}, {});
}

// Each (query, name, value) triple is its own sketch key, whichever ids, names and values came
// between: triples that only differ in where name ends and value begins, in the id's digits or in
// one byte of the value, are new once and seen ever after.
TEST(ProcessTags, EveryTripleItsOwnKey) {
  TagHarness h;
  struct Triple {
    std::uint64_t query;
    std::string name, value;
  };
  std::vector<Triple> triples;
  const char* names[] = {"db", "user", "origin", "app", "a", "ab", "ba", "route"};
  for (std::uint64_t query : {1ULL, 11ULL, 12ULL, 121ULL, 1025ULL, 2049ULL, 0x123456789ABCDEFULL, ~0ULL}) {
    for (const char* name : names) triples.push_back({query, name, "bc"});
    triples.push_back({query, "a", "bbc"});  // "a:bbc", beside "ab:bc" and "a:bc"
    // One name's values in a row, each differing from the one before in one byte (short, over
    // eight and over sixteen bytes long).
    for (const char* value : {"bc", "bd", "bcdefghijkl", "bcdefghijkm", "bcdefghijkm0123456", "bcdefghijkm0123457"}) {
      triples.push_back({query, "v", value});
    }
  }
  for (const Triple& t : triples) h.Tag(t.query, t.name, t.value);
  for (auto it = triples.rbegin(); it != triples.rend(); ++it) h.Tag(it->query, it->name, it->value);
  h.Tick();
  const auto totals = h.Totals();
  EXPECT_EQ(totals.at("sketch.never_seen.tput"), static_cast<double>(triples.size()));
  EXPECT_EQ(totals.at("sketch.definitely_seen.tput"), static_cast<double>(triples.size()));
  EXPECT_EQ(totals.count("sketch.perhaps_seen.tput"), 0u);
}

TEST(TagRate, NewPairsCountAgainAfterTheThreshold) {
  auto d = TagRate::New(100, 60, 10, [] { return kT0; });
  ASSERT_TRUE(d);
  const auto t = static_cast<std::uint32_t>(kT0 - kT0 % 90);  // an interval begins
  (*d)->AddTagAt("app", "web", t);
  (*d)->AddTagAt("app", "api", t);
  (*d)->AddTagAt("app", "web", t + 30);  // seen 30 s ago: not new
  (*d)->AddTagAt("app", "web", t + 91);  // seen 61 s ago: new again; the next interval begins
  EXPECT_DOUBLE_EQ((*d)->PrevAverage(), 2.0) << "2 new pairs in 1 busy second";
  (*d)->AddTagAt("app", "api", t + 100);  // seen 100 s ago: new
  (*d)->AddTagAt("app", "web", t + 100);  // seen 9 s ago
  (*d)->AddTagAt("x", "y", t + 180);
  EXPECT_DOUBLE_EQ((*d)->PrevAverage(), 1.0) << "2 new pairs in 2 busy seconds";
  EXPECT_FALSE((*d)->High());
  EXPECT_FALSE(TagRate::New(100, 60, 10'000));
}

// A tag counted by its kept key is counted as by its name and value: same rate, same verdicts,
// through thresholds, new intervals and a rate high enough to trip the detector.
TEST(TagRate, KeyedAddsCountAsNamedAdds) {
  EXPECT_EQ(TagRate::New(100, 60, 3)->get()->TagKey("app", "web"), sketch::Crc64("app=web"));
  EXPECT_EQ(TagRate::New(100, 60, 3)->get()->TagKey("", ""), sketch::Crc64("="));
  auto named = TagRate::New(100, 60, 3, [] { return kT0; });
  auto keyed = TagRate::New(100, 60, 3, [] { return kT0; });
  ASSERT_TRUE(named && keyed);
  const auto t0 = static_cast<std::uint32_t>(kT0 - kT0 % 90);
  const struct {
    const char *name, *value;
    std::uint32_t at;
  } adds[] = {{"app", "web", 0},   {"app", "api", 0},   {"app", "web", 30},  {"app", "web", 91}, {"app", "a=b", 91},
              {"app=a", "b", 92},  {"x", "1", 95},      {"x", "2", 95},      {"x", "3", 95},     {"x", "4", 95},
              {"x", "5", 96},      {"app", "api", 100}, {"app", "web", 100}, {"", "", 150},      {"x", "1", 181},
              {"x", "6", 181},     {"x", "7", 181},     {"x", "8", 181},     {"x", "9", 182},    {"y", "y", 300}};
  for (const auto& a : adds) {
    (*named)->AddTagAt(a.name, a.value, t0 + a.at);
    (*keyed)->AddTagKey((*keyed)->TagKey(a.name, a.value), core::aggregator::Ts(t0 + a.at));
    ASSERT_DOUBLE_EQ((*keyed)->PrevAverage(), (*named)->PrevAverage()) << a.name << "=" << a.value << " at " << a.at;
    ASSERT_EQ((*keyed)->High(), (*named)->High()) << a.name << "=" << a.value << " at " << a.at;
    ASSERT_EQ((*keyed)->Primed(), (*named)->Primed()) << a.name << "=" << a.value << " at " << a.at;
  }
  EXPECT_GT((*named)->PrevAverage(), 0.0);
}

TEST(HighTagRate, MisfireAndADominatingName) {
  bool tagging = true;
  std::vector<apiclient::Event> events;
  std::vector<std::string> hooked;
  HighTagRateSettings s;
  s.host_id = 3;
  s.hook = [&](const std::string& name, bool& on) {
    hooked.push_back(name);
    on = false;
  };
  s.send_event = [&](apiclient::Event e) { events.push_back(std::move(e)); };
  std::vector<std::string> few(99, "a.b");
  EXPECT_FALSE(HandleHighTagRate(few, tagging, s));
  EXPECT_TRUE(tagging);
  std::vector<std::string> families;
  for (int i = 0; i < 30; ++i) families.push_back("req." + std::to_string(i));
  for (int i = 0; i < 370; ++i) families.push_back("n" + std::to_string(i) + ".v");
  EXPECT_TRUE(HandleHighTagRate(families, tagging, s));
  EXPECT_EQ(hooked, std::vector<std::string>{"req"});
  EXPECT_FALSE(tagging);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "High Distinct Tag Rate");
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_EQ(events[0].Metric, "agents.qs_durid_odido.tags.avg_tput");
  EXPECT_EQ(events[0].Message,
            "High distinct tag rate detected. Tag metrics disabled. Please contact Quillstream for support.");
  // No name dominates: tagging goes off as a whole.
  tagging = true;
  events.clear();
  std::vector<std::string> spread;
  for (int i = 0; i < 400; ++i) spread.push_back("n" + std::to_string(i) + ".v");
  EXPECT_TRUE(HandleHighTagRate(spread, tagging, s));
  EXPECT_FALSE(tagging);
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace qs::dbagent
