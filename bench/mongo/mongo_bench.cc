// End to end: the connection table and the MongoDB decoder replay a large real capture with no
// events file, every event taken off the events queue by a consumer task. Beside it, in the
// same run: the bare libpcap read of the same file, and tshark decoding a slice of it with its
// MongoDB dissector.
//
// The capture: QS_BENCH_MONGO_CAPTURE (with QS_BENCH_MONGO_PORT, the server port) when set;
// else the corpus's benchmark capture when it was recorded (gen/bench.sh run from a copy of
// gen/ writes /tmp/mongo-bench-dev/bench_big.pcap: ~1.5 M small uncompressed request/reply
// pairs of pooled driver connections, server port 28060); else s2_concurrent cloned with
// amplify.py into /tmp, QS_BENCH_MONGO_COPIES copies (default 400, ~310,000 pairs, a quarter of
// the messages compressed with each of snappy, zlib and zstd, so decompression dominates).
//
// Run: bench_mongo [--benchmark_filter=...]; counters give pairs per second and CPU time per
// pair: cpu_ns/pair is the replay task's own (table and decoder run on it), proc_cpu_ns/pair
// the whole process's over the same span (adds the consumer and every wake-up between them).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>

#include "benchutil/corpus_capture.h"
#include "core/batch.h"
#include "core/task.h"
#include "core/timer.h"
#include "dbagent/metrics.h"
#include "dbagent/stats.h"
#include "proto/mongo/replay_testutil.h"
#include "queryagent/fanout.h"

