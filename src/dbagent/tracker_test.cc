#include "dbagent/tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/task.h"

namespace qs::dbagent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view A = "agents.qs_durid_odido";

double Point(const core::aggregator::Sample& s, std::string_view suffix) {
  auto it = s.Points.find(std::string(A) + std::string(suffix));
  return it == s.Points.end() ? -1 : it->second.Value;
}

struct Fixture {
  explicit Fixture(bool autolimit = true, int steps = 2) : steps_left(steps) {
    TrackerSettings s;
    s.host_id = 77;
    s.autolimit_digest_rate = autolimit;
    s.increase_level = [this] { return steps_left > 0 && steps_left-- > 0; };
    s.send_event = [this](apiclient::Event e) { events.push_back(std::move(e)); };
    s.now = [this] { return now; };
    tracker.emplace(std::move(s));
  }
  // n new digests in every second of [from, to).
  void Flood(std::int64_t from, std::int64_t to, int n) {
    for (std::int64_t t = from; t < to; ++t) {
      now = core::WallTime(std::chrono::seconds(t));
      for (int i = 0; i < n; ++i) tracker->Add(kStateDigestQueued);
      tracker->Add(kStateSampleSent);
    }
  }
  int steps_left;
  core::WallTime now{std::chrono::seconds(90 * 20000)};
  std::vector<apiclient::Event> events;
  std::optional<Tracker> tracker;
};

constexpr std::int64_t kT0 = 90 * 20000;

TEST(Tracker, CountsEveryStateAndPublishesThem) {
  Fixture f;
  for (SampleDigestState v : {0, 0, 1, 2, 3, 3, 3, 4, 5, 6, 7, 7}) f.tracker->Add(v);
  f.tracker->Add(8);  // unknown: logged, not counted
  const auto s = f.tracker->Tick(f.now);
  EXPECT_EQ(s.Host, 77u);
  const std::pair<std::string_view, double> want[] = {
      {".samples_sent.tput", 2},        {".samples_failedsend.tput", 1}, {".samples_audit.tput", 1},
      {".samples_important.tput", 3},   {".samples_ratelimited.tput", 1}, {".samples_dropped.tput", 1},
      {".digests_sent.tput", 1},        {".digests_discarded.tput", 2},  {".digests.avg_tput", 0},
  };
  for (const auto& [suffix, v] : want) EXPECT_EQ(Point(s, suffix), v) << suffix;
  EXPECT_EQ(s.Points.at(std::string(A) + ".samples_sent.tput").Type, core::aggregator::kTypeTotal);
  EXPECT_EQ(s.Points.at(std::string(A) + ".digests.avg_tput").Type, core::aggregator::kTypeGauge);
  EXPECT_EQ(Point(s, ".digests.high_rate"), -1);
  EXPECT_EQ(s.Points.size(), 9u);
}

TEST(Tracker, HighDistinctQueryRate) {
  struct Case {
    const char* name;
    bool autolimit;
    int steps;
    int per_second;
    bool high;
    std::size_t events;
  };
  const Case cases[] = {
      {"flood raises the level and reports it", true, 2, 25, true, 1},
      {"below the threshold nothing happens", true, 2, 9, false, 0},
      {"autolimit off: metric only", false, 2, 25, true, 0},
      {"level at the top: metric only", true, 0, 25, true, 0},
  };
  for (const Case& c : cases) {
    Fixture f(c.autolimit, c.steps);
    f.Flood(kT0, kT0 + 4 * 90, c.per_second);
    const auto before = f.tracker->Tick(f.now);
    EXPECT_EQ(Point(before, ".digests.high_rate"), -1) << c.name << ": not before the fourth interval ends";
    f.Flood(kT0 + 4 * 90, kT0 + 4 * 90 + 1, c.per_second);
    const auto s = f.tracker->Tick(f.now);
    EXPECT_EQ(Point(s, ".digests.high_rate"), c.high ? 1 : -1) << c.name;
    ASSERT_EQ(f.events.size(), c.events) << c.name;
    if (c.events == 1) {
      const auto& e = f.events[0];
      EXPECT_EQ(e.Type, "High Distinct Query Rate");
      EXPECT_EQ(e.Level, "warn");
      EXPECT_EQ(e.Host, 77u);
      EXPECT_EQ(e.Metric, "agents.qs_durid_odido.digests.avg_tput");
      EXPECT_EQ(e.UUID.size(), 32u);
      EXPECT_EQ(e.Start, static_cast<std::uint32_t>(kT0 + 360));
      EXPECT_EQ(e.Message,
                "High distinct query rate detected at ~25.0 new queries / sec. The digest level has been increased in "
                "the agent to limit the number of distinct queries. Please contact Quillstream for support.");
      // A new detector: the next tick is calm until another four intervals have passed.
      const auto after = f.tracker->Tick(f.now);
      EXPECT_EQ(Point(after, ".digests.high_rate"), -1) << c.name;
      EXPECT_EQ(f.steps_left, 1);
    }
  }
}

