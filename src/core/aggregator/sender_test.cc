#include "core/aggregator/sender.h"

#include <gtest/gtest.h>

#include <thread>

#include "aggregator_standin/standin.h"
#include "core/task.h"
#include "log/log.h"

namespace qs::core::aggregator {
namespace {

using namespace std::chrono_literals;
namespace standin = tools::aggregator_standin;
using internal::PacketPacer;
using internal::SampleWriter;
using standin::Record;

constexpr std::string_view kAgent = "qs-durid-odido";
constexpr std::string_view kSent = "agents.qs_durid_odido.metrics_sent.count";

WallTime At(double seconds) {
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(seconds)));
}

Sample MakeSample(uint32_t ts, std::initializer_list<std::pair<std::string, double>> points, uint64_t host = 7) {
  Sample s{.Host = host, .Timestamp = Ts(ts), .Points = {}};
  for (const auto& [name, v] : points) s.Add(name, v, kTypeCount);
  return s;
}

// Records every write; can be told to fail or to write short.
class RecordingClient final : public Client {
 public:
  std::string Addr() const override { return "recorder"; }
  void Close() override { closed = true; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  std::expected<size_t, Error> Write(std::span<const std::byte> data) override {
    writes.emplace_back(data.begin(), data.end());
    if (fail) return std::unexpected(Error("write udp recorder: connection refused"));
    return short_by ? data.size() - short_by : data.size();
  }

  // Every record of every write, in order, and the timestamps of the samples they came from.
  std::vector<Record> Records() const {
    std::vector<Record> out;
    for (const auto& w : writes) {
      auto r = standin::DecodeDatagram(w);
      EXPECT_TRUE(r.has_value()) << r.error();
      if (r) out.insert(out.end(), r->begin(), r->end());
    }
    return out;
  }
  std::vector<uint32_t> SampleTimes() const {
    std::vector<uint32_t> out;
    for (const Record& r : Records()) {
      if (r.name == kSent) out.push_back(*r.ts);
    }
    return out;
  }

  std::vector<std::vector<std::byte>> writes;
  bool fail = false;
  size_t short_by = 0;
  int resets = 0;
  bool closed = false;
};

TEST(SampleWriterTest, AddsTheMetricsSentCount) {
  RecordingClient c;
  SampleWriter w(c, kAgent);
  w.SendPackets(MakeSample(1000, {{"host.a", 1}, {"host.b", 2}, {"host.c", 3}}));
  auto recs = c.Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs.back(), (Record{7, std::string(kSent), 3, 'c', 1000}));
  EXPECT_EQ(w.Stats().metrics, 4u);
  EXPECT_EQ(w.Stats().writes, 1u);
  EXPECT_EQ(w.Stats().bytes, c.writes[0].size());
}

TEST(SampleWriterTest, EmptySampleSendsNothingAndIsNoError) {
  RecordingClient c;
  SampleWriter w(c, kAgent);
  w.SendPackets(MakeSample(1000, {}));
  w.SendLines(MakeSample(1000, {}));
  EXPECT_TRUE(c.writes.empty());
  EXPECT_EQ(w.Stats().write_errors, 0u);
  EXPECT_FALSE(w.Stats().last_error.has_value());
}

TEST(SampleWriterTest, LargeSampleIsSplitIntoFullPackets) {
  RecordingClient c;
  SampleWriter w(c, kAgent);
  Sample s{.Host = 99, .Timestamp = Ts(1234), .Points = {}};
  for (int i = 0; i < 1000; ++i) s.Add("host.totals.queries.family_" + std::to_string(i) + ".count", i, kTypeCount);
  w.SendPackets(s);
  size_t total = 0;
  for (const auto& p : c.writes) {
    EXPECT_LE(p.size(), kMaxPacketSize);
    // A packet is closed only when the next entry would not fit.
    if (&p != &c.writes.back()) {
      EXPECT_GT(p.size() + kEntryHeaderSize + 35, kMaxPacketSize);
    }
    total += p.size();
  }
  auto recs = c.Records();
  ASSERT_EQ(recs.size(), 1001u);
  std::set<std::string> names;
  for (const Record& r : recs) {
    EXPECT_EQ(r.host, 99u);
    EXPECT_EQ(r.ts, 1234u);
    names.insert(r.name);
  }
  EXPECT_EQ(names.size(), 1001u);
  EXPECT_EQ(w.Stats().metrics, 1001u);
  EXPECT_EQ(w.Stats().bytes, total);
  EXPECT_EQ(w.Stats().writes, c.writes.size());
}

