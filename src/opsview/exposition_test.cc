/*
 * Tests BoundLabel and the three renderers against snapshots produced by a dbagent::Metrics task
 * fed with fake query events. Rig wires that task to a publisher and a clock that advances 1 ms
 * per call. Add feeds one event with a fixed database, verb and query text, and Second emits one
 * second and returns the published snapshot. Samples parses a text exposition into a map from
 * sample name with labels to value, and Sum adds those values up by prefix.
 */
#include "opsview/exposition.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "dbagent/metrics.h"
#include "queryagent/filter/fake_event.h"

namespace qs::opsview {
namespace {

using namespace std::chrono_literals;
using queryagent::filter::FakeEvent;

// Fixed wall-clock start; each call to Second emits at one more second past it.
const core::WallTime kT0{std::chrono::seconds(1'700'000'000)};

// A statistics task with a publisher, fed by hand.
struct Rig {
  // max_families sets how many families are listed before the rest merge into the other family.
  // The time point sits in a shared_ptr, so the lambda kept by the settings advances the same
  // value by 1 ms on each call.
  explicit Rig(std::size_t max_families) : publisher(std::make_shared<dbagent::SnapshotPublisher>(max_families)) {
    dbagent::MetricsSettings s;
    s.publisher = publisher;
    auto t = std::make_shared<core::TimePoint>();
    s.now = [t] { return *t += 1ms; };
    metrics = std::make_unique<dbagent::Metrics>(std::move(s));
  }
  // Each event carries a fixed query text holding a marker that the tests check never appears in
  // any output. An empty digest argument selects a default digest. Every event counts 10 examined
  // and 2 returned rows.
  void Add(std::uint64_t id, std::chrono::nanoseconds d, std::string error = "", std::string digest = "") {
    FakeEvent e;
    e.queryID = id;
    e.duration = d;
    e.database = "shop";
    e.verb = "find";
    e.error = std::move(error);
    e.digest = digest.empty() ? "db.items.find({sku: ?})" : std::move(digest);
    e.text = "db.items.find({sku: \"SECRET-TEXT-4711\"})";
    e.examinedRows = 10;
    e.sentRows = 2;
    metrics->Add(e);
  }
  // Emits the next second to the task, discarding its sample and return value, and returns what
  // the publisher holds afterwards.
  std::shared_ptr<const dbagent::StatsSnapshot> Second() {
    core::aggregator::Sample out;
    (void)metrics->Emit(kT0 + std::chrono::seconds(++n), out);
    return publisher->Latest();
  }
  std::shared_ptr<dbagent::SnapshotPublisher> publisher;
  std::unique_ptr<dbagent::Metrics> metrics;
  int n = 0;
};

// name{labels} value, for every sample line of a text exposition.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space because label values may contain spaces; the name together with its
    // labels forms the key.
    const auto sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

double Sum(const std::map<std::string, double>& s, const std::string& prefix) {
  double t = 0;
  for (const auto& [k, v] : s) {
    // rfind with position 0 only matches at the start, so this is a prefix test.
    if (k.rfind(prefix, 0) == 0) t += v;
  }
  return t;
}

TEST(BoundLabelTest, Cases) {
  const std::string long_ascii(300, 'a');
  std::string long_utf8;
  for (int i = 0; i < 100; ++i) long_utf8 += "\xc3\xa9";  // é, two bytes each
  // Each invalid byte becomes one '?': the overlong "\xc0\xaf" and the truncated "\xe2\x82" each
  // give two.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"tab\there\nnewline", "tab here newline"},
      {"bad \xff byte", "bad ? byte"},
      {"overlong \xc0\xaf", "overlong ??"},
      {"truncated \xe2\x82", "truncated ??"},
      {long_ascii, std::string(kLabelLimit, 'a')},
      {long_utf8, long_utf8.substr(0, kLabelLimit)},  // 128 is even: whole characters
      {"x" + long_utf8, "x" + long_utf8.substr(0, kLabelLimit - 2)},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(BoundLabel(c.in), c.want) << c.in;
}

// Checks that a digest with a quote, a backslash and a newline comes out escaped, with the newline
// turned into a space. It also checks that the query-text marker reaches none of the three outputs
// and that a long digest is cut to kSnapshotDigestLimit in the snapshot.
TEST(ExpositionTest, LabelsAreEscapedAndNoQueryTextLeaves) {
  Rig r(100);
  r.Add(1, 2ms, "", "db.items.find({name: \"a\\b\"})\nnext");
  const auto snap = r.Second();
  const std::string text = RenderMetrics(*snap, {});
  EXPECT_NE(text.find(R"(digest="db.items.find({name: \"a\\b\"}) next")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(query_id="0000000000000001")"), std::string::npos);
  for (const std::string& out : {text, RenderFamiliesJson(*snap), RenderStatusPage(*snap, {})}) {
    EXPECT_EQ(out.find("SECRET-TEXT"), std::string::npos) << out;
  }
  // The digest leaves the analytics shortened.
  Rig big(100);
  big.Add(2, 1ms, "", "db.items.find({" + std::string(500, 'k') + "})");
  const auto s2 = big.Second();
  ASSERT_EQ(s2->families.size(), 1u);
  EXPECT_EQ(s2->families[0].digest.size(), dbagent::kSnapshotDigestLimit);
}

// With room for two families, the busiest are listed and the rest merge into other. Across
// seconds, the listed counts plus other always add up to the total.
TEST(ExpositionTest, BusiestFamiliesAndOtherNeverGoDown) {
  Rig r(2);
  // Second 1: families 1..4 with total times 4, 3, 2, 1 ms; 1 and 2 are listed.
  for (std::uint64_t id = 1; id <= 4; ++id) r.Add(id, std::chrono::milliseconds(5 - id), id == 4 ? "E11000" : "");
  auto s = r.Second();
  ASSERT_EQ(s->families.size(), 3u);
  EXPECT_EQ(s->families[0].query, 1u);
  EXPECT_EQ(s->families[1].query, 2u);
  ASSERT_TRUE(s->families[2].other);
  EXPECT_EQ(s->families[2].total.count, 2u);
  EXPECT_EQ(s->families[2].total.duration_ns, 3'000'000);
  EXPECT_EQ(s->families[2].total.errors, 1u);
  auto samples = Samples(RenderMetrics(*s, {}));
  // The requests samples sum to 1 + 1 for the two listed families plus 2 for other.
  EXPECT_EQ(Sum(samples, "qs_durid_odido_query_requests_total{"), 4);
  EXPECT_EQ(samples["qs_durid_odido_queries_total"], 4);
  // The test expects the error code lowercased in the code label.
  EXPECT_EQ(samples[R"(qs_durid_odido_query_errors_total{query_id="other",action="",verb="",database="",collection="",digest="",code="e11000"})"], 1);

  // Family 4 becomes the busiest: it is listed from now on, counting from this second, and
  // what it did before stays in "other"; family 2 leaves the list and its figures go there.
  double other_before = s->families[2].total.count;
  for (int i = 0; i < 3; ++i) r.Add(4, 10ms);
  s = r.Second();
  ASSERT_EQ(s->families.size(), 3u);
  EXPECT_EQ(s->families[0].query, 4u);
  EXPECT_EQ(s->families[0].total.count, 3u);
  EXPECT_EQ(s->families[1].query, 1u);
  ASSERT_TRUE(s->families[2].other);
  EXPECT_GE(static_cast<double>(s->families[2].total.count), other_before);
  EXPECT_EQ(s->families[2].total.count, 3u);  // 2 (family 2) + 1 (family 4's first second)
  std::uint64_t listed = 0;
  for (const auto& f : s->families) listed += f.total.count;
  EXPECT_EQ(listed, s->totals.total.count);
  // 7 is the 4 executions of the first second plus family 4's 3 in this one.
  EXPECT_EQ(s->totals.total.count, 7u);
}

// Eight events over two seconds; the buckets are cumulative over both bands and seconds, e.g. the
// three 50 us events make le 0.0001 hold 3. The sum is 2 s + 9 ms + 0.3 ms + 0.15 ms = 2.00945 s.
TEST(ExpositionTest, HistogramBucketsAreCumulative) {
  Rig r(10);
  const std::chrono::nanoseconds durations[] = {50us, 50us, 300us, 3ms, 3ms, 3ms, 2s};
  for (auto d : durations) r.Add(1, d);
  auto s = r.Second();
  r.Add(1, 50us);
  s = r.Second();  // figures add up over seconds
  const auto samples = Samples(RenderMetrics(*s, {}));
  const std::string h = "qs_durid_odido_query_latency_seconds";
  const std::pair<std::string, double> want[] = {
      {"0.0001", 3}, {"0.0005", 4}, {"0.001", 4}, {"0.005", 7}, {"0.01", 7}, {"1", 7}, {"+Inf", 8},
  };
  for (const auto& [le, n] : want) {
    EXPECT_EQ(samples.at(h + "_bucket{le=\"" + le + "\"}"), n) << le;
  }
  EXPECT_EQ(samples.at(h + "_count"), 8);
  EXPECT_NEAR(samples.at(h + "_sum"), 2.00945, 1e-9);
  double prev = 0;
  int buckets = 0;
  for (const auto& [k, v] : samples) {
    if (k.rfind(h + "_bucket", 0) == 0) ++buckets;
  }
  // There are 13 bucket lines in all, of which only the seven bounds above are checked.
  EXPECT_EQ(buckets, 13);
  for (const auto& [le, n] : want) {
    EXPECT_GE(n, prev);
    prev = n;
  }
}

// Family 0xabc has two events, one failing with E1, so count is 2, errors is 1 and the total is 6
// ms.
TEST(ExpositionTest, StatusPageAndJsonShowTheFamilies) {
  Rig r(10);
  r.Add(0xabc, 2ms, "", "db.<script>.find()");
  r.Add(0xabc, 4ms, "E1");
  const auto s = r.Second();
  const std::string page = RenderStatusPage(*s, {{"qs_durid_odido_capture_packets_dropped_total", "", HealthPoint::Kind::kCounter, {{"device", "lo"}}, 5}});
  EXPECT_NE(page.find("<td>0000000000000abc</td>"), std::string::npos);
  EXPECT_NE(page.find("db.&lt;script&gt;.find()"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<svg id=\"histogram\""), std::string::npos);
  EXPECT_NE(page.find("capture_packets_dropped_total"), std::string::npos);
  const std::string json = RenderFamiliesJson(*s);
  EXPECT_NE(json.find(R"("query_id":"0000000000000abc")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("count":2,"errors":1,"total_seconds":0.006000000,"mean_seconds":0.003000000)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("error_codes":{"e1":1})"), std::string::npos) << json;
}

// Needs a readable /proc/self/stat; it only expects the test process's resident size to be above
// one megabyte.
TEST(ExpositionTest, ProcessHealth) {
  std::vector<HealthPoint> h;
  ProcessHealth(h);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].name, "process_cpu_seconds_total");
  EXPECT_EQ(h[1].name, "process_resident_memory_bytes");
  EXPECT_GT(h[1].value, 1e6);
}

}  // namespace
}  // namespace qs::opsview
