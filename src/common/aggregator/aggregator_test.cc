#include "common/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include <thread>

#include "aggregator_standin/standin.h"
#include "core/aggregator/client.h"
#include "core/task.h"
#include "log/log.h"

namespace qs::common::aggregator {
namespace {

using namespace std::chrono_literals;
namespace standin = tools::aggregator_standin;
using core::Queue;
using core::Signal;

constexpr std::string_view kAgent = "qs-durid-odido";

Sample OneSample() {
  Sample s{.Host = 42, .Timestamp = core::ts::Now(), .Points = {}};
  s.Add("host.x", 1, core::aggregator::kTypeCount);
  return s;
}

bool HasLine(const log::ScopedCapture& cap, std::string_view suffix) {
  for (const auto& l : cap.Lines()) {
    if (l.ends_with(suffix)) return true;
  }
  return false;
}

// The default "aggr-uri" after its "{RUNDIR}" placeholder became the default run directory.
TEST(SendToAggregatorTest, DefaultListSkipsTheSocketPathAndUsesTheDatagramAddressAtOnce) {
  const std::vector<std::string> uris = {"/var/run/quillstream/quillstream/qs-aggregator/ipc.gob", "127.0.0.1:8034"};
  // Listen on the default port when it is free, to see the samples arrive there.
  auto l = standin::Listener::Open(8034);
  log::ScopedCapture cap;
  Queue<Sample> samples(core::aggregator::kSamplesQueueSize);
  Signal done;
  const auto t0 = std::chrono::steady_clock::now();
  core::Task t = core::Go("aggregator", [&] { SendToAggregator(uris, true, kAgent, samples, done); });
  samples.Put(OneSample());
  samples.Close();
  ASSERT_TRUE(done.WaitFor(5s));
  t.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // no retry pause
  const auto lines = cap.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(
      "Ignoring aggregator URI /var/run/quillstream/quillstream/qs-aggregator/ipc.gob: socket type not supported by OS"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Using aggregator URI 127.0.0.1:8034")) << lines[1];
  EXPECT_TRUE(HasLine(cap, "sendGobsToAggregatorPacket(127.0.0.1:8034) (exiting): cntMetrics=2  cntBytes=" +
                               std::to_string(16 + 10 + 6 + 10 + 40) +
                               "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)"))
      << cap.Text();
  if (l) {
    auto recs = l->ReceiveRecords(2, 2000ms);
    ASSERT_TRUE(recs.has_value()) << recs.error();
    ASSERT_EQ(recs->size(), 2u);
    EXPECT_EQ((*recs)[0].name, "host.x");
    EXPECT_EQ(l->EmptyDatagrams(), 1u);  // the probe
  }
}

TEST(SendToAggregatorTest, FailingAddressIsRetriedWithinASharedBudget) {
  auto l = standin::Listener::Open();
  ASSERT_TRUE(l.has_value());
  core::wallclock::FakeClock clock(core::WallTime(std::chrono::seconds(5000)));
  Options opts;
  opts.sender.clock = &clock;
  opts.sender.first_step_delay = 0ns;
  // Two addresses without a port: the first is retried until the 4 s are used up, the second
  // then gets a single try.
  const std::vector<std::string> uris = {"127.0.0.1", "localhost", l->Address()};
  log::ScopedCapture cap;
  Queue<Sample> samples(4);
  Signal done;
  core::Task t = core::Go("aggregator", [&] { SendToAggregator(uris, false, kAgent, samples, done, opts); });
  int pauses = 0;
  while (!HasLine(cap, "Using aggregator URI " + l->Address()) && pauses < 40) {
    ASSERT_TRUE(clock.AwaitWaiters(1, 5s));
    if (HasLine(cap, "Using aggregator URI " + l->Address())) break;
    clock.Advance(300ms);
    ++pauses;
  }
  // Probes at 0, 0.3, ... 4.2 s: the fifteenth fails after more than 4 s.
  EXPECT_EQ(pauses, 14);
  const auto lines = cap.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Ignoring aggregator URI localhost: address localhost: missing port in address"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("Using aggregator URI " + l->Address())) << lines[2];

  samples.Put(OneSample());
  auto d = l->Receive(2000ms);
  while (d && d->empty()) d = l->Receive(2000ms);  // the probe
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->data()), d->size()),
            "42 host.x 1 c\n42 agents.qs_durid_odido.metrics_sent.count 1 c\n");
  samples.Close();
  ASSERT_TRUE(done.WaitFor(5s));
  t.Join();
}

TEST(SendToAggregatorTest, TextProtocolWhenBinaryIsOff) {
  Queue<Sample> samples(4);
  Sample s{.Host = 0, .Timestamp = core::ts::Ts(1000), .Points = {}};
  s.Add("x.y", 0.25, core::aggregator::kTypeTotal);
  samples.Put(std::move(s));
  samples.Close();
  SendToAggregator({std::string(core::aggregator::kDummyAddress)}, false, kAgent, samples, std::nullopt);
  EXPECT_EQ(core::aggregator::DummyBuffer(), "x.y 0.25 d\nagents.qs_durid_odido.metrics_sent.count 1 c\n");
}

TEST(SendToAggregatorDeathTest, NoValidAddressIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendToAggregator({"/run/a.sock", "/run/b.gob"}, true, kAgent, Queue<Sample>(1), std::nullopt),
              testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
  EXPECT_EXIT(SendToAggregator({}, true, kAgent, Queue<Sample>(1), std::nullopt), testing::ExitedWithCode(1),
              "No valid aggregator URIs");
}

}  // namespace
}  // namespace qs::common::aggregator
