// The per-event costs of the query analytics: the full sample filter chain and the tag-rate
// detector's AddTag, in ns per call.
#include <benchmark/benchmark.h>

#include "dbagent/tags.h"
#include "queryagent/filter/fake_event.h"
#include "queryagent/filter/filter.h"

namespace {

using namespace qs;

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
