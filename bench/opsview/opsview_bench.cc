// What the operator's metrics endpoint costs the capture: the capture replay with the per-query
// metrics publishing a snapshot every second, once with nobody reading it and once with a client
// scraping /metrics 100 times a second over loopback. Rows side by side: pairs per second and
// the capture task's CPU per pair.
//
// The capture is the one bench_mongo makes from the corpus (s2_concurrent cloned with amplify.py,
// QS_BENCH_MONGO_COPIES copies, default 400), or QS_BENCH_MONGO_CAPTURE with QS_BENCH_MONGO_PORT.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "benchutil/corpus_capture.h"
#include "core/task.h"
#include "core/testing/child/child.h"
#include "dbagent/metrics.h"
#include "opsview/server.h"
#include "proto/mongo/replay_testutil.h"
#include "queryagent/fanout.h"

namespace {

using namespace qs::proto;

std::pair<std::string, std::uint16_t> Capture() {
  const auto c = qs::bench::ResolveCapture("bench_opsview", false);
  return {c.path, c.port};
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One GET of /metrics; the bytes read.
std::size_t Scrape(std::uint16_t port) { return qs::core::testing::HttpExchange(port, "GET", "/metrics").size(); }

// Arg: scrapes per second (0: the endpoint is up but nobody reads it).
void BM_CaptureWhileScraped(benchmark::State& state) {
  const auto [file, port] = Capture();
  const int rate = static_cast<int>(state.range(0));
  std::uint64_t events = 0, scrapes = 0, bytes = 0;
  double capture_cpu = 0, wall = 0;
  for (auto _ : state) {
    mongo::EventQueue q(1024);
    auto fan = qs::queryagent::FanOut(q, 1024, 1, 1);
    qs::core::Queue<qs::core::aggregator::Sample> samples(400);
    qs::core::Queue<qs::core::WallTime> ticks(1), minutes(1);
    auto publisher = std::make_shared<qs::dbagent::SnapshotPublisher>(100);
    qs::dbagent::MetricsSettings ms;
    ms.publisher = publisher;
    qs::core::Task metrics = qs::core::Go("SampleMetrics", [&] {
      qs::dbagent::SampleMetrics(
          {.events = fan.outputs[0], .samples = samples, .ticks = ticks, .minutes = minutes, .tags = {}}, ms, nullptr);
    });
    qs::core::Task drain1 = qs::core::Go("drain", [out = fan.outputs[1]] {
      for (auto& e : out) (void)e;
    });
    qs::core::Task drains = qs::core::Go("samples", [&] {
      for (auto& s : samples) (void)s;
    });
    const std::uint16_t http = qs::core::testing::FreePort();
    auto addr = qs::opsview::ParseListen("127.0.0.1:" + std::to_string(http));
    auto srv = qs::opsview::Server::Start(
        *addr, {.snapshot = [publisher] { return publisher->Latest(); },
                .health = {qs::opsview::ProcessHealth, [q](std::vector<qs::opsview::HealthPoint>& h) {
                             h.push_back({"qs_bench_queue_depth", "events waiting", qs::opsview::HealthPoint::Kind::kGauge,
                                          {{"queue", "events"}}, static_cast<double>(q.Len())});
                           }}});
    if (!srv) {
      state.SkipWithError(srv.error().String().c_str());
      return;
    }
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::chrono::steady_clock::now() >= next) {
          next += std::chrono::seconds(1);
          (void)ticks.TryPut(qs::core::WallClock::now());
        }
      }
    });
    std::thread scraper([&] {
      if (rate == 0) return;
      const auto period = std::chrono::microseconds(1'000'000 / rate);
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        bytes += Scrape(http);
        ++scrapes;
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = ThreadCpuSeconds();
    auto r = mongo::testutil::Replay(file, port, q, tcp::sniffer::CapSyncModeSync, 4000);
    capture_cpu += ThreadCpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    q.Close();
    fan.task.Join();
    drain1.Join();
    metrics.Join();
    stop = true;
    ticker.join();
    scraper.join();
    ticks.Close();
    samples.Close();
    drains.Join();
    if (!r) state.SkipWithError(r.error().String().c_str());
    const auto snap = publisher->Latest();
    events += snap->events;
  }
  const auto n = static_cast<double>(events);
  state.counters["events"] = n / static_cast<double>(state.iterations());
  state.counters["pairs/s"] = n / wall;
  state.counters["capture_cpu_ns/pair"] = capture_cpu * 1e9 / n;
  state.counters["scrapes/s"] = static_cast<double>(scrapes) / wall;
  state.counters["bytes/scrape"] = scrapes ? static_cast<double>(bytes) / static_cast<double>(scrapes) : 0;
}
BENCHMARK(BM_CaptureWhileScraped)->Arg(0)->Arg(100)->ArgName("scrapes_per_s")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