TEST(SampleWriterTest, OverlongNameSkipsOnlyThatObservation) {
  RecordingClient c;
  SampleWriter w(c, kAgent);
  const std::string long_name = "host.db." + std::string(300, 'x') + ".count";
  w.SendPackets(MakeSample(1000, {{"host.a", 1}, {long_name, 2}, {"host.b", 3}}));
  std::set<std::string> names;
  for (const Record& r : c.Records()) names.insert(r.name);
  EXPECT_EQ(names, (std::set<std::string>{"host.a", "host.b", std::string(kSent)}));
  EXPECT_EQ(w.Stats().skipped, 1u);
  EXPECT_EQ(w.Stats().write_errors, 0u);

  log::ScopedCapture cap;
  w.LogStats("sendGobsToAggregatorPacket", false);
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      "sendGobsToAggregatorPacket(recorder): cntMetrics=3  cntBytes=" + std::to_string(w.Stats().bytes) +
      "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "sendGobsToAggregatorPacket(recorder): skipped 1 metrics whose names do not fit the packet format (more than 255 "
      "bytes)"))
      << lines[1];
}

TEST(SampleWriterTest, WriteErrorsAreCountedAndResetTheClient) {
  RecordingClient c;
  SampleWriter w(c, kAgent);
  c.fail = true;
  w.SendPackets(MakeSample(1000, {{"a", 1}}));
  EXPECT_EQ(w.Stats().write_errors, 1u);
  EXPECT_EQ(c.resets, 1);
  ASSERT_TRUE(w.Stats().last_error.has_value());
  EXPECT_EQ(w.Stats().last_error->String(), "write udp recorder: connection refused");

  c.fail = false;
  c.short_by = 3;
  w.SendPackets(MakeSample(1000, {{"a", 1}}));
  EXPECT_EQ(w.Stats().write_errors, 2u);
  EXPECT_EQ(c.resets, 2);
  const size_t size = c.writes.back().size();
  EXPECT_EQ(w.Stats().last_error->String(), "error sending gob (2 obs " + std::to_string(size) +
                                                " bytes) to aggregator: sent " + std::to_string(size - 3) + " bytes");
  w.SendLines(MakeSample(1000, {{"a", 1}}));
  const size_t tsize = c.writes.back().size();
  EXPECT_EQ(w.Stats().last_error->String(), "error sending packet (" + std::to_string(tsize) +
                                                " bytes) to aggregator: sent " + std::to_string(tsize - 3) + " bytes");
  // Counted as sent all the same: the counters say what was handed to the client.
  EXPECT_EQ(w.Stats().metrics, 6u);
  EXPECT_EQ(w.Stats().writes, 3u);
}

