// What the operator's metrics endpoint costs the capture: the capture replay with the per-query
// metrics publishing a snapshot every second, once with nobody reading it and once with a client
// scraping /metrics 100 times a second over loopback. Rows side by side: pairs per second and
// the capture task's CPU per pair.
//
// The capture is the one bench_mongo makes from the corpus (s2_concurrent cloned with amplify.py,
// QS_BENCH_MONGO_COPIES copies, default 400), or QS_BENCH_MONGO_CAPTURE with QS_BENCH_MONGO_PORT.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/task.h"
#include "dbagent/metrics.h"
#include "opsview/server.h"
#include "proto/mongo/replay_testutil.h"
#include "queryagent/fanout.h"

namespace {

using namespace qs::proto;

std::uint16_t S2ServerPort() {
  std::ifstream in(std::string(QS_CORPUS_DIR) + "/s2_concurrent.oracle.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.find("\tC>S\t") == std::string::npos) continue;
    std::size_t a = 0;
    for (int i = 0; i < 4; ++i) a = line.find('\t', a) + 1;
    const std::string dst = line.substr(a, line.find('\t', a) - a);
    return static_cast<std::uint16_t>(std::stoi(dst.substr(dst.rfind(':') + 1)));
  }
  return 0;
}

std::pair<std::string, std::uint16_t> Capture() {
  if (const char* env = std::getenv("QS_BENCH_MONGO_CAPTURE"); env != nullptr) {
    const char* port = std::getenv("QS_BENCH_MONGO_PORT");
    return {env, static_cast<std::uint16_t>(port != nullptr ? std::atoi(port) : 27017)};
  }
  const char* env = std::getenv("QS_BENCH_MONGO_COPIES");
  const std::string copies = env != nullptr ? env : "400";
  const std::string p = "/tmp/qs_bench_mongo_s2x" + copies + ".pcap";
  if (!std::filesystem::exists(p)) {
    const std::string cmd = "python3 " + std::string(QS_CORPUS_DIR) + "/gen/amplify.py " + QS_CORPUS_DIR +
                            "/s2_concurrent.pcap " + p + ".tmp --server-port " + std::to_string(S2ServerPort()) +
                            " --copies " + copies + " >/dev/null && mv " + p + ".tmp " + p;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "bench_opsview: %s failed\n", cmd.c_str());
      std::exit(1);
    }
  }
  return {p, S2ServerPort()};
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One GET of /metrics; the bytes read.
std::size_t Scrape(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t got = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static constexpr char kReq[] = "GET /metrics HTTP/1.0\r\n\r\n";
    (void)!write(fd, kReq, sizeof kReq - 1);
    char buf[16384];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
  }
  close(fd);
  return got;
}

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
    const std::uint16_t http = FreePort();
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
