// Encoding metric samples for the aggregator: observations per second and heap allocations per
// observation (expected: none once the sender's buffers have grown to the sample size).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/aggregator/sample.h"
#include "core/aggregator/sender.h"
#include "core/testing/alloc_counter/alloc_counter.h"
#include "format/format.h"

// The replacements below pair malloc with free consistently; GCC cannot see that through the
// replaced operators and warns at every inlined new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace qs::core::aggregator;

constexpr int kObservations = 10'000;

// A sample shaped like the per-query metrics: family names with a query id, mixed types.
Sample BigSample() {
  Sample s{.Host = 1234567, .Timestamp = Ts(1'700'000'000), .Points = {}};
  const uint8_t types[] = {kTypeCount, kTypeTotal, kTypeGauge};
  // One point is added by the sender (the metrics-sent count).
  for (int i = 0; i < kObservations - 1; ++i) {
    s.Add(qs::format::Sprintf("host.queries.%016x.latency.band_%d.count", uint64_t{0x9e3779b97f4a7c15} * i, i % 7),
          i * 1.25, types[i % 3]);
  }
  return s;
}

// Counts and discards what the sender writes.
class NullClient final : public Client {
 public:
  std::string Addr() const override { return "null"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  std::expected<size_t, Error> Write(std::span<const std::byte> data) override {
    bytes += data.size();
    return data.size();
  }
  uint64_t bytes = 0;
};

void Report(benchmark::State& state, uint64_t allocs) {
  const double obs = static_cast<double>(state.iterations()) * kObservations;
  state.SetItemsProcessed(static_cast<int64_t>(obs));
  state.counters["allocs_per_obs"] = static_cast<double>(allocs) / obs;
}

// The packet encoder alone, over observations already taken from the sample.
void BM_EncodeObservationsBinbuf(benchmark::State& state) {
  const Sample s = BigSample();
  std::vector<Observation> obs;
  for (const auto& [name, p] : s.Points) obs.push_back({s.Host, p.Name, p.Value, p.Type, s.Timestamp, 0});
  std::array<std::byte, kMaxPacketSize> buf{};
  const uint64_t before = qs::core::testing::NewCount();
  uint64_t packets = 0;
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      const BinbufResult r = EncodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(r.consumed);
      ++packets;
    }
  }
  Report(state, qs::core::testing::NewCount() - before);
  state.counters["packets_per_sample"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeObservationsBinbuf);

// The binary sender's whole path for one sample: observations from the sample's points, the
// metrics-sent count, packets, writes.
void BM_SendPackets(benchmark::State& state) {
  const Sample s = BigSample();
  NullClient client;
  qs::core::aggregator::internal::SampleWriter writer(client, "qs-durid-odido");
  writer.SendPackets(s);  // grows the reused buffers to this sample's size
  const uint64_t before = qs::core::testing::NewCount();
  for (auto _ : state) writer.SendPackets(s);
  Report(state, qs::core::testing::NewCount() - before);
  state.counters["bytes_per_obs"] =
      static_cast<double>(client.bytes) / (static_cast<double>(state.iterations() + 1) * kObservations);
}
BENCHMARK(BM_SendPackets);

// The text sender's path, for comparison.
void BM_SendLines(benchmark::State& state) {
  const Sample s = BigSample();
  NullClient client;
  qs::core::aggregator::internal::SampleWriter writer(client, "qs-durid-odido");
  writer.SendLines(s);
  const uint64_t before = qs::core::testing::NewCount();
  for (auto _ : state) writer.SendLines(s);
  Report(state, qs::core::testing::NewCount() - before);
}
BENCHMARK(BM_SendLines);

}  // namespace

BENCHMARK_MAIN();