TEST(SampleWriterTest, TextLinesAreGatheredIntoDatagramsOfAbout507Bytes) {
  RecordingClient c;
  SampleWriter w(c, kAgent);
  Sample s{.Host = 3, .Timestamp = Ts(1000), .Points = {}};
  // 40 lines of 30 bytes ("3 host.metric.number.NN 1234 g").
  for (int i = 0; i < 40; ++i) s.Add("host.metric.number." + std::to_string(10 + i), 1234, kTypeGauge);
  w.SendLines(s);
  ASSERT_GE(c.writes.size(), 2u);
  std::string all;
  for (const auto& d : c.writes) {
    std::string text(reinterpret_cast<const char*>(d.data()), d.size());
    if (&d != &c.writes.back()) {
      // Cut after the line that passed 507 bytes; that line has no line end.
      EXPECT_GT(text.size(), 507u);
      EXPECT_LE(text.size(), 507u + 31u);
      EXPECT_NE(text.back(), '\n');
      text += '\n';
    } else {
      EXPECT_EQ(text.back(), '\n');
    }
    all += text;
  }
  auto recs = standin::DecodeTextDatagram(all);
  ASSERT_TRUE(recs.has_value()) << recs.error();
  EXPECT_EQ(recs->size(), 41u);
  EXPECT_EQ(recs->back(), (Record{3, std::string(kSent), 40, 'c', std::nullopt}));
}

// The pacing table: when each sample leaves, for a sample of the current second s = 1000.
TEST(PacketPacerTest, SpreadsTheSamplesOfASecondOverItsFirstThreeQuarters) {
  RecordingClient c;
  SampleWriter w(c, kAgent);
  PacketPacer p(w);

  // A sample of the previous second goes at once, even 10 ms into the current second.
  p.OnSample(MakeSample(999, {{"late", 1}}), At(1000.010));
  EXPECT_EQ(c.SampleTimes(), (std::vector<uint32_t>{999}));

  // Samples of the current second wait for steps, one per step.
  p.OnSample(MakeSample(1000, {{"a", 1}}, 1), At(1000.011));
  p.OnSample(MakeSample(1000, {{"b", 1}}, 2), At(1000.012));
  p.OnSample(MakeSample(1000, {{"c", 1}}, 3), At(1000.013));
  EXPECT_EQ(p.Pending(), 3u);
  p.OnStep(At(1000.029));  // not yet past 29 ms
  EXPECT_EQ(c.writes.size(), 1u);
  p.OnStep(At(1000.058));
  EXPECT_EQ(c.writes.size(), 2u);
  EXPECT_EQ(c.Records().back().host, 1u);  // oldest first
  p.OnStep(At(1000.087));
  EXPECT_EQ(c.Records().back().host, 2u);
  EXPECT_EQ(p.Pending(), 1u);

  // A sample arriving 800 ms into its own second goes at once, after any pending ones.
  p.OnSample(MakeSample(1000, {{"d", 1}}, 4), At(1000.800));
  EXPECT_EQ(p.Pending(), 0u);
  std::vector<uint64_t> hosts;
  for (const Record& r : c.Records()) {
    if (r.name == kSent) hosts.push_back(r.host);
  }
  EXPECT_EQ(hosts, (std::vector<uint64_t>{7, 1, 2, 3, 4}));
}

TEST(PacketPacerTest, AStepAfterTheWindowFlushesEverything) {
  RecordingClient c;
  SampleWriter w(c, kAgent);
  PacketPacer p(w);
  for (int i = 0; i < 5; ++i) p.OnSample(MakeSample(1000, {{"a", 1}}), At(1000.5));
  p.OnStep(At(1000.725));  // still inside the window: one
  EXPECT_EQ(p.Pending(), 4u);
  p.OnStep(At(1000.726));
  EXPECT_EQ(p.Pending(), 0u);
  EXPECT_EQ(c.writes.size(), 5u);
  // A sample stamped in the future is held like one of the current second.
  p.OnSample(MakeSample(1005, {{"a", 1}}), At(1000.9 + 0.05));
  EXPECT_EQ(p.Pending(), 0u);
  p.OnSample(MakeSample(1005, {{"a", 1}}), At(1001.1));
  EXPECT_EQ(p.Pending(), 1u);
  p.Flush();
  EXPECT_EQ(p.Pending(), 0u);
  EXPECT_EQ(c.writes.size(), 7u);
}

