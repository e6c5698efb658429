#include "dbagent/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>

#include "queryagent/filter/fake_event.h"

namespace qs::dbagent {
namespace {

using namespace std::chrono_literals;
using core::aggregator::Sample;
using queryagent::filter::FakeEvent;

// Every tag of every item in the (closed) queue as "<query> <name>=<value>", in order.
std::vector<std::string> TagLines(const core::Queue<QueryTags>& q) {
  std::vector<std::string> out;
  for (QueryTags& item : q) {
    item.ForEach([&](std::string_view name, std::string_view value) {
      out.push_back(std::to_string(item.Query) + " " + std::string(name) + "=" + std::string(value));
    });
  }
  return out;
}

std::map<std::string, double> Points(const Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s.Points) out[name] = sp.Value;
  return out;
}

double Get(const std::map<std::string, double>& p, const std::string& name) {
  auto it = p.find(name);
  return it == p.end() ? NAN : it->second;
}

MetricsSettings Settings() {
  MetricsSettings s;
  s.host_id = 7;
  // Every event is a quantile sample: the clock moves a millisecond per reading.
  auto t = std::make_shared<core::TimePoint>();
  s.now = [t] { return *t += 1ms; };
  return s;
}

FakeEvent Query(std::uint64_t id, std::chrono::nanoseconds d) {
  FakeEvent e;
  e.queryID = id;
  e.duration = d;
  e.database = "shop";
  e.verb = "find";
  return e;
}

std::map<std::string, double> EmitOnce(Metrics& m) {
  Sample s;
  EXPECT_TRUE(m.Emit(core::WallTime(std::chrono::seconds(1'700'000'000)), s));
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp.Seconds(), 1'700'000'000u);
  return Points(s);
}

TEST(HistogramTest, BandNamesAndBoundaries) {
  histogram h = histogram::Latency();
  const std::vector<std::string> want = {
      "host.totals.queries.latency.band_0000000us_0000100us.count",
      "host.totals.queries.latency.band_0000100us_0000500us.count",
      "host.totals.queries.latency.band_0000500us_0001000us.count",
      "host.totals.queries.latency.band_0001000us_0005000us.count",
      "host.totals.queries.latency.band_0005000us_0010000us.count",
      "host.totals.queries.latency.band_0010000us_0020000us.count",
      "host.totals.queries.latency.band_0020000us_0040000us.count",
      "host.totals.queries.latency.band_0040000us_0080000us.count",
      "host.totals.queries.latency.band_0080000us_0160000us.count",
      "host.totals.queries.latency.band_0160000us_0320000us.count",
      "host.totals.queries.latency.band_0320000us_0640000us.count",
      "host.totals.queries.latency.band_0640000us_1000000us.count",
      "host.totals.queries.latency.band_1000000us_inf.count",
  };
  EXPECT_EQ(h.Names(), want);

  // Duration in ns → band index (1-based), 0 for none.
  const std::pair<std::int64_t, int> cases[] = {
      {0, 0},           {1'000, 0},        {1'001, 1},          {100'000, 1},       {100'001, 2},
      {500'000, 2},     {1'000'000, 3},    {5'000'000, 4},      {10'000'000, 5},    {640'000'000, 11},
      {640'000'001, 12}, {1'000'000'000, 12}, {1'000'000'001, 13}, {2'000'000'000, 13},
  };
  for (const auto& [ns, band] : cases) {
    histogram one = histogram::Latency();
    one.Add(static_cast<double>(ns) / 1e9);
    Sample s;
    one.AddSpecimen(s);
    for (int i = 0; i < 13; ++i) {
      EXPECT_EQ(s.Points.at(want[i]).Value, i + 1 == band ? 1 : 0) << ns << " ns, band " << i + 1;
      EXPECT_EQ(s.Points.at(want[i]).Type, 'c');
    }
    Sample again;
    one.AddSpecimen(again);
    for (const auto& [n, sp] : again.Points) EXPECT_EQ(sp.Value, 0) << "bands are zeroed after emission";
  }
}

// The run's totals per family (what a replay's summary prints) add up across seconds and keep
// the longest single event.
TEST(MetricsTest, RunTallyAddsUpAcrossSecondsAndKeepsTheLongestEvent) {
  auto tally = std::make_shared<RunTally>();
  MetricsSettings s = Settings();
  s.tally = tally;
  Metrics m(s);
  m.Add(Query(0xabc, 2ms));
  m.Add(Query(0xabc, 7ms));
  m.Add(Query(0xdef, 1ms));
  EmitOnce(m);
  m.Add(Query(0xabc, 3ms));
  EmitOnce(m);
  const std::vector<FamilyTotal> top = tally->Top(5);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].query, 0xabcu);
  EXPECT_EQ(top[0].count, 3u);
  EXPECT_EQ(top[0].duration_ns, 12'000'000);
  EXPECT_EQ(top[0].max_ns, 7'000'000);
  EXPECT_EQ(top[1].query, 0xdefu);
  EXPECT_EQ(top[1].max_ns, 1'000'000);
}

TEST(MetricsTest, ScaleFactorMultipliesCountsAndTimes) {
  struct Case {
    std::uint64_t scale;
    int n;
    std::int64_t ns;
    double tput, time_us;
  };
  const Case cases[] = {
      {1, 3, 1'500, 3, 4},  // 4,500 ns ÷ 1000, integer division
      {4, 3, 1'500, 12, 18},
      {8, 1, 999, 8, 7},
  };
  for (const Case& c : cases) {
    MetricsSettings s = Settings();
    s.scale = c.scale;
    Metrics m(s);
    for (int i = 0; i < c.n; ++i) m.Add(Query(0xabc, std::chrono::nanoseconds(c.ns)));
    const auto p = EmitOnce(m);
    EXPECT_EQ(Get(p, "host.queries.q.0000000000000abc.tput"), c.tput) << c.scale;
    EXPECT_EQ(Get(p, "host.queries.q.0000000000000abc.time_us"), c.time_us) << c.scale;
    EXPECT_EQ(Get(p, "host.totals.queries.tput"), c.tput);
    EXPECT_EQ(Get(p, "host.dbs.shop.tput"), c.tput);
    EXPECT_EQ(Get(p, "host.verbs.find.tput"), c.tput);
    EXPECT_EQ(Get(p, "agents.qs_durid_odido.queries.tput"), c.n) << "the processed counter is not scaled";
  }
}

TEST(MetricsTest, ScaledCountersSaturateInsteadOfWrapping) {
  MetricsSettings s = Settings();
  s.scale = std::uint64_t{1} << 62;
  Metrics m(s);
  for (int i = 0; i < 5; ++i) {
    FakeEvent e = Query(1, 2s);
    e.error = "11000";
    m.Add(e);
  }
  const auto p = EmitOnce(m);
  const double max64 = static_cast<double>(UINT64_MAX);
  EXPECT_EQ(Get(p, "host.queries.q.0000000000000001.tput"), max64);
  EXPECT_EQ(Get(p, "host.queries.q.0000000000000001.errors.11000.tput"), max64);
  EXPECT_EQ(Get(p, "host.queries.q.0000000000000001.time_us"), static_cast<double>(INT64_MAX / 1000));
}

TEST(MetricsTest, EdgeCases) {
  struct Case {
    const char* name;
    void (*add)(Metrics&);
    std::map<std::string, double> want;    // present with these values
    std::vector<std::string> absent;        // not present
  };
  const Case cases[] = {
      {"empty database counts as unknown_database",
       [](Metrics& m) {
         FakeEvent e = Query(1, 10us);
         e.database = "";
         m.Add(e);
       },
       {{"host.dbs.unknown_database.tput", 1}},
       {}},
      {"database names are scrubbed and their numbers digested",
       [](Metrics& m) {
         FakeEvent e = Query(1, 10us);
         e.database = " Prod-DB 7 ";
         m.Add(e);
       },
       {{"host.dbs.prod_db_?.tput", 1}},
       {"host.dbs.prod_db_7.tput"}},
      {"a cursor fetch adds rows but no count, time or band",
       [](Metrics& m) {
         FakeEvent e = Query(2, 50us);
         e.action = "fetch";
         e.cursorOp = true;
         m.Add(e);
       },
       {{"host.totals.queries.latency.band_0000000us_0000100us.count", 0}},
       {"host.queries.f.0000000000000002.tput", "host.queries.f.0000000000000002.time_us",
        "host.totals.queries.tput"}},
      {"a close is always counted",
       [](Metrics& m) {
         FakeEvent e = Query(3, -5ns);
         e.action = "close";
         e.cursorOp = true;
         m.Add(e);
       },
       {{"host.queries.c.0000000000000003.tput", 1}},
       {}},
      {"E11000 and e11000 share one error code",
       [](Metrics& m) {
         FakeEvent a = Query(4, 10us), b = Query(4, 10us);
         a.error = "E11000";
         b.error = "e11000";
         m.Add(a);
         m.Add(b);
       },
       {{"host.queries.q.0000000000000004.errors.e11000.tput", 2},
        {"host.queries.q.0000000000000004.errors.mongo.e11000.tput", 2},
        {"host.queries.q.0000000000000004.errors.tput", 2},
        {"host.queries.q.0000000000000004.errors.mongo.tput", 2},
        {"host.totals.queries.errors.mongo.e11000.tput", 2},
        {"host.dbs.shop.errors.e11000.tput", 2}},
       {"host.dbs.shop.errors.mongo.e11000.tput", "host.queries.q.0000000000000004.errors.E11000.tput"}},
      {"sampleexplain adds no warnings, flags, errors or tag families",
       [](Metrics& m) {
         FakeEvent e = Query(5, 10us);
         e.warnings = 3;
         e.error = "2";
         e.slow = true;
         e.tags = {{"app", "web"}, {"qsopts", "sampleexplain"}};
         m.Add(e);
       },
       {{"host.queries.q.0000000000000005.tput", 1}},
       {"host.queries.q.0000000000000005.warnings.tput", "host.queries.q.0000000000000005.errors.tput",
        "host.queries.q.0000000000000005.slow.tput", "host.queries.tagged.app.web.tput",
        "host.totals.queries.tagged.tput"}},
      {"tags make tag families and the tagged totals",
       [](Metrics& m) {
         FakeEvent e = Query(6, 10us);
         e.tags = {{"App", "Web 1"}, {"", "x"}};
         e.warnings = 2;
         e.slow = true;
         m.Add(e);
       },
       {{"host.queries.tagged.app.web_1.tput", 1},
        {"host.totals.queries.tagged.tput", 1},
        {"agents.qs_durid_odido.tags.per_tag_totals", 1},
        {"host.queries.q.0000000000000006.warnings.tput", 2},
        {"host.queries.q.0000000000000006.slow.tput", 1}},
       {}},
      {"users and callers have families of their own",
       [](Metrics& m) {
         FakeEvent e = Query(7, 10us);
         e.user = "Alice";
         e.origin = "10.1.2.3:5000";
         m.Add(e);
       },
       {{"host.users.alice.tput", 1}, {"host.callers.10_1_2_3.tput", 1}},
       {}},
      {"blacklisted events and unknown actions are ignored",
       [](Metrics& m) {
         FakeEvent a = Query(8, 10us), b = Query(8, 10us), c = Query(9, 10us);
         a.blacklisted = true;
         b.action = "";
         c.action = "x";
         m.Add(a);
         m.Add(b);
         m.Add(c);
         m.Add(Query(10, 10us));
       },
       {{"agents.qs_durid_odido.queries.tput", 1}},
       {"host.queries.q.0000000000000008.tput"}},
      {"digest truncation is counted cumulatively",
       [](Metrics& m) {
         FakeEvent e = Query(11, 10us);
         e.digestTruncated = true;
         m.Add(e);
         m.Add(e);
       },
       {{"host.totals.queries.digest_truncated.tput", 2}},
       {}},
  };
  for (const Case& c : cases) {
    Metrics m(Settings());
    c.add(m);
    const auto p = EmitOnce(m);
    for (const auto& [name, v] : c.want) EXPECT_EQ(Get(p, name), v) << c.name << ": " << name;
    for (const auto& name : c.absent) EXPECT_EQ(p.count(name), 0u) << c.name << ": " << name;
  }
}

// An event's rarer figures (each alone, between events without any) reach every family it
// counts in: the query, the totals, its database, user, caller, verb and tag, and the tagged
// totals. A cursor fetch adds its rows but not its lock time.
TEST(MetricsTest, EachRareFigureReachesEveryFamily) {
  struct Case {
    const char* name;
    void (*set)(FakeEvent&);
    const char* suffix;
    double want;
  };
  const Case cases[] = {
      {"lock time", [](FakeEvent& e) { e.lockTime = 7us; }, ".lock_time_us", 7},
      {"affected rows", [](FakeEvent& e) { e.affectedRows = 3; }, ".affected_rows.tput", 3},
      {"examined rows", [](FakeEvent& e) { e.examinedRows = 4; }, ".rows_examined.tput", 4},
      {"sent rows", [](FakeEvent& e) { e.sentRows = 5; }, ".rows_sent.tput", 5},
      {"warnings", [](FakeEvent& e) { e.warnings = 2; }, ".warnings.tput", 2},
      {"slow", [](FakeEvent& e) { e.slow = true; }, ".slow.tput", 1},
      {"no index", [](FakeEvent& e) { e.noIndex = true; }, ".no_index.tput", 1},
      {"bad index", [](FakeEvent& e) { e.badIndex = true; }, ".no_good_index.tput", 1},
      {"error", [](FakeEvent& e) { e.error = "E2"; }, ".errors.e2.tput", 1},
      {"rows of a cursor fetch",
       [](FakeEvent& e) {
         e.action = "fetch";
         e.cursorOp = true;
         e.sentRows = 6;
         e.lockTime = 9us;
       },
       ".rows_sent.tput", 6},
  };
  const std::string families[] = {"host.totals.queries", "host.dbs.shop",    "host.users.alice",
                                  "host.callers.10_1_2_3", "host.verbs.find", "host.queries.tagged.app.web",
                                  "host.totals.queries.tagged"};
  for (const Case& c : cases) {
    Metrics m(Settings());
    FakeEvent plain = Query(1, 10us);
    plain.user = "alice";
    plain.origin = "10.1.2.3:5000";
    plain.tags = {{"app", "web"}};
    FakeEvent rare = plain;
    c.set(rare);
    m.Add(plain);
    m.Add(rare);
    m.Add(plain);
    const auto p = EmitOnce(m);
    const std::string query = std::string("host.queries.") + rare.action[0] + ".0000000000000001";
    for (const std::string& f : families) EXPECT_EQ(Get(p, f + c.suffix), c.want) << c.name << ": " << f;
    EXPECT_EQ(Get(p, query + c.suffix), c.want) << c.name << ": " << query;
    if (std::string_view(c.name) == "rows of a cursor fetch") {
      EXPECT_EQ(p.count("host.totals.queries.lock_time_us"), 0u) << "an uncounted event's lock time";
    }
  }
}

TEST(MetricsTest, QueryTagsHandedOn) {
  core::Queue<QueryTags> tags(16);
  Metrics m(Settings(), tags);
  FakeEvent a = Query(1, 10us);
  a.database = "";  // unknown_database sends no "db" tag
  a.user = "bob";
  a.tags = {{"app", "web"}};
  m.Add(a);
  FakeEvent b = Query(2, 10us);  // only a "db" tag
  m.Add(b);
  FakeEvent c = Query(3, 10us);
  c.tags = {{"qsopts", "sampleexplain"}};
  m.Add(c);
  tags.Close();
  EXPECT_EQ(tags.Len(), 2u) << "one item per event with tags";
  EXPECT_EQ(TagLines(tags), (std::vector<std::string>{"1 user=bob", "1 app=web", "2 db=shop"}));
}

// An item's tags come back as they went in: short ones kept in place, long and empty ones, and
// those past what fits in place, in order.
TEST(MetricsTest, QueryTagsItemKeepsEveryTag) {
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 40; ++i) {
    std::string value = i % 7 == 3 ? std::string(300 + i, 'v') : "v" + std::to_string(i);
    want.emplace_back(i % 5 == 4 ? "" : "name" + std::to_string(i), i % 9 == 8 ? "" : value);
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{12}, want.size()}) {
    QueryTags item(7);
    for (std::size_t i = 0; i < n; ++i) item.Add(want[i].first, want[i].second);
    // Copies and moves keep every tag too.
    QueryTags copy(item), moved(std::move(copy)), assigned;
    assigned = moved;
    // Tags laid out beforehand and appended a few at a time, after one added alone, as the
    // metrics hand on an event's database, user and origin ahead of its own tags.
    QueryTags encoded(7);
    for (std::size_t i = 0; i < n;) {
      const std::size_t k = i == 0 ? 1 : std::min<std::size_t>(3, n - i);
      std::string bytes;
      for (std::size_t j = i; j < i + k; ++j) QueryTags::Encode(bytes, want[j].first, want[j].second);
      encoded.AddEncoded(bytes, static_cast<std::uint32_t>(k));
      i += k;
    }
    for (const QueryTags* t : {&item, &moved, &assigned, &encoded}) {
      std::vector<std::pair<std::string, std::string>> got;
      t->ForEach([&](std::string_view name, std::string_view value) { got.emplace_back(name, value); });
      EXPECT_EQ(t->Query, 7u);
      EXPECT_EQ(t->Count(), n);
      EXPECT_EQ(got, std::vector(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n))) << n << " tags";
    }
  }
}

// A full tag queue loses tags; each is counted (not each event's item), whether handed over at
// once or held for the burst, and the count reaches the run's tally at the next emission.
TEST(MetricsTest, QueryTagsLostToAFullQueueAreCounted) {
  for (const bool held : {false, true}) {
    core::Queue<QueryTags> tags(2);
    auto tally = std::make_shared<RunTally>();
    MetricsSettings s = Settings();
    s.tally = tally;
    Metrics m(s, tags);
    m.HoldTags(held);
    for (int i = 0; i < 3; ++i) {
      FakeEvent e = Query(static_cast<std::uint64_t>(i + 1), 10us);  // a "db" tag each
      for (int j = 0; j <= i; ++j) e.tags.push_back({"app" + std::to_string(j), "web"});
      m.Add(e);
    }
    EXPECT_EQ(tags.Len(), held ? 0u : 2u) << "held " << held;
    m.FlushTags();
    EXPECT_EQ(m.TagsLost(), 4u) << "held " << held;  // the third event's four tags
    EmitOnce(m);
    EXPECT_EQ(tally->tags_lost, 4u) << "held " << held;
    EXPECT_EQ(tags.Len(), 2u);
  }
}

TEST(MetricsTest, NothingToHandOverWithoutQueryFamiliesUnlessDryRun) {
  Metrics m(Settings());
  Sample s;
  EXPECT_FALSE(m.Emit(core::WallTime(), s));
  MetricsSettings dry = Settings();
  dry.dry_run = true;
  Metrics d(dry);
  EXPECT_TRUE(d.Emit(core::WallTime(), s));
}

TEST(MetricsTest, MinuteCleanupForgetsIdleFamilies) {
  Metrics m(Settings());
  m.Add(Query(1, 10us));
  (void)EmitOnce(m);
  m.MinuteCleanup({});  // counted before the last emission only: forgotten
  Sample s;
  EXPECT_FALSE(m.Emit(core::WallTime(), s)) << "no query family left";
  m.Add(Query(2, 10us));
  m.MinuteCleanup({});  // counted since the last emission: kept
  const auto p = EmitOnce(m);
  EXPECT_EQ(Get(p, "host.queries.q.0000000000000002.tput"), 1);
  // A forgotten family comes back afresh when its query is seen again, beside a kept one and
  // one of another action with the same id.
  m.MinuteCleanup({});
  m.Add(Query(1, 20us));
  m.Add(Query(2, 20us));
  FakeEvent fetch = Query(1, 30us);
  fetch.action = "fetch";
  m.Add(fetch);
  m.Add(Query(1, 20us));
  const auto again = EmitOnce(m);
  EXPECT_EQ(Get(again, "host.queries.q.0000000000000001.tput"), 2);
  EXPECT_EQ(Get(again, "host.queries.q.0000000000000001.time_us"), 40);
  EXPECT_EQ(Get(again, "host.queries.q.0000000000000002.tput"), 1);
  EXPECT_EQ(Get(again, "host.queries.f.0000000000000001.tput"), 1);
  EXPECT_EQ(Get(again, "host.queries.f.0000000000000001.time_us"), 30);
}

TEST(MetricsTest, P99OfTheFamily) {
  Metrics m(Settings());
  for (int i = 1; i <= 100; ++i) m.Add(Query(1, std::chrono::microseconds(i * 10)));
  const auto p = EmitOnce(m);
  EXPECT_EQ(Get(p, "host.queries.q.0000000000000001.p99_latency_us"), 990);  // index ⌊100 × 0.99⌋ − 1 = 98 of 10…1000 µs
  EXPECT_EQ(Get(p, "host.totals.queries.p99_latency_us"), 990);
}


// Remembering what names resolve to must not change a single point or query tag: the same
// events through a Metrics with and one without the memory, across emissions, minute cleanups
// and a tag-rate reaction that empties the tag families; runs of events with the same names
// (the last resolution is tried first), also right after a cleanup forgot them.
TEST(MetricsTest, RememberedNamesChangeNothing) {
  struct Detector final : TagRateDetector {
    int adds = 0;
    void AddTag(std::string_view, std::string_view, core::aggregator::Ts) override { ++adds; }
    double PrevAverage() const override { return adds; }
    bool High() const override { return adds > 40; }
    bool Primed() const override { return true; }
  };
  struct Run {
    core::Queue<QueryTags> tags{100000};
    std::unique_ptr<Metrics> m;
    explicit Run(bool cache) {
      MetricsSettings s = Settings();
      s.name_cache = cache;
      s.new_detector = [] { return std::make_unique<Detector>(); };
      s.high_tag_rate = [](const std::vector<std::string>&, bool&) { return true; };
      m = std::make_unique<Metrics>(s, tags);
    }
  };
  Run with(true), without(false);
  // Names that scrub, digest, collide after scrubbing, scrub to nothing or mean "unknown".
  // Pairs that differ in one byte only, at lengths the comparisons load differently.
  const char* dbs[] = {"shop", " Shop ", "db7", "unknown_database", "", "!!", "inventory_archive_a", "inventory_brchive_a"};
  const char* users[] = {"", "alice", "Alice", "unknown_user", "%", "ab", "aB", "alice_smith", "alice_smyth"};
  // Origins that are quoted, padded, portless or bare IPv6 beside the plain "address:port".
  const char* origins[] = {"",         "10.0.0.1:5000", "10.0.0.1:6000", "[::1]:27017",        ":",
                           "192.168.100.201:1", "192.168.101.201:1", "\"10.0.0.1:7000\"", " 10.0.0.2:5000",
                           "10.0.0.2",  "fe80::1",       "app1:27017 ",   "'app1':1"};
  const char* verbs[] = {"find", "Find", "", "a b", "?"};
  const std::vector<core::digest::Tag> tag_sets[] = {
      {},
      {{"app", "web"}},
      {{"App", "Web 1"}, {"", "x"}},
      {{"app", "web"}, {"qsopts", "sampleexplain"}},
      {{"k", "*"}},
      {{"", "x"}, {"App", "Web 1"}},  // the same tags at other positions
      {{"app", "web"}, {"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"app", "web2"}, {"e", "5"}}};
  std::uint64_t n = 0;
  FakeEvent last;
  for (int second = 0; second < 6; ++second) {
    for (int i = 0; i < 300; ++i, ++n) {
      FakeEvent e = Query(1 + n % 7, std::chrono::microseconds(5 + n % 900));
      e.database = dbs[n % std::size(dbs)];
      e.user = users[(n / 3) % std::size(users)];
      e.origin = origins[(n / 5) % std::size(origins)];
      e.verb = verbs[(n / 2) % std::size(verbs)];
      e.tags = tag_sets[(n / 7) % std::size(tag_sets)];
      e.action = n % 11 == 0 ? "fetch" : "query";
      if (n % 13 == 0) e.error = "E11000";
      for (int run = n % 4 == 0 ? 3 : 1; run > 0; --run) {
        with.m->Add(e);
        without.m->Add(e);
      }
      last = e;
    }
    const core::WallTime t(std::chrono::seconds(1'700'000'000 + second));
    Sample a, b;
    ASSERT_EQ(with.m->Emit(t, a), without.m->Emit(t, b));
    EXPECT_EQ(Points(a), Points(b)) << "second " << second;
    EXPECT_FALSE(Points(a).empty());
    if (second % 2 == 1) {
      with.m->MinuteCleanup(t);
      without.m->MinuteCleanup(t);
      with.m->Add(last);
      without.m->Add(last);
    }
  }
  // More distinct tags than are remembered, between events with a recurring one: the memory
  // starts afresh on the way and must not answer from what it forgot.
  for (int i = 0; i < 5000; ++i) {
    FakeEvent e = Query(9, 10us);
    e.tags = {{"app", i % 3 == 0 ? "web" : "v" + std::to_string(i)}, {"app", "web"}};
    with.m->Add(e);
    without.m->Add(e);
  }
  {
    const core::WallTime t(std::chrono::seconds(1'700'000'100));
    Sample a, b;
    ASSERT_EQ(with.m->Emit(t, a), without.m->Emit(t, b));
    EXPECT_EQ(Points(a), Points(b)) << "after many distinct tags";
  }
  with.tags.Close();
  without.tags.Close();
  const std::vector<std::string> got[2] = {TagLines(with.tags), TagLines(without.tags)};
  EXPECT_EQ(got[0], got[1]);
  EXPECT_GT(got[0].size(), 1000u);
}

// The metrics keep a tag's detector key with what the tag resolves to: the detector must see the
// same tags, in the same order, as one asked by name and value every time; also once the
// remembered names are forgotten, and once a tag-rate reaction replaced the detector.
TEST(MetricsTest, KeptDetectorKeysCountTheSameTags) {
  auto key_of = [](std::string_view name, std::string_view value) {
    return std::hash<std::string>{}(std::string(name) + "=" + std::string(value)) | 1;
  };
  struct Detector final : TagRateDetector {
    std::vector<std::uint64_t>* seen;
    bool keyed;
    Detector(std::vector<std::uint64_t>* s, bool k) : seen(s), keyed(k) {}
    void AddTag(std::string_view name, std::string_view value, core::aggregator::Ts) override {
      seen->push_back(std::hash<std::string>{}(std::string(name) + "=" + std::string(value)) | 1);
    }
    std::uint64_t TagKey(std::string_view name, std::string_view value) const override {
      return keyed ? std::hash<std::string>{}(std::string(name) + "=" + std::string(value)) | 1 : 0;
    }
    void AddTagKey(std::uint64_t key, core::aggregator::Ts) override { seen->push_back(key); }
    double PrevAverage() const override { return 1; }
    bool High() const override { return seen->size() > 300; }
    bool Primed() const override { return true; }
  };
  std::vector<std::uint64_t> seen[2];
  std::unique_ptr<Metrics> m[2];
  for (int i = 0; i < 2; ++i) {
    MetricsSettings s = Settings();
    s.new_detector = [&seen, i] { return std::make_unique<Detector>(&seen[i], i == 0); };
    s.high_tag_rate = [](const std::vector<std::string>&, bool&) { return true; };
    m[i] = std::make_unique<Metrics>(s);
  }
  const std::vector<core::digest::Tag> tag_sets[] = {
      {{"app", "web"}}, {{"App", "Web 1"}, {"", "x"}}, {{"app", "web"}, {"route", "/a"}}, {{"k", "*"}}, {}};
  for (int second = 0; second < 4; ++second) {
    for (int n = 0; n < 200; ++n) {
      FakeEvent e = Query(1 + n % 3, std::chrono::microseconds(10));
      e.tags = tag_sets[(n / 3) % std::size(tag_sets)];
      for (auto& one : m) one->Add(e);
    }
    const core::WallTime t(std::chrono::seconds(1'700'000'000 + second));
    for (auto& one : m) {
      Sample out;
      one->Emit(t, out);
      if (second == 1) one->MinuteCleanup(t);
    }
    ASSERT_EQ(seen[0], seen[1]) << "second " << second;
  }
  EXPECT_GT(seen[0].size(), 600u);
  EXPECT_EQ(seen[0].front(), key_of("app", "web"));
}

// Interleaved clients, each remembered on its own, and more distinct names than are remembered
// at once (the memory starts afresh): the points and tags stay those of resolving every time.
TEST(MetricsTest, InterleavedClientsAndForgottenNames) {
  Metrics with([] {
    MetricsSettings s = Settings();
    s.name_cache = true;
    return s;
  }());
  Metrics without([] {
    MetricsSettings s = Settings();
    s.name_cache = false;
    return s;
  }());
  const char* origins[] = {"10.0.0.1:5000", "10.0.0.2:5000", "10.0.0.3:6000", "[::1]:27017", "10.0.0.1:5001"};
  const char* verbs[] = {"find", "update", "insert"};
  for (int second = 0; second < 2; ++second) {
    for (std::uint64_t n = 0; n < 9000; ++n) {
      FakeEvent e = Query(1 + n % 5, std::chrono::microseconds(5 + n % 700));
      e.origin = origins[n % std::size(origins)];
      e.verb = verbs[(n / 5) % std::size(verbs)];
      e.database = "shop";
      // Past the first thousands, a user per event: the remembered names overflow and start afresh.
      e.user = n < 3000 ? std::string("app") : "user" + std::to_string(n);
      with.Add(e);
      without.Add(e);
    }
    const core::WallTime t(std::chrono::seconds(1'700'000'000 + second));
    Sample a, b;
    ASSERT_EQ(with.Emit(t, a), without.Emit(t, b));
    EXPECT_EQ(Points(a), Points(b)) << "second " << second;
  }
}

}  // namespace
}  // namespace qs::dbagent
