// Costs of the runtime primitives: queue hand-off, select, and the wake-up latency of a task
// parked on several queues.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/queue.h"
#include "core/select.h"
#include "core/task.h"

namespace qs::core {
namespace {

// Put and Get on one thread: the uncontended cost of one item through a buffered queue.
void BM_QueuePutGetUncontended(benchmark::State& state) {
  Queue<int> q(1024);
  for (auto _ : state) {
    q.Put(1);
    benchmark::DoNotOptimize(q.Get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePutGetUncontended);

// One producer and one consumer task streaming items through a queue of the given capacity.
void BM_QueueStream(benchmark::State& state) {
  const auto cap = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    constexpr int kItems = 100000;
    Queue<int> q(cap);
    Task consumer = Go("consumer", [&] {
      while (q.Get()) {
      }
    });
    for (int i = 0; i < kItems; ++i) q.Put(i);
    q.Close();
    consumer.Join();
    state.SetItemsProcessed(state.items_processed() + kItems);
  }
}
BENCHMARK(BM_QueueStream)->Arg(0)->Arg(1)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Select over four queues of which one is ready: the cost of locking and polling.
void BM_SelectReadyOfFour(benchmark::State& state) {
  Queue<int> a(1), b(1), c(1), d(1);
  for (auto _ : state) {
    c.Put(1);
    benchmark::DoNotOptimize(Select(Recv(a), Recv(b), Recv(c), Recv(d)));
  }
}
BENCHMARK(BM_SelectReadyOfFour);

// Round trip between two tasks over rendezvous queues: put, wake the peer, get its answer.
void BM_RendezvousPingPong(benchmark::State& state) {
  Queue<int> ping(0), pong(0);
  Task peer = Go("peer", [&] {
    while (auto v = ping.Get()) pong.Put(*v);
  });
  for (auto _ : state) {
    ping.Put(1);
    benchmark::DoNotOptimize(pong.Get());
  }
  ping.Close();
  peer.Join();
}
BENCHMARK(BM_RendezvousPingPong)->UseRealTime();

// Time from a Put until a task parked in a Select over four queues and a timeout has the item;
// reported as percentiles over the run.
void BM_SelectWakeUpLatency(benchmark::State& state) {
  std::vector<Queue<TimePoint>> qs;
  for (int i = 0; i < 4; ++i) qs.emplace_back(1);
  Queue<double> lat(0);
  Task consumer = Go("consumer", [&] {
    for (;;) {
      std::optional<TimePoint> sent;
      bool closed = false;
      auto take = [&](std::optional<TimePoint> t) {
        closed = !t;
        sent = t;
      };
      Select(Recv(qs[0], take), Recv(qs[1], take), Recv(qs[2], take), Recv(qs[3], take), Timeout(std::chrono::hours(1)));
      if (closed) return;
      if (sent) lat.Put(std::chrono::duration<double, std::micro>(Clock::now() - *sent).count());
    }
  });
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Give the consumer time to park, so the wake-up is measured rather than a ready poll.
    const auto until = Clock::now() + std::chrono::microseconds(100);
    while (Clock::now() < until) {
    }
    state.ResumeTiming();
    qs[i++ % 4].Put(Clock::now());
    us.push_back(*lat.Get());
  }
  for (auto& q : qs) q.Close();
  consumer.Join();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
  }
}
BENCHMARK(BM_SelectWakeUpLatency)->Iterations(2000)->UseRealTime();

}  // namespace
}  // namespace qs::core

BENCHMARK_MAIN();