namespace {

using namespace qs::proto;

using Source = qs::bench::CorpusCapture;

const Source& Capture() {
  static const Source source = qs::bench::ResolveCapture("bench_mongo", true);
  static const bool said = std::fprintf(stderr, "bench_mongo: capture %s, server port %u\n", source.path.c_str(),
                                       source.port) > 0;
  (void)said;
  return source;
}

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// Pairs found by the decoder in the last full replay, so the other two rows can be stated in
// pairs per second as well.
std::atomic<std::uint64_t> g_pairs{0};
std::atomic<std::uint64_t> g_frames{0};

void BM_AgentReplay(benchmark::State& state) {
  const Source& file = Capture();
  std::uint64_t events = 0, with_reply = 0;
  double cpu = 0, proc_cpu = 0;
  for (auto _ : state) {
    mongo::EventQueue q(1024);
    std::uint64_t n = 0, replied = 0;
    const bool polling = state.range(0) == 1;
    qs::core::Task consumer = qs::core::Go("bench-consumer", [&] {
      if (!polling) {
        // As the agent's events consumer takes them: in batches, pausing briefly after a small one.
        qs::core::ConsumeBatched(q, 512, std::chrono::microseconds(200), [&](const mongo::QueryEventPtr& e) {
          ++n;
          if (e->Duration().count() > 0) ++replied;
        });
        return;
      }
      for (;;) {
        auto e = q.TryGet();
        if (!e) {
          if (e.error() == qs::core::QueueStatus::kClosed) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        ++n;
        if ((*e)->Duration().count() > 0) ++replied;
      }
    });
    const double p0 = ProcessCpuSeconds();
    const double c0 = ThreadCpuSeconds();
    const char* mc = std::getenv("QS_BENCH_MONGO_MAX_CONN");  // "max-conn", default 4000
    auto r = mongo::testutil::Replay(file.path, file.port, q, tcp::sniffer::CapSyncModeSync,
                                     mc != nullptr ? std::atoll(mc) : 4000);
    cpu += ThreadCpuSeconds() - c0;
    q.Close();
    consumer.Join();
    proc_cpu += ProcessCpuSeconds() - p0;
    if (!r) state.SkipWithError(r.error().String().c_str());
    events += n;
    with_reply += replied;
  }
  g_pairs = events / state.iterations();
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["replied"] = static_cast<double>(with_reply) / static_cast<double>(state.iterations());
  state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["cpu_ns/pair"] = cpu * 1e9 / static_cast<double>(events);
  state.counters["proc_cpu_ns/pair"] = proc_cpu * 1e9 / static_cast<double>(events);
}
// Arg 0: the consumer takes events the way the agent's does (batches, woken only when the queue
// ran empty); arg 1: it polls every millisecond, so the row measures the decoding alone.
BENCHMARK(BM_AgentReplay)->Arg(0)->Arg(1)->ArgName("polling")->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// The replay with every analytics task on: the fan-out, the per-query metrics (a sample a
// second) and the per-query statistics (digests, query log, filters, query samples), as the
// agent runs them. Reports pairs per process CPU-second and the CPU each task spent per pair.
void BM_AnalyticsReplay(benchmark::State& state) {
  const Source& file = Capture();
  std::uint64_t events = 0;
  double proc_cpu = 0, capture_cpu = 0, metrics_cpu = 0, stats_cpu = 0;
  for (auto _ : state) {
    mongo::EventQueue q(1024);
    auto fan = qs::queryagent::FanOut(q, 1024, 1, 1);
    qs::core::Queue<qs::core::aggregator::Sample> samples(400);
    qs::core::Queue<qs::core::WallTime> ticks(1), minutes(1);
    qs::core::Queue<qs::dbagent::QuerySamplePtr> query_samples(102);
    auto log = qs::dbagent::QueryLog::Open("/tmp/qs_bench_mongo_queries.csv", 4096);
    std::atomic<double> m_cpu{0}, s_cpu{0};
    std::atomic<std::uint64_t> counted{0};
    qs::core::Task metrics = qs::core::Go("SampleMetrics", [&] {
      const double c0 = ThreadCpuSeconds();
      qs::dbagent::SampleMetrics(
          {.events = fan.outputs[0], .samples = samples, .ticks = ticks, .minutes = minutes, .tags = {}},
          qs::dbagent::MetricsSettings{}, nullptr);
      m_cpu = ThreadCpuSeconds() - c0;
    });
    struct Seen final : qs::dbagent::DigestQueue {
      std::unordered_set<std::uint64_t> ids;
      int QueueQueryDigest(std::uint64_t id, std::string_view) override {
        return ids.insert(id).second ? qs::dbagent::kDigestQueued : qs::dbagent::kDigestKnown;
      }
    };
    qs::core::Task stats = qs::core::Go("SampleStats", [&] {
      const double c0 = ThreadCpuSeconds();
      qs::dbagent::SampleStats({.events = fan.outputs[1], .digests = std::make_shared<Seen>(), .samples = query_samples,
                                .digest_states = {}, .query_log = log},
                               qs::dbagent::StatsSettings{}, qs::dbagent::DefaultChain(1.0));
      s_cpu = ThreadCpuSeconds() - c0;
    });
    qs::core::Task drains = qs::core::Go("drains", [&] {
      for (auto& s : samples) {
        if (auto it = s.Points.find("host.totals.queries.tput"); it != s.Points.end()) counted += it->second.Value;
      }
    });
    qs::core::Task qdrain = qs::core::Go("query samples drain", [&] {
      for (auto& s : query_samples) (void)s;
    });
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::chrono::steady_clock::now() >= next) {
          next += std::chrono::seconds(1);
          (void)ticks.TryPut(qs::core::WallClock::now());
          (void)log->Flush();
        }
      }
    });
    const double p0 = ProcessCpuSeconds();
    const double c0 = ThreadCpuSeconds();
    auto r = mongo::testutil::Replay(file.path, file.port, q, tcp::sniffer::CapSyncModeSync, 4000);
    capture_cpu += ThreadCpuSeconds() - c0;
    q.Close();
    fan.task.Join();
    stats.Join();
    metrics.Join();
    stop = true;
    ticker.join();
    ticks.Close();
    samples.Close();
    query_samples.Close();
    drains.Join();
    qdrain.Join();
    log->Close();
    proc_cpu += ProcessCpuSeconds() - p0;
    metrics_cpu += m_cpu;
    stats_cpu += s_cpu;
    if (!r) state.SkipWithError(r.error().String().c_str());
    events += counted;
    state.counters["stats_lost"] = static_cast<double>((*fan.dropped)[1].load());
  }
  const auto n = static_cast<double>(events);
  state.counters["events"] = n / static_cast<double>(state.iterations());
  state.counters["pairs/cpu_s"] = n / proc_cpu;
  state.counters["proc_cpu_ns/pair"] = proc_cpu * 1e9 / n;
  state.counters["capture_cpu_ns/pair"] = capture_cpu * 1e9 / n;
  state.counters["metrics_cpu_ns/pair"] = metrics_cpu * 1e9 / n;
  state.counters["stats_cpu_ns/pair"] = stats_cpu * 1e9 / n;
}
BENCHMARK(BM_AnalyticsReplay)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

long RssKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// A soak: one long-lived analytics pipeline (fan-out, per-query metrics with its second and
// minute ticks, per-query statistics with the query log) fed by the capture replayed again and
// again for QS_BENCH_SOAK_SECONDS; skipped unless that is set. Reports the resident set after
// the first replay, at the end, and its peak.
void BM_AnalyticsSoak(benchmark::State& state) {
  const char* env = std::getenv("QS_BENCH_SOAK_SECONDS");
  if (env == nullptr) {
    state.SkipWithError("QS_BENCH_SOAK_SECONDS not set");
    for (auto _ : state) {
    }
    return;
  }
  const auto soak = std::chrono::seconds(std::atol(env));
  const Source& file = Capture();
  for (auto _ : state) {
    mongo::EventQueue q(1024);
    auto fan = qs::queryagent::FanOut(q, 1024, 1, 1);
    qs::core::Queue<qs::core::aggregator::Sample> samples(400);
    qs::core::Queue<qs::dbagent::QuerySamplePtr> query_samples(102);
    auto log = qs::dbagent::QueryLog::Open("/tmp/qs_bench_mongo_soak.csv", 4096);
    qs::core::Ticker second(std::chrono::seconds(1)), minute(std::chrono::seconds(60));
    qs::core::Queue<qs::core::WallTime> ticks(1);
    std::atomic<bool> stop{false};
    qs::core::Task metrics = qs::core::Go("SampleMetrics", [&] {
      qs::dbagent::SampleMetrics(
          {.events = fan.outputs[0], .samples = samples, .ticks = ticks, .minutes = minute.C(), .tags = {}},
          qs::dbagent::MetricsSettings{}, nullptr);
    });
    struct Seen final : qs::dbagent::DigestQueue {
      std::unordered_set<std::uint64_t> ids;
      int QueueQueryDigest(std::uint64_t id, std::string_view) override {
        if (ids.contains(id)) return qs::dbagent::kDigestKnown;
        if (ids.size() >= 20000) return qs::dbagent::kDigestFull;
        ids.insert(id);
        return qs::dbagent::kDigestQueued;
      }
    };
    qs::core::Task stats = qs::core::Go("SampleStats", [&] {
      qs::dbagent::SampleStats({.events = fan.outputs[1], .digests = std::make_shared<Seen>(), .samples = query_samples,
                                .digest_states = {}, .query_log = log},
                               qs::dbagent::StatsSettings{}, qs::dbagent::DefaultChain(1.0));
    });
    std::atomic<std::uint64_t> counted{0};
    qs::core::Task drains = qs::core::Go("drains", [&] {
      for (auto& s : samples) {
        if (auto it = s.Points.find("host.totals.queries.tput"); it != s.Points.end()) counted += it->second.Value;
      }
    });
    qs::core::Task qdrain = qs::core::Go("query samples drain", [&] {
      for (auto& s : query_samples) (void)s;
    });
    // The second ticks also flush the query log, as the agent's flusher does.
    qs::core::Task ticker = qs::core::Go("ticker", [&] {
      while (!stop) {
        auto t = second.C().GetFor(std::chrono::milliseconds(200));
        if (!t) continue;
        (void)ticks.TryPut(*t);
        (void)log->Flush();
      }
    });
    const auto end = std::chrono::steady_clock::now() + soak;
    long first = -1;
    int replays = 0;
    while (std::chrono::steady_clock::now() < end) {
      auto r = mongo::testutil::Replay(file.path, file.port, q, tcp::sniffer::CapSyncModeSync, 4000);
      if (!r) state.SkipWithError(r.error().String().c_str());
      ++replays;
      if (first < 0) first = RssKiB("VmRSS:");
      std::fprintf(stderr, "soak: replay %d, rss %ld KiB, peak %ld KiB\n", replays, RssKiB("VmRSS:"), RssKiB("VmHWM:"));
    }
    q.Close();
    fan.task.Join();
    stats.Join();
    metrics.Join();
    stop = true;
    ticker.Join();
    samples.Close();
    query_samples.Close();
    drains.Join();
    qdrain.Join();
    log->Close();
    state.counters["replays"] = replays;
    state.counters["events"] = static_cast<double>(counted);
    state.counters["rss_first_KiB"] = static_cast<double>(first);
    state.counters["rss_end_KiB"] = static_cast<double>(RssKiB("VmRSS:"));
    state.counters["rss_peak_KiB"] = static_cast<double>(RssKiB("VmHWM:"));
  }
}
BENCHMARK(BM_AnalyticsSoak)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_BarePcapRead(benchmark::State& state) {
  const Source& file = Capture();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.path.c_str(), err);
    if (p == nullptr) {
      state.SkipWithError(err);
      return;
    }
    pcap_pkthdr* h;
    const u_char* d;
    std::uint64_t sum = 0;
    while (pcap_next_ex(p, &h, &d) == 1) {
      sum += d[h->caplen - 1];
      ++frames;
    }
    benchmark::DoNotOptimize(sum);
    pcap_close(p);
  }
  g_frames = frames / state.iterations();
  const double per = g_pairs > 0 ? static_cast<double>(g_frames) / static_cast<double>(g_pairs) : 0;
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  if (per > 0) {
    state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(frames) / per, benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_BarePcapRead)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// tshark is far slower: it decodes the first QS_BENCH_MONGO_TSHARK_FRAMES frames (default
// 200000) and the rate is scaled by the capture's frames per pair.
void BM_TsharkDissector(benchmark::State& state) {
  const Source& file = Capture();
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
    state.SkipWithError("tshark is not installed");
    return;
  }
  const char* env = std::getenv("QS_BENCH_MONGO_TSHARK_FRAMES");
  const std::string frames = env != nullptr ? env : "200000";
  const std::string cmd = "tshark -n -r " + file.path + " -c " + frames + " -d tcp.port==" + std::to_string(file.port) +
                          ",mongo -T fields -e mongo.opcode > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tshark failed");
  }
  const double per = g_pairs > 0 && g_frames > 0 ? static_cast<double>(g_frames) / static_cast<double>(g_pairs) : 4;
  const double n = std::stod(frames) * static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["pairs/s"] = benchmark::Counter(n / per, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TsharkDissector)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