// Waits until the capture holds a line containing `text`.
bool AwaitLine(const log::ScopedCapture& cap, std::string_view text, std::chrono::milliseconds timeout = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& l : cap.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::string LineWith(const log::ScopedCapture& cap, std::string_view text) {
  for (const auto& l : cap.Lines()) {
    if (l.find(text) != std::string::npos) return l;
  }
  return "";
}

TEST(SendGobsToAggregatorTest, PacesDeliversAndReportsOnAFakeClock) {
  auto l = standin::Listener::Open();
  ASSERT_TRUE(l.has_value());
  wallclock::FakeClock clock(At(1000.100));
  Queue<Sample> samples(kSamplesQueueSize);
  Signal done;
  log::ScopedCapture cap;
  SenderOptions opts{.clock = &clock, .stats_interval = 10min, .first_step_delay = 0ns};
  Task t = Go("aggregator", [&] { SendGobsToAggregator(samples, done, l->Address(), kAgent, opts); });

  // Steps at 1000.129, 1000.158, ... Wait for the sender to sleep until its first step.
  ASSERT_TRUE(clock.AwaitWaiters(1, 5s));
  EXPECT_EQ(clock.EarliestWait(), At(1000.129));
  samples.Put(MakeSample(1000, {{"host.now", 1}}));
  samples.Put(MakeSample(999, {{"host.late", 2}}));
  // The late one overtakes the one waiting for a step.
  auto first = l->ReceiveRecords(2, 2000ms);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].name, "host.late");
  EXPECT_FALSE(l->Receive(50ms).has_value());

  clock.Set(At(1000.129));
  auto second = l->ReceiveRecords(2, 2000ms);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0], (Record{7, "host.now", 1, 'c', 1000}));
  EXPECT_EQ((*second)[1], (Record{7, std::string(kSent), 1, 'c', 1000}));

  // Ten minutes after the start: the periodic statistics line, then fresh counters.
  clock.Set(At(1000.100 + 600));
  const std::string want = "sendGobsToAggregatorPacket(" + l->Address() + "): cntMetrics=4  cntBytes=" +
                           std::to_string((16 + 10 + 9 + 10 + kSent.size()) + (16 + 10 + 8 + 10 + kSent.size())) +
                           "  cntWrites=2  cntWriteErrors=0 (last error: <nil>)";
  ASSERT_TRUE(AwaitLine(cap, "sendGobsToAggregatorPacket(")) << cap.Text();
  EXPECT_TRUE(LineWith(cap, "sendGobsToAggregatorPacket(").ends_with(want)) << cap.Text();
  EXPECT_NE(LineWith(cap, "sendGobsToAggregatorPacket(").find("[INFO]"), std::string::npos);

  // Closing the queue sends what is pending, logs the exit line and raises done.
  samples.Put(MakeSample(1600, {{"host.pending", 5}}));
  samples.Close();
  ASSERT_TRUE(done.WaitFor(5s));
  auto last = l->ReceiveRecords(2, 2000ms);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].name, "host.pending");
  EXPECT_TRUE(LineWith(cap, "(exiting)")
                  .ends_with("sendGobsToAggregatorPacket(" + l->Address() + ") (exiting): cntMetrics=2  cntBytes=" +
                             std::to_string(16 + 10 + 12 + 10 + kSent.size()) +
                             "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)"))
      << cap.Text();
  t.Join();
}

TEST(SendGobsToAggregatorTest, WallClockSteppedBackDoesNotHoldPendingSamples) {
  auto l = standin::Listener::Open();
  ASSERT_TRUE(l.has_value());
  wallclock::FakeClock clock(At(1000.100));
  Queue<Sample> samples(kSamplesQueueSize);
  Signal done;
  SenderOptions opts;
  opts.clock = &clock;
  opts.first_step_delay = 0ns;
  Task t = Go("aggregator", [&] { SendGobsToAggregator(samples, done, l->Address(), kAgent, opts); });
  ASSERT_TRUE(clock.AwaitWaiters(1, 5s));
  clock.Set(At(500.100));  // an hour-sized step back, before the first step
  samples.Put(MakeSample(500, {{"host.after_step", 1}}));
  // Steps resume at the clock's new time rather than at 1000.129.
  for (int i = 0; i < 100 && clock.EarliestWait() != At(500.129); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.EarliestWait(), At(500.129));
  clock.Set(At(500.129));
  auto recs = l->ReceiveRecords(2, 2000ms);
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].name, "host.after_step");
  samples.Close();
  ASSERT_TRUE(done.WaitFor(5s));
  t.Join();
}