TEST(Tracker, BurstsCountAsTheirStatesOneByOne) {
  // Bursts of every size (none, one, many, unknown states only) over seconds that cross the
  // detector's intervals, flood it and step back: the burst-wise tracker must keep the same
  // counters and rate detector as the state-wise one at every step.
  Fixture one, all;
  std::uint64_t r = 12345;
  auto next = [&r](std::uint64_t n) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    return (r >> 33) % n;
  };
  std::int64_t t = kT0;
  std::vector<SampleDigestState> burst;
  for (int step = 0; step < 3000; ++step) {
    switch (next(8)) {
      case 0: t += 90; break;
      case 1: t -= 1; break;
      case 2: case 3: t += 1; break;
      default: break;
    }
    burst.clear();
    const std::uint64_t kind = next(10);
    const std::size_t n = kind == 0 ? 0 : kind < 3 ? 1 : next(60);
    for (std::size_t i = 0; i < n; ++i) {
      // Mostly new digests, so that the detector sees high rates; now and then unknown states.
      const std::uint64_t x = next(20);
      burst.push_back(static_cast<SampleDigestState>(x < 10 ? kStateDigestQueued : x < 19 ? x - 10 : 8 + next(3)));
    }
    if (kind == 9) burst.assign(1 + next(3), SampleDigestState{9});
    const core::WallTime now{std::chrono::seconds(t)};
    for (const SampleDigestState v : burst) one.tracker->Add(v, now);
    all.tracker->AddAll(burst, now);
    ASSERT_EQ(one.tracker->Counters(), all.tracker->Counters()) << "step " << step;
    const auto& a = one.tracker->Detector();
    const auto& b = all.tracker->Detector();
    ASSERT_EQ(a.RealRate(), b.RealRate()) << "step " << step;
    ASSERT_EQ(a.Decay(), b.Decay()) << "step " << step;
    ASSERT_EQ(a.IterationsOverThreshold(), b.IterationsOverThreshold()) << "step " << step;
    ASSERT_EQ(a.HighRate(), b.HighRate()) << "step " << step;
  }
  EXPECT_GT(one.tracker->Detector().IterationsOverThreshold(), 0) << "the detector never saw a high rate";
  one.now = all.now = core::WallTime(std::chrono::seconds(t + 90));
  const auto x = one.tracker->Tick(one.now), y = all.tracker->Tick(all.now);
  EXPECT_EQ(x.Points.size(), y.Points.size());
  for (const auto& [name, p] : x.Points) EXPECT_EQ(Point(y, name.substr(A.size())), p.Value) << name;
}

TEST(Tracker, TaskCountsInDryRunButSendsNothing) {
  for (bool dry_run : {false, true}) {
    TrackerQueues q{core::Queue<SampleDigestState>(0), core::Queue<core::WallTime>(0),
                    core::Queue<core::aggregator::Sample>(16)};
    TrackerSettings s;
    s.dry_run = dry_run;
    core::Task t = core::Go("TrackSamplesDigests", [q, s] { TrackSamplesDigests(q, s); });
    ASSERT_TRUE(q.states.Put(kStateDigestQueued));
    ASSERT_TRUE(q.ticks.Put(core::WallClock::now()));
    ASSERT_TRUE(q.ticks.Put(core::WallClock::now()));
    q.states.Close();
    t.Join();
    q.samples.Close();
    std::vector<core::aggregator::Sample> got;
    for (auto& x : q.samples) got.push_back(std::move(x));
    if (dry_run) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(Point(got[1], ".digests_sent.tput"), 1);
    }
  }
}

}  // namespace
}  // namespace qs::dbagent
