/*
 * Tests for Stats and QueryLog. Each Stats test builds a Stats over its own queues, with a filter
 * chain whose verdict is fixed by Always. It passes one FakeEvent to Add and then drains the
 * queues to see which sample and digest states came out, and in what order. The QueryLog tests
 * write rows, close or flush the log, and read the file back: through a CSV parser, by counting
 * lines, or by checking the field and time formatting helpers directly.
 */
#include "dbagent/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "queryagent/filter/fake_event.h"

namespace qs::dbagent {
namespace {

using namespace std::chrono_literals;
using queryagent::filter::FakeEvent;
namespace filter = queryagent::filter;

// Answers every digest request with answer, which a test can change between Add calls to make the
// same digest count as new, known or unqueued.
class FixedDigests final : public DigestQueue {
 public:
  // The default makes each digest new to the queue.
  int answer = kDigestQueued;
  int QueueQueryDigest(std::uint64_t, std::string_view) override { return answer; }
};

// Decides as told, whatever the event.
class Always final : public filter::Filter {
 public:
  explicit Always(filter::Result r) : r_(r) {}
  filter::Result Check(core::WallTime, const filter::Event&, filter::Result) override { return r_; }

 private:
  filter::Result r_;
};

// A one-filter chain, so every event gets the verdict r whatever its fields.
filter::FilterChain Chain(filter::Result r) {
  filter::FilterChain c;
  c.Append(std::make_unique<Always>(r));
  return c;
}

// Keeps the states in the order Stats queued them, so comparisons also check their order.
std::vector<SampleDigestState> Drain(core::Queue<SampleDigestState>& q) {
  std::vector<SampleDigestState> out;
  while (auto s = q.TryGet()) out.push_back(*s);
  return out;
}

TEST(StatsTest, SamplesTextCutAtTheLimitNeverInsideACharacter) {
  struct Case {
    const char* name;
    std::string text;
    filter::Result result;
    std::size_t want_len;
    bool truncated;
  };
  const std::string e_acute = "\xc3\xa9";  // two bytes
  // The expected lengths show a limit of 4096 bytes for plain samples and 16384 for important
  // ones. With 4095 'a' the two-byte character would take bytes 4095–4096, one past the limit, so
  // the cut falls back to 4095. With 4094 'a' the four-byte character cannot fit, so the cut falls
  // to 4094.
  const Case cases[] = {
      {"5,000 bytes, not important", std::string(5000, 'a'), filter::SAMPLE, 4096, true},
      {"5,000 bytes, important", std::string(5000, 'a'), filter::SAMPLE | filter::IMPORTANT, 5000, false},
      {"20,000 bytes, important", std::string(20000, 'a'), filter::SAMPLE | filter::IMPORTANT, 16384, true},
      {"exactly the limit", std::string(4096, 'a'), filter::SAMPLE, 4096, false},
      {"a two-byte character across the limit", std::string(4095, 'a') + e_acute + "b", filter::SAMPLE, 4095, true},
      {"a four-byte character across the limit", std::string(4094, 'a') + "\xf0\x9f\x98\x80", filter::SAMPLE, 4094,
       true},
  };
  for (const Case& c : cases) {
    core::Queue<QuerySamplePtr> samples(4);
    core::Queue<SampleDigestState> states(16);
    // host_id 3 comes back as the sample's Host.
    Stats st({.events = {}, .digests = nullptr, .samples = samples, .digest_states = states, .query_log = nullptr},
             StatsSettings{.host_id = 3}, Chain(c.result));
    FakeEvent e;
    e.queryID = 0x1234;
    e.text = c.text;
    e.database = "db";
    e.duration = 1500ms;
    // The sample keeps whole seconds only, so Ts is 1'700'000'000. The 1500ms duration becomes a
    // Latency of 1.5 seconds.
    e.timestamp = core::WallTime(std::chrono::seconds(1'700'000'000) + 250ms);
    e.error = "11000";
    st.Add(e);
    auto s = samples.TryGet();
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ((*s)->Text.size(), c.want_len) << c.name;
    EXPECT_EQ((*s)->Truncated, c.truncated) << c.name;
    EXPECT_EQ((*s)->Text, c.text.substr(0, c.want_len)) << c.name;
    EXPECT_EQ((*s)->Query, 0x1234u);
    EXPECT_EQ((*s)->Host, 3u);
    EXPECT_EQ((*s)->Ts, 1'700'000'000u);
    EXPECT_DOUBLE_EQ((*s)->Latency, 1.5);
    EXPECT_EQ((*s)->SampleError, "11000");
    const auto got = Drain(states);
    const bool important = filter::Important(c.result);
    // An important verdict reports kStateImportant before kStateSampleSent.
    const std::vector<SampleDigestState> want =
        important ? std::vector<SampleDigestState>{kStateImportant, kStateSampleSent}
                  : std::vector<SampleDigestState>{kStateSampleSent};
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(StatsTest, DecisionsReportedAsDigestStates) {
  struct Case {
    const char* name;
    filter::Result result;
    std::string app;
    int digest_answer;
    bool samples_full;
    std::vector<SampleDigestState> want;
  };
  // The application name "QMX" turns a SAMPLE verdict into kStateDropped. AUDIT with RATELIMITED
  // also reports kStateImportant first. A full samples queue yields kStateSampleLost in place of
  // kStateSampleSent. A verdict of 0 reports nothing.
  const Case cases[] = {
      {"new digest, dropped", filter::DROP, "", kDigestQueued, false, {kStateDigestQueued, kStateDropped}},
      {"known digest, sampled", filter::SAMPLE, "", kDigestKnown, false, {kStateSampleSent}},
      {"digest queue full", filter::SAMPLE, "", kDigestFull, false, {kStateDigestQueueFull, kStateSampleSent}},
      {"our own application is never sampled", filter::SAMPLE, "QMX", kDigestKnown, false, {kStateDropped}},
      {"audited and rate limited", filter::AUDIT | filter::RATELIMITED | filter::DROP, "", kDigestKnown, false,
       {kStateImportant, kStateAudit, kStateRateLimited, kStateDropped}},
      {"query-samples queue full", filter::SAMPLE, "", kDigestKnown, true, {kStateSampleLost}},
      {"neither sampled nor dropped", 0, "", kDigestKnown, false, {}},
  };
  for (const Case& c : cases) {
    // Capacity 1, so the one sample put below fills the queue.
    core::Queue<QuerySamplePtr> samples(1);
    if (c.samples_full) {
      ASSERT_TRUE(samples.Put(std::make_shared<apiclient::QuerySample>()));
    }
    core::Queue<SampleDigestState> states(16);
    auto digests = std::make_shared<FixedDigests>();
    digests->answer = c.digest_answer;
    Stats st({.events = {}, .digests = digests, .samples = samples, .digest_states = states, .query_log = nullptr},
             StatsSettings{}, Chain(c.result));
    FakeEvent e;
    e.digest = "find(x:?)";
    e.text = "{}";
    e.applicationName = c.app;
    st.Add(e);
    EXPECT_EQ(Drain(states), c.want) << c.name;
  }
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(QueryLogTest, RowsForNewDigestsOnlyAsCsvAllFlushedAtClose) {
  const auto path = std::filesystem::path(testing::TempDir()) / "querylog_test.csv";
  // Removes any file left by an earlier run, since the check below expects an empty file before
  // Close.
  std::filesystem::remove(path);
  auto log = QueryLog::Open(path.string(), 1 << 20);  // large: nothing reaches the file before Close
  ASSERT_TRUE(log);
  auto digests = std::make_shared<FixedDigests>();
  Stats st({.events = {}, .digests = digests, .samples = {}, .digest_states = {}, .query_log = log}, StatsSettings{},
           Chain(0));
  FakeEvent e;
  // The largest uint64 value, to check that the id is written in full as an unsigned decimal.
  e.queryID = 18446744073709551615u;
  e.digest = "find(a:?, b:?)";
  // Quotes, escaped quotes, a comma and a newline, all of which must survive CSV quoting and come
  // back intact.
  e.text = "{\"find\": \"x\", \"say\": \"he said \\\"hi\\\"\"}\nsecond line";
  e.timestamp = core::WallTime(std::chrono::seconds(1'700'000'000) + 500ms);
  st.Add(e);
  digests->answer = kDigestKnown;
  st.Add(e);  // known: no second row
  FakeEvent plain;
  plain.queryID = 7;
  plain.digest = "ping";
  plain.text = "ping";
  plain.timestamp = core::WallTime(std::chrono::seconds(1'700'000'001));
  digests->answer = kDigestQueued;
  st.Add(plain);
  EXPECT_EQ(Slurp(path), "") << "rows are buffered";
  log->Close();

  // A real CSV reader gets the four fields back.
  const std::string out = (path.string() + ".fields");
  // Python's csv module parses the file, and each row is printed as a JSON list. The checks below
  // match the last three fields of each row.
  const std::string cmd = "TZ=UTC /usr/bin/python3 -c 'import csv,sys,json; "
                          "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " +
                          path.string() + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string got = Slurp(out);
  EXPECT_NE(got.find("\"18446744073709551615\", \"find(a:?, b:?)\", \"{\\\"find\\\": \\\"x\\\", \\\"say\\\": "
                     "\\\"he said \\\\\\\"hi\\\\\\\"\\\"}\\nsecond line\"]"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\"7\", \"ping\", \"ping\"]"), std::string::npos) << got;
  // Three brackets are expected: the outer list plus two rows, since neither text contains '['.
  EXPECT_EQ(std::count(got.begin(), got.end(), '['), 3) << "two rows: " << got;
}

TEST(QueryLogTest, TimeFormat) {
  // LogTime formats in local time, so TZ is pinned to UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  // Fractions drop trailing zeros: 500ms gives ".5", none gives no fraction, and 120ns gives
  // ".00000012".
  EXPECT_EQ(LogTime(core::WallTime(std::chrono::seconds(1714979289) + 500ms)), "2024-05-06 07:08:09.5 +0000 UTC");
  EXPECT_EQ(LogTime(core::WallTime(std::chrono::seconds(1714979289))), "2024-05-06 07:08:09 +0000 UTC");
  EXPECT_EQ(LogTime(core::WallTime(std::chrono::seconds(1714979289) + std::chrono::nanoseconds(120))),
            "2024-05-06 07:08:09.00000012 +0000 UTC");
  // AppendCsvField adds no separator. It quotes a field holding a comma, a leading space or a
  // quote, and doubles the quote, as the concatenated result shows.
  std::string f;
  AppendCsvField(f, "plain");
  AppendCsvField(f, "a,b");
  AppendCsvField(f, " lead");
  AppendCsvField(f, "q\"q");
  EXPECT_EQ(f, "plain\"a,b\"\" lead\"\"q\"\"q\"");
}

TEST(QueryLogTest, ConcurrentWritesAndFlushesLoseNoRow) {
  const auto path = std::filesystem::path(testing::TempDir()) / "querylog_concurrent.csv";
  std::filesystem::remove(path);
  // A 100-byte buffer makes the writer flush often, racing the flusher thread's Flush calls.
  auto log = QueryLog::Open(path.string(), 100);
  ASSERT_TRUE(log);
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop) (void)log->Flush();
  });
  constexpr int kRows = 2000;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(log->WriteRow({"t", std::to_string(i), "d", "x"}));
  stop = true;
  flusher.join();
  log->Close();
  const std::string got = Slurp(path);
  // One newline per row shows that no row was lost or written twice. Plain fields are joined with
  // commas and left unquoted.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), kRows);
  EXPECT_NE(got.find("t,1999,d,x\n"), std::string::npos);
}

}  // namespace
}  // namespace qs::dbagent