TEST(SendToAggregatorTest, TextSenderDeliversLinesAndReports) {
  auto l = standin::Listener::Open();
  ASSERT_TRUE(l.has_value());
  wallclock::FakeClock clock(At(2000));
  Queue<Sample> samples(kSamplesQueueSize);
  Signal done;
  log::ScopedCapture cap;
  SenderOptions opts;
  opts.clock = &clock;
  Task t = Go("aggregator", [&] { SendToAggregator(samples, done, l->Address(), kAgent, opts); });

  Sample s{.Host = 5, .Timestamp = Ts(2000), .Points = {}};
  s.Add("t", 1500, kTypeTiming);
  samples.Put(std::move(s));
  samples.Put(MakeSample(2000, {}));  // skipped
  auto d = l->Receive(2000ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data()), d->size()),
            "5 t 1.5us t\n5 " + std::string(kSent) + " 1 c\n");

  ASSERT_TRUE(clock.AwaitWaiters(1, 5s));
  clock.Set(At(2000 + 600));
  ASSERT_TRUE(AwaitLine(cap, "SendToAggregator("));
  EXPECT_TRUE(LineWith(cap, "SendToAggregator(")
                  .ends_with("SendToAggregator(" + l->Address() + "): cntMetrics=2  cntBytes=" +
                             std::to_string(d->size()) + "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)"))
      << cap.Text();
  samples.Close();
  ASSERT_TRUE(done.WaitFor(5s));
  EXPECT_TRUE(
      LineWith(cap, "(exiting)")
          .ends_with("SendToAggregator(" + l->Address() +
                     ") (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)"))
      << cap.Text();
  EXPECT_FALSE(l->Receive(50ms).has_value());
  t.Join();
}

TEST(SendToAggregatorTest, DummyAddressCollectsTheLines) {
  Queue<Sample> samples(4);
  samples.Put(MakeSample(1000, {{"x.y", 0.25}}, 0));
  samples.Close();
  SendToAggregator(samples, std::nullopt, std::string(kDummyAddress), kAgent);
  EXPECT_EQ(DummyBuffer(), "x.y 0.25 c\n" + std::string(kSent) + " 1 c\n");
}

TEST(SendGobsToAggregatorTest, RealClockSendsEverySampleOfABurst) {
  auto l = standin::Listener::Open();
  ASSERT_TRUE(l.has_value());
  Queue<Sample> samples(kSamplesQueueSize);
  Signal done;
  Task t = Go("aggregator", [&] { SendGobsToAggregator(samples, done, l->Address(), kAgent); });
  // A whole-second burst from twelve producers, as the ticker makes them.
  const uint32_t now = ts::Now().Seconds();
  for (uint64_t h = 1; h <= 12; ++h) samples.Put(MakeSample(now, {{"host.x", static_cast<double>(h)}}, h));
  auto recs = l->ReceiveRecords(24, 3000ms);
  ASSERT_TRUE(recs.has_value());
  EXPECT_EQ(recs->size(), 24u);
  samples.Close();
  EXPECT_TRUE(done.WaitFor(5s));
  t.Join();
}

TEST(SendGobsToAggregatorDeathTest, ClientCreationFailureIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendGobsToAggregator(Queue<Sample>(1), std::nullopt, "/run/aggr.sock", kAgent),
              testing::ExitedWithCode(1), "unable to create client for /run/aggr.sock : socket type not supported by OS");
}

}  // namespace
}  // namespace qs::core::aggregator
