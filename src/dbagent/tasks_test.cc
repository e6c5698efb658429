// The fan-out and both per-query tasks side by side over a real capture's events, with ticks
// and query-log flushes coming from other threads: a ThreadSanitizer test, and the proof that
// what was counted reaches the samples queue even when the run ends between two ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_set>

#include "dbagent/metrics.h"
#include "dbagent/stats.h"
#include "dbagent/tags.h"
#include "proto/mongo/replay_testutil.h"
#include "queryagent/fanout.h"

namespace qs::dbagent {
namespace {

using namespace std::chrono_literals;

class SeenOnce final : public DigestQueue {
 public:
  int QueueQueryDigest(std::uint64_t id, std::string_view) override {
    return seen_.insert(id).second ? kDigestQueued : kDigestKnown;
  }

 private:
  std::unordered_set<std::uint64_t> seen_;
};

struct Outcome {
  double counted = 0;       // host.totals.queries.tput summed over the samples
  double processed = 0;     // the last agents.qs_durid_odido.queries.tput
  std::size_t samples = 0;
  std::uint64_t dropped = 0;
  std::size_t log_rows = 0;
};

Outcome Replay(const std::string& capture, std::uint16_t port, std::chrono::milliseconds tick_every, bool block_fanout) {
  proto::mongo::EventQueue events(1024);
  auto fan = queryagent::FanOut(events, 1024, block_fanout ? 2 : 1, block_fanout ? 0 : 1);
  core::Queue<core::aggregator::Sample> samples(400);
  core::Queue<core::WallTime> ticks(1), minutes(1);
  core::Queue<QuerySamplePtr> query_samples(102);

  const auto log_path = std::filesystem::path(testing::TempDir()) / "tasks_test.csv";
  std::filesystem::remove(log_path);
  auto log = QueryLog::Open(log_path.string(), 256);

  MetricsSettings ms;
  ms.host_id = 1;
  core::Task metrics = core::Go("SampleMetrics", [&] {
    SampleMetrics({.events = fan.outputs[0], .samples = samples, .ticks = ticks, .minutes = minutes, .tags = {}}, ms,
                  nullptr);
  });
  core::Task stats = core::Go("SampleStats", [&] {
    SampleStats({.events = fan.outputs[1], .digests = std::make_shared<SeenOnce>(), .samples = query_samples,
                 .digest_states = {}, .query_log = log},
                StatsSettings{}, DefaultChain(1.0));
  });
  core::Task drain = core::Go("query samples drain", [&] {
    for (auto& s : query_samples) (void)s;
  });
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    int n = 0;
    while (!stop) {
      std::this_thread::sleep_for(2ms);
      if (tick_every > 0ms) (void)ticks.TryPut(core::WallClock::now());
      if (++n % 10 == 0) (void)minutes.TryPut(core::WallClock::now());
      (void)log->Flush();
    }
  });
  Outcome r;
  std::thread consumer([&] {
    for (auto& s : samples) {
      ++r.samples;
      if (auto it = s.Points.find("host.totals.queries.tput"); it != s.Points.end()) r.counted += it->second.Value;
      r.processed = s.Points.at("agents.qs_durid_odido.queries.tput").Value;
    }
  });

  auto replay = proto::mongo::testutil::Replay(capture, port, events);
  EXPECT_TRUE(replay) << replay.error().String();
  events.Close();
  fan.task.Join();
  stats.Join();
  metrics.Join();  // the event queue's end ends it, after its last sample
  stop = true;
  ticker.join();
  ticks.Close();
  query_samples.Close();
  drain.Join();
  samples.Close();
  consumer.join();
  log->Close();
  r.dropped = (*fan.dropped)[1].load();
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) ++r.log_rows;
  return r;
}

