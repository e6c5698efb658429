#include "xnet/apitraffic/apitraffic.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "api_standin.h"
#include "core/task.h"

namespace qs::xnet::apitraffic {
namespace {

using core::aggregator::Sample;

// Returns -1 when the point is absent and also checks its type. Totals are expected as 'd' and
// increases as 'c'.
double Point(const Sample& s, const std::string& name, uint8_t type) {
  auto it = s.Points.find(name);
  if (it == s.Points.end()) return -1;
  EXPECT_EQ(it->second.Type, type) << name;
  return it->second.Value;
}

// The task against the process's real client counters: the first sample after start reports
// the increases since 0, later ones only what came since, and a tick without traffic none.
TEST(GetApiTrafficTest, FirstSampleReportsTheIncreasesSinceZero) {
  tools::ApiStandin api;
  setenv("SSL_CERT_FILE", api.CaFile().c_str(), 1);
  apiclient::SetBaseURI(api.BaseURI());
  auto client = apiclient::NewClient("t");
  ASSERT_TRUE(client->Agents.CheckIn(3, "qs-durid-odido", apiclient::AgentStatus{}));
  ASSERT_TRUE(client->Events.Create(apiclient::Event{}));
  const apiclient::ClientStats before = apiclient::GetStats();
  // Exactly 2 holds only if nothing else in this process has used the shared client counters
  // before.
  ASSERT_EQ(before.requests, 2u);

  core::Queue<Sample> samples(4);
  // Capacity zero makes each Put wait until the task takes the tick, so every tick is a hand-off.
  core::Queue<core::WallTime> ticks(0);
  auto state = checkin::StartWithTimeout("GetApiTraffic", core::Duration::zero());
  core::Task task = core::Go("GetApiTraffic", [&] { GetApiTraffic(samples, 42, "qs-durid-odido", ticks, state); });

  // Sends one tick and waits for its sample. value_or lets the test continue to report after a
  // missing sample.
  const auto tick = [&] {
    EXPECT_TRUE(ticks.Put(core::WallClock::now()));
    auto s = samples.Get();
    EXPECT_TRUE(s.has_value());
    return s.value_or(Sample{});
  };
  // The scrubbed form of the agent name: dashes become underscores.
  const std::string p = "agents.qs_durid_odido.api.";
  Sample first = tick();
  EXPECT_EQ(first.Host, 42u);
  EXPECT_EQ(Point(first, p + "total.req_count", 'd'), 2);
  EXPECT_EQ(Point(first, p + "total.bytes_sent", 'd'), static_cast<double>(before.bytes_sent));
  EXPECT_EQ(Point(first, "agents.all.api.total.req_count", 'c'), 2);
  EXPECT_EQ(Point(first, "agents.all.api.total.bytes_sent", 'c'), static_cast<double>(before.bytes_sent));
  EXPECT_EQ(Point(first, p + "hosts.bytes_sent", 'd'), static_cast<double>(before.bytes_by_segment.at("hosts")));
  EXPECT_EQ(Point(first, p + "events.bytes_sent", 'd'), static_cast<double>(before.bytes_by_segment.at("events")));

  ASSERT_TRUE(client->Events.Create(apiclient::Event{}));
  // Read after the request and before the tick, so the expected increase matches what the task
  // sees.
  const apiclient::ClientStats after = apiclient::GetStats();
  Sample second = tick();
  // The task took the second tick (a rendezvous) only after reporting the first sample.
  EXPECT_EQ(state->Get(), "OK");
  EXPECT_EQ(Point(second, p + "total.req_count", 'd'), 3);
  EXPECT_EQ(Point(second, "agents.all.api.total.req_count", 'c'), 1);
  EXPECT_EQ(Point(second, "agents.all.api.total.bytes_sent", 'c'),
            static_cast<double>(after.bytes_sent - before.bytes_sent));

  // No traffic since the last tick: totals are still reported, but neither increase point appears.
  Sample quiet = tick();
  EXPECT_EQ(Point(quiet, p + "total.req_count", 'd'), 3);
  EXPECT_FALSE(quiet.Points.contains("agents.all.api.total.req_count"));
  EXPECT_FALSE(quiet.Points.contains("agents.all.api.total.bytes_sent"));

  // Closing the queue makes Get return nothing, which ends the task's loop so Join returns.
  ticks.Close();
  task.Join();
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace qs::xnet::apitraffic
