/*
 * Exercises the fan-out and the samplers through their queues and threads. FanOut copies one input
 * queue to blocking outputs, which receive every event in order, and to dropping outputs, which
 * keep what fits and count the rest. The sampler tests feed events, then ticks, and read the
 * Samples handed over, checking metric names, point types, per-tick resets and dry runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <span>
#include <thread>
#include <vector>

#include "proto/mongo/query_event.h"
#include "queryagent/fanout.h"
#include "queryagent/samplers.h"

namespace qs::queryagent {
namespace {

using namespace std::chrono_literals;
using core::aggregator::Sample;

// Each call makes a distinct event, so the tests can tell events apart by pointer.
proto::mongo::QueryEventPtr Event() { return std::make_shared<proto::mongo::QueryEvent>(); }

TEST(FanOutTest, BlockingOutputsGetEverythingADroppingOutputLosesWhatDoesNotFitCounted) {
  EventQueue in(8);
  // Output 0 is read throughout and output 1 never during the run; output 1 is expected to keep
  // exactly 4 of the 50 events and count the other 46 as lost.
  FanOutResult f = FanOut(in, 4, 1, 1);
  ASSERT_EQ(f.outputs.size(), 2u);
  constexpr int kEvents = 50;
  // Output 0 blocks, so it is drained while events are put; otherwise the fan-out could hold up
  // the producer on the 8-slot input.
  std::thread consumer([&] {
    int n = 0;
    for (auto& e : f.outputs[0]) n += e ? 1 : 0;
    EXPECT_EQ(n, kEvents);
  });
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(in.Put(Event()));
  in.Close();
  consumer.join();
  f.task.Join();
  // Nobody read output 1: it holds what fitted, the rest is counted as lost, and it is closed.
  std::size_t kept = 0;
  for (auto& e : f.outputs[1]) kept += e ? 1 : 0;
  EXPECT_EQ(kept, 4u);
  EXPECT_EQ((*f.dropped)[1].load(), kEvents - 4u);
  EXPECT_EQ((*f.dropped)[0].load(), 0u);
}

TEST(FanOutTest, TwoBlockingOutputsShareOneRecord) {
  EventQueue in(4);
  // Two blocking outputs and no dropping one.
  FanOutResult f = FanOut(in, 4, 2, 0);
  auto e = Event();
  ASSERT_TRUE(in.Put(e));
  in.Close();
  // Both outputs hand over the same pointer, so the record is shared rather than copied.
  EXPECT_EQ(f.outputs[0].Get()->get(), e.get());
  EXPECT_EQ(f.outputs[1].Get()->get(), e.get());
  f.task.Join();
  // Once the task has ended, an empty Get shows that the output was closed.
  EXPECT_FALSE(f.outputs[0].Get().has_value());
}

// Events put in batches of every size reach the blocking output all and in order; the dropping
// output, read slowly, keeps an ordered part of them, and what it kept plus what was counted as
// lost is every event.
TEST(FanOutTest, BatchesKeepOrderAndEveryLossIsCounted) {
  constexpr std::size_t kEvents = 3000;
  std::vector<proto::mongo::QueryEventPtr> all;
  // Maps each event's address to its position, so readers can check order without a sequence
  // field.
  std::map<const void*, std::size_t> index;
  for (std::size_t i = 0; i < kEvents; ++i) {
    all.push_back(Event());
    index[all.back().get()] = i;
  }
  EventQueue in(64);
  FanOutResult f = FanOut(in, 16, 1, 1);
  std::thread producer([&] {
    std::vector<proto::mongo::QueryEventPtr> chunk;
    // Batch sizes run 1, 2, …, 37 and then start again at 1; the min cuts the last batch short so
    // it never reads past the end.
    for (std::size_t next = 0, size = 1; next < kEvents; size = size % 37 + 1) {
      chunk.assign(all.begin() + static_cast<std::ptrdiff_t>(next),
                   all.begin() + static_cast<std::ptrdiff_t>(std::min(kEvents, next + size)));
      next += chunk.size();
      // PutBatch must accept the whole chunk while the input is open.
      ASSERT_EQ(in.PutBatch(std::span(chunk)), chunk.size());
    }
    in.Close();
  });
  std::size_t kept = 0;
  std::thread slow([&] {
    std::size_t last = 0;
    for (auto& e : f.outputs[1]) {
      const std::size_t i = index.at(e.get());
      if (kept > 0) {
        EXPECT_GT(i, last);
      }
      last = i;
      ++kept;
      // Sleeping 200 µs after every 8 events makes the dropping output fall behind, so some events
      // are lost there.
      if (kept % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::size_t want = 0;
  // The blocking output must yield positions 0, 1, 2, … with no gap.
  for (auto& e : f.outputs[0]) ASSERT_EQ(index.at(e.get()), want++);
  producer.join();
  slow.join();
  f.task.Join();
  EXPECT_EQ(want, kEvents);
  // Nothing disappears silently: what was kept plus the counted losses equals all 3000 events.
  EXPECT_EQ(kept + (*f.dropped)[1].load(), kEvents);
  EXPECT_EQ((*f.dropped)[0].load(), 0u);
}

// Flattens a sample's points to name → value and drops the types.
std::map<std::string, double> Points(const Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [n, sp] : s.Points) out[n] = sp.Value;
  return out;
}

TEST(ConnectionCountsTest, CountsAndTrackedGauge) {
  struct Case {
    std::vector<std::uint8_t> events;
    std::int64_t tracked;
  };
  // In {1,1,1,2,4,4}, three opens of state 1 and one of state 2 make 4 opened, and two closes
  // leave 2 tracked. In {9,9,1}, state 9 is neither an open nor a close, so only the single open
  // counts.
  const Case cases[] = {
      {{1, 1, 1, 2, 4, 4}, 2},
      {{0, 10, 255}, 0},     // outside 1…9: nothing
      {{4, 5, 6, 1}, 0},     // more closes than opens (a restarted task): clamped, never wraps
      {{9, 9, 1}, 1},
  };
  for (const Case& c : cases) {
    ConnectionCounts k;
    for (auto v : c.events) k.Add(v);
    EXPECT_EQ(k.Tracked(), c.tracked);
    Sample s;
    k.Put(s);
    const auto p = Points(s);
    // Nine per-state totals plus the tracked gauge.
    EXPECT_EQ(p.size(), 10u);
    EXPECT_EQ(p.at("agents.qs_durid_odido.connections.tracked.count"), static_cast<double>(c.tracked));
    EXPECT_EQ(s.Points.at("agents.qs_durid_odido.connections.tracked.count").Type, 'g');
    EXPECT_EQ(s.Points.at("agents.qs_durid_odido.connections.open.syn.tput").Type, 'd');
  }
}

TEST(SamplersTest, ConnectionCountersGrowAcrossTicksLoginCountsRestart) {
  core::Queue<proto::tcp::sniffer::ConnectionState> states(64);
  core::Queue<LoginEvent> logins(64);
  TickQueue t1(1), t2(1);
  SampleQueue samples(16);
  core::Signal login_done;
  // Both samplers hand to the same sample queue, so each tick yields two samples in either order.
  std::thread a([&] { SampleSnifferEvents(states, t1, samples, 9, false); });
  std::thread b([&] { SampleLoginFailureEvents(logins, t2, samples, 9, false, login_done); });
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(states.Put(proto::tcp::sniffer::ConnOpenSyn));
    // The values 1, 0 and 7 are one failure, one blocked and one other.
    ASSERT_TRUE(logins.Put(1));
    ASSERT_TRUE(logins.Put(0));
    ASSERT_TRUE(logins.Put(7));
    // Queued items are taken before the tick only when the task has seen them: wait for that.
    while (states.Len() > 0 || logins.Len() > 0) std::this_thread::sleep_for(1ms);
    // Gives the task time to count the item it has just taken before the tick arrives.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(t1.Put(core::WallTime(std::chrono::seconds(100 + round))));
    ASSERT_TRUE(t2.Put(core::WallTime(std::chrono::seconds(100 + round))));
    for (int i = 0; i < 2; ++i) {
      Sample s = *samples.Get();
      EXPECT_EQ(s.Host, 9u);
      const auto p = Points(s);
      // Only the login sampler's sample carries auth points; the other sample is the connection
      // one.
      if (p.count("host.auth.failure.tput")) {
        EXPECT_EQ(p.at("host.auth.failure.tput"), 1) << "login counts start again each tick";
        EXPECT_EQ(p.at("host.auth.blocked.tput"), 1);
        EXPECT_EQ(p.at("host.auth.other.tput"), 1);
      } else {
        EXPECT_EQ(p.at("agents.qs_durid_odido.connections.open.syn.tput"), round + 1) << "connection counts grow";
      }
    }
  }
  // Closing the login queue ends the login sampler; closing the state queue afterwards ends the
  // connection sampler.
  logins.Close();
  EXPECT_TRUE(login_done.WaitFor(5s)) << "the login sampler signals when its queue closes";
  states.Close();
  a.join();
  b.join();
}

TEST(SamplersTest, PacketStatsWithHostTotalsOnlyForTheFirstDeviceWhileAlive) {
  proto::pcap::stat::Stat st;
  st.Received = 10;
  st.Captured = 9;
  st.DecodeErr["short"] = 2;
  st.ConnTracked = 3;
  struct Case {
    bool first, alive;
    std::uint64_t scale;
    double received;  // NAN: absent
  };
  const Case cases[] = {
      {true, true, 8, 800}, {true, true, 1, 100}, {true, false, 8, NAN}, {false, true, 8, NAN},
  };
  for (const Case& c : cases) {
    PacketStatsSettings s{.device = "Eth 0", .host_id = 1, .host_totals = c.first, .scale = c.scale,
                          .global_bytes = [] { return std::pair<std::uint64_t, std::uint64_t>(100, 50); },
                          .alive = [alive = c.alive] { return alive; }};
    Sample out;
    PacketStatsSample(s, st, out);
    const auto p = Points(out);
    // The device "Eth 0" appears in metric names as eth_0.
    EXPECT_EQ(p.at("agents.all.libpcap.eth_0.packets_received.tput"), 10);
    EXPECT_EQ(p.at("agents.all.libpcap.eth_0.packets_decerr_short.tput"), 2);
    EXPECT_EQ(p.at("agents.all.libpcap.eth_0.connections_tracked.count"), 3);
    if (std::isnan(c.received)) {
      EXPECT_EQ(p.count("host.status.bytes_received"), 0u);
    } else {
      EXPECT_EQ(p.at("host.status.bytes_received"), c.received);
      EXPECT_EQ(p.at("host.status.bytes_sent"), c.received / 2);
    }
  }
}

TEST(SamplersTest, DryRunConsumesButHandsNothingOver) {
  core::Queue<proto::tcp::sniffer::ConnectionState> states(64);
  TickQueue ticks(1);
  SampleQueue samples(16);
  // In a dry run the sampler still consumes the state and the tick, but hands no sample over.
  std::thread a([&] { SampleSnifferEvents(states, ticks, samples, 9, true); });
  ASSERT_TRUE(states.Put(proto::tcp::sniffer::ConnOpenSyn));
  ASSERT_TRUE(ticks.Put(core::WallTime()));
  while (states.Len() > 0 || ticks.Len() > 0) std::this_thread::sleep_for(1ms);
  ticks.Close();
  a.join();
  EXPECT_EQ(samples.Len(), 0u);
}

}  // namespace
}  // namespace qs::queryagent