TEST(TasksTest, EveryCountedEventReachesTheSamplesQueue) {
  const std::string capture = std::string(QS_TESTDATA_DIR) + "/corpus/s2_concurrent.pcap";
  constexpr double kEvents = 774;  // requests in the capture
  struct Case {
    const char* name;
    std::chrono::milliseconds tick;
    bool block;
  };
  const Case cases[] = {
      {"no tick before the end", 0ms, true},
      {"ticks, dropping statistics output", 2ms, false},
      {"ticks, blocking outputs", 2ms, true},
  };
  for (const Case& c : cases) {
    const Outcome r = Replay(capture, 28052, c.tick, c.block);
    EXPECT_EQ(r.counted, kEvents) << c.name;
    EXPECT_EQ(r.processed, kEvents) << c.name;
    EXPECT_GE(r.samples, 1u) << c.name;
    if (c.block) {
      EXPECT_EQ(r.dropped, 0u) << c.name;
      EXPECT_GT(r.log_rows, 0u) << c.name;
    }
  }
}

// The comment tags of a real capture go from the per-query metrics task through the tag
// processor to the API: each (query, name, value) once, in one report a minute after start.
TEST(TasksTest, CommentTagsReachTheApi) {
  proto::mongo::EventQueue events(1024);
  core::Queue<core::aggregator::Sample> samples(400);
  core::Queue<core::WallTime> ticks(1), minutes(1), tag_ticks(0);
  core::Queue<QueryTags> tags(4096);
  MetricsSettings ms;
  ms.host_id = 1;
  core::Task metrics = core::Go("SampleMetrics", [&] {
    SampleMetrics({.events = events, .samples = samples, .ticks = ticks, .minutes = minutes, .tags = tags}, ms,
                  nullptr);
  });
  core::Task drain = core::Go("samples", [&] {
    for (auto& s : samples) (void)s;
  });
  std::mutex mu;
  std::vector<apiclient::Query> sent;
  const core::WallTime start = core::WallClock::now();
  std::atomic<int> minutes_on{0};
  TagSettings ts;
  ts.now = [&] { return start + std::chrono::minutes(minutes_on.load()); };
  ts.send = [&](const std::vector<apiclient::Query>& r) -> std::expected<void, core::Error> {
    std::lock_guard lk(mu);
    sent.insert(sent.end(), r.begin(), r.end());
    return {};
  };
  core::Task processor = core::Go("ProcessTags", [&] { ProcessTags({.tags = tags, .ticks = tag_ticks, .samples = {}}, ts); });

  auto replay = proto::mongo::testutil::Replay(std::string(QS_TESTDATA_DIR) + "/corpus/s1_varied.pcap", 28051, events);
  ASSERT_TRUE(replay) << replay.error().String();
  events.Close();
  metrics.Join();
  // Every tag is with the processor before the tick that sends them, a minute or more later.
  for (int i = 0; i < 5000 && tags.Len() > 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(tags.Len(), 0u);
  minutes_on = 100;
  ASSERT_TRUE(tag_ticks.Put(core::WallClock::now()));
  ASSERT_TRUE(tag_ticks.Put(core::WallClock::now()));  // the first tick is handled
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(mu);
      if (!sent.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  tag_ticks.Close();
  processor.Join();
  samples.Close();
  drain.Join();
  std::lock_guard lk(mu);
  ASSERT_FALSE(sent.empty());
  std::set<std::tuple<std::uint64_t, std::string, std::string>> triples;
  std::set<std::string> values;
  for (const auto& q : sent) {
    EXPECT_NE(q.Id, 0u);
    EXPECT_TRUE(q.Digest.empty());
    ASSERT_TRUE(q.Tags.has_value());
    for (const auto& [k, list] : *q.Tags) {
      for (const auto& v : list) {
        EXPECT_TRUE(triples.emplace(q.Id, k, v).second) << q.Id << " " << k << "=" << v << " twice";
        values.insert(k + "=" + v);
      }
    }
  }
  for (const char* want : {"app=catalog", "app=audit", "user=carol", "user=bob"}) {
    EXPECT_TRUE(values.contains(want)) << want;
  }
}

}  // namespace
}  // namespace qs::dbagent
