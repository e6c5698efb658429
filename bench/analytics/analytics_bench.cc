// The per-event costs of the query analytics: the full sample filter chain and the tag-rate
// detector's AddTag, in ns per call; and the two consumers of the events of a real capture
// (decoded once, before timing), in ns per event.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "dbagent/metrics.h"
#include "dbagent/stats.h"
#include "dbagent/tags.h"
#include "proto/mongo/replay_testutil.h"
#include "queryagent/filter/fake_event.h"
#include "queryagent/filter/filter.h"

namespace {

using namespace qs;

// The events of the corpus's concurrent capture, as the decoder hands them over.
const std::vector<proto::mongo::QueryEventPtr>& CaptureEvents() {
  static const std::vector<proto::mongo::QueryEventPtr> events = [] {
    proto::mongo::EventQueue q(1 << 20);
    auto r = proto::mongo::testutil::Replay(std::string(QS_TESTDATA_DIR) + "/corpus/s2_concurrent.pcap", 28052, q);
    if (!r) std::fprintf(stderr, "replay: %s\n", r.error().String().c_str());
    q.Close();
    std::vector<proto::mongo::QueryEventPtr> out;
    for (auto& e : q) {
      if (e) out.push_back(std::move(e));
    }
    return out;
  }();
  return events;
}

// SampleMetrics' work per event; with the query tags handed on (arg 1) or not, a sample
// emitted every 100,000 events.
void BM_MetricsAdd(benchmark::State& state) {
  const auto& events = CaptureEvents();
  if (events.empty()) return state.SkipWithError("no events");
  core::Queue<dbagent::QueryTags> tags;
  if (state.range(0) != 0) tags = core::Queue<dbagent::QueryTags>(4096);
  dbagent::MetricsSettings s;
  s.dry_run = true;
  dbagent::Metrics m(s, tags);
  std::size_t i = 0;
  std::int64_t second = 1'800'000'000;
  for (auto _ : state) {
    m.Add(queryagent::filter::QueryEventView(*events[i % events.size()]));
    if (++i % 1024 == 0 && tags) {
      while (tags.TryGet()) {
      }
    }
    if (i % 100'000 == 0) {
      core::aggregator::Sample sample;
      m.Emit(core::WallTime(std::chrono::seconds(++second)), sample);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}
BENCHMARK(BM_MetricsAdd)->Arg(0)->Arg(1)->ArgName("tags");

// SampleStats' work per event in dry-run: the agent's default filter chain and the decision
// counts.
void BM_StatsAdd(benchmark::State& state) {
  const auto& events = CaptureEvents();
  if (events.empty()) return state.SkipWithError("no events");
  core::Queue<dbagent::QuerySamplePtr> samples(102);
  dbagent::StatsSettings s;
  s.dry_run = true;
  dbagent::Stats st({.events = {}, .digests = {}, .samples = samples, .digest_states = {}, .query_log = {},
                     .decisions = std::make_shared<dbagent::DecisionCounts>()},
                    s, std::move(*queryagent::filter::BuildChain({})));
  std::size_t i = 0;
  for (auto _ : state) {
    st.Add(queryagent::filter::QueryEventView(*events[i % events.size()]));
    if (++i % 64 == 0) {
      while (samples.TryGet()) {
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}
BENCHMARK(BM_StatsAdd);

void BM_FilterChain(benchmark::State& state) {
  queryagent::filter::ChainSettings s;
  s.audit_pattern = "audited";
  s.audit_first = true;
  s.debug_ids = {3};
  s.whitelist = "find";
  auto chain = queryagent::filter::BuildChain(s);
  std::vector<queryagent::filter::FakeEvent> events(1024);
  for (std::size_t i = 0; i < events.size(); ++i) {
    events[i].queryID = i * 0x9E3779B97F4A7C15ULL + 1;
    events[i].text = "{\"find\":\"orders\",\"filter\":{\"status\":\"?\"}}";
    events[i].user = "app";
    events[i].duration = std::chrono::milliseconds(i % 50 == 0 ? 2000 : 3);
  }
  core::WallTime t = core::WallTime(std::chrono::seconds(1'800'000'000));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain->Check(t, events[i++ % events.size()]));
    if (i % 4096 == 0) t += std::chrono::seconds(1);
  }
}
BENCHMARK(BM_FilterChain);

void BM_AddTag(benchmark::State& state) {
  auto rate = dbagent::TagRate::New(7500, 60, 10);
  std::vector<std::string> values;
  for (int i = 0; i < 1024; ++i) values.push_back("value-" + std::to_string(i));
  std::uint32_t t = 1'800'000'000;
  std::size_t i = 0;
  for (auto _ : state) {
    (*rate)->AddTagAt("app", values[i++ % values.size()], t);
    if (i % 4096 == 0) ++t;
  }
}
BENCHMARK(BM_AddTag);

}  // namespace

BENCHMARK_MAIN();
