// The connector against the Go peer (tools/gob_peer): Go's own decoder reads every sample we send,
// and Go's own encoder writes the server variables we read.
#include "queryagent/metricsagent/connector.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "checkin/checkin.h"
#include "conduit/conduit.h"
#include "core/task.h"
#include "core/testing/child/child.h"
#include "gob_peer/peer_testutil.h"

namespace qs::queryagent::metricsagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::Child;
using nlohmann::json;

constexpr std::uint64_t kHost = 42;
constexpr const char* kName = "qs-vovor-odadevu";

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = tools::gob_peer::Binary();
    ASSERT_FALSE(peer_.empty());
    char tmpl[] = "/tmp/qs-conn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    path_ = PipeAddress(dir_.string(), kName, kHost);
    checkin::internal::Reset();
  }
  void TearDown() override {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<Child> StartPeer(const std::vector<std::string>& extra, const std::string& tag,
                                   const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(peer_);
    argv.push_back("-listen");
    argv.push_back(path_);
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto c = std::make_unique<Child>(argv, dir_ / (tag + ".out"), dir_ / (tag + ".err"));
    EXPECT_TRUE(c->WaitForOutput("\"listening\"", 20s)) << c->Err();
    return c;
  }

  // Starts the connector as the run loop does; samples nil means sampling is off.
  void Start(core::Queue<QuerySamplePtr> samples, std::size_t data_capacity = kMetricAgentDataCapacity) {
    samples_ = samples;
    data_ = core::Queue<MetricAgentData>(data_capacity);
    ConnectSettings s{.run_dir = dir_.string(), .agent_name = kName, .host_id = kHost, .channel = {}, .starter = {}};
    task_ = core::Go("ConnectToMetrics", [this, s, samples] { ConnectToMetrics(samples, done_, s, data_, holder_); });
  }

  void Stop() {
    if (!task_.Valid()) return;
    samples_.Close();
    holder_->Close();
    EXPECT_TRUE(done_.WaitFor(5s)) << "metrics-agent done never came";
    task_.Join();
    task_ = core::Task();
  }

  // Waits until the peer printed at least n sample lines; returns them.
  std::vector<json> AwaitSamples(const std::string& tag, std::size_t n, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<json> got;
    for (;;) {
      got.clear();
      for (auto& l : tools::gob_peer::Lines(dir_ / (tag + ".out"))) {
        if (l.contains("query")) got.push_back(l);
      }
      if (got.size() >= n || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::size_t CountEvents(const std::string& tag, const std::string& event) {
    std::size_t n = 0;
    for (auto& l : tools::gob_peer::Lines(dir_ / (tag + ".out"))) n += l.value("event", "") == event ? 1 : 0;
    return n;
  }

  static QuerySamplePtr Sample(std::uint64_t id) {
    auto s = std::make_shared<apiclient::QuerySample>();
    s->Query = id;
    s->Latency = static_cast<double>(id) / 1000;
    s->Text = "q" + std::to_string(id);
    return s;
  }

  std::string peer_;
  fs::path dir_;
  std::string path_;
  core::Queue<QuerySamplePtr> samples_;
  core::Queue<MetricAgentData> data_;
  core::Signal done_;
  std::shared_ptr<StopHolder> holder_ = std::make_shared<StopHolder>();
  core::Task task_;
};

TEST(PipeAddressTest, JoinedAndCleaned) {
  EXPECT_EQ(PipeAddress("/var/run/quillstream", "qs-vovor-odadevu", 42), "/var/run/quillstream/qs-vovor-odadevu_42/ipc");
  EXPECT_EQ(PipeAddress("/run//x/./", "m", 7), "/run/x/m_7/ipc");
  EXPECT_EQ(PipeAddress("/run/x/../y", "m", 0), "/run/y/m_0/ipc");
}

// Every field of a sample reaches Go's decoder; server variables of type 0 are dropped without
// dropping the connection, the others reach the data queue.
TEST_F(ConnectorTest, InteropBothWays) {
  auto peer = StartPeer({"-send", "1:slowOpThresholdMs=250", "-send", "0:ignored=x", "-send", "1:other=7"}, "peer");
  core::Queue<QuerySamplePtr> samples(102);
  Start(samples);

  auto full = std::make_shared<apiclient::QuerySample>();
  full->Query = 0x8c3f1e2d4b5a6978ULL;
  full->Db = "store";
  full->User = "app@admin";
  full->Origin = "10.0.0.7";
  full->ApplicationName = "catalog";
  full->Host = kHost;
  full->Ts = 1797308384;
  full->Latency = 0.001234567;
  full->Text = std::string("db.items.find({\"sku\":\"?\"})\x00\xff", 28);
  full->Truncated = true;
  full->SampleError = "E11000";
  full->SampleWarnings = 3;
  full->Plan = "COLLSCAN";
  full->ConnectionId = "[::1]:48620";
  full->Internal = {{"bson", std::string("\x05\x00\x00\x00\x00", 5)}, {"collection", "items"}, {"find", "\x01"}};
  auto bare = std::make_shared<apiclient::QuerySample>();
  bare->Query = 1;
  bare->TextEmptyReason = "obfuscated";
  ASSERT_TRUE(samples.Put(full));
  ASSERT_TRUE(samples.Put(bare));

  const auto got = AwaitSamples("peer", 2);
  ASSERT_EQ(got.size(), 2u) << core::testing::ReadFile(dir_ / "peer.out");
  const json& a = got[0];
  EXPECT_EQ(a["query"], "10105829268729260408");
  EXPECT_EQ(a["database"], "store");
  EXPECT_EQ(a["user"], "app@admin");
  EXPECT_EQ(a["origin"], "10.0.0.7");
  EXPECT_EQ(a["applicationName"], "catalog");
  EXPECT_EQ(a["host"], kHost);
  EXPECT_EQ(a["ts"], 1797308384);
  EXPECT_EQ(a["latency"].get<double>(), 0.001234567);
  EXPECT_EQ(a["textHex"], "64622e6974656d732e66696e64287b22736b75223a223f227d2900ff");
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a["sampleError"], "E11000");
  EXPECT_EQ(a["sampleWarnings"], 3);
  EXPECT_EQ(a["plan"], "COLLSCAN");
  EXPECT_EQ(a["failedRulesNil"], true);
  EXPECT_TRUE(a["explainError"].is_null());
  EXPECT_EQ(a["connectionId"], "[::1]:48620");
  EXPECT_EQ(a["internalHex"], (json{{"bson", "0500000000"}, {"collection", "6974656d73"}, {"find", "01"}}));
  EXPECT_EQ(a["textEmptyReason"], "");
  const json& b = got[1];
  EXPECT_EQ(b["query"], "1");
  EXPECT_TRUE(b["plan"].is_null());
  EXPECT_TRUE(b["internalHex"].is_null());
  EXPECT_EQ(b["textHex"], "");
  EXPECT_EQ(b["textEmptyReason"], "obfuscated");

  auto first = data_.GetUntil(core::DeadlineAfter(5s));
  auto second = data_.GetUntil(core::DeadlineAfter(5s));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (MetricAgentData{1, "slowOpThresholdMs", "250"}));
  EXPECT_EQ(*second, (MetricAgentData{1, "other", "7"}));
  EXPECT_EQ(data_.Len(), 0u);
  EXPECT_EQ(CountEvents("peer", "connected"), 1u);
  EXPECT_EQ(CountEvents("peer", "decode-error"), 0u);

  // Closing the samples queue ends the channel: the forwarder stops it for good.
  samples.Close();
  EXPECT_TRUE(done_.WaitFor(5s));
  EXPECT_EQ(checkin::internal::Snapshot().Tasks.size() > 0, true);
}

// The peer stops reading mid-stream: the sample whose write failed is not lost but goes out on
// the next connection. Then the peer dies and comes back: the new connection gets the type
// descriptions again (a fresh Go decoder could not read a sample otherwise), and nothing put
// meanwhile is lost.
TEST_F(ConnectorTest, PeerRestartLosesNothing) {
  auto peer = StartPeer({"-close-read-after", "5"}, "first");
  core::Queue<QuerySamplePtr> samples(102);
  Start(samples);
  for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(samples.Put(Sample(id)));
  ASSERT_EQ(AwaitSamples("first", 5).size(), 5u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (CountEvents("first", "read-closed") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(CountEvents("first", "read-closed"), 1u);
  for (std::uint64_t id = 6; id <= 10; ++id) ASSERT_TRUE(samples.Put(Sample(id)));
  ASSERT_EQ(AwaitSamples("first", 10).size(), 10u) << core::testing::ReadFile(dir_ / "first.out");
  EXPECT_GE(CountEvents("first", "connected"), 2u);

  peer->Signal(SIGKILL);
  peer->Wait(5s);
  for (std::uint64_t id = 11; id <= 40; ++id) ASSERT_TRUE(samples.Put(Sample(id)));
  std::this_thread::sleep_for(600ms);  // the channel finds the peer gone and keeps dialling
  auto again = StartPeer({}, "second");
  AwaitSamples("second", 30);
  std::set<std::string> ids;
  for (const char* tag : {"first", "second"}) {
    for (const auto& l : AwaitSamples(tag, 0)) ids.insert(l["query"].get<std::string>());
  }
  for (std::uint64_t id = 1; id <= 40; ++id) EXPECT_TRUE(ids.contains(std::to_string(id))) << "lost sample " << id;
  EXPECT_EQ(CountEvents("first", "decode-error"), 0u);
  EXPECT_EQ(CountEvents("second", "decode-error"), 0u);
  // The forwarder of the new connection reports on a fresh check-in state, not an exited one.
  bool found = false;
  for (const auto& t : checkin::internal::Snapshot().Tasks) {
    if (t.Name == "forwardSamples") {
      found = true;
      EXPECT_EQ(t.Status, "OK");
    }
  }
  EXPECT_TRUE(found);
}

// A listener run by another user is refused and counted; nothing is sent to it.
TEST_F(ConnectorTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as nobody";
  const fs::path sub = fs::path(path_).parent_path();
  fs::create_directories(sub);
  ::chmod(sub.c_str(), 0777);
  auto peer = StartPeer({}, "nobody", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  const std::uint64_t before = conduit::RefusedPeers();
  core::Queue<QuerySamplePtr> samples(102);
  Start(samples);
  ASSERT_TRUE(samples.Put(Sample(9)));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (conduit::RefusedPeers() < before + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(conduit::RefusedPeers(), before + 2);
  EXPECT_GE(CountEvents("nobody", "connected"), 1u);  // the peer did see us, and was dropped
  EXPECT_EQ(AwaitSamples("nobody", 1, 300ms).size(), 0u);
  EXPECT_EQ(samples.Len(), 1u);
  std::string status;
  for (const auto& t : checkin::internal::Snapshot().Tasks) {
    if (t.Name == "connectToMetrics") status = t.Status;
  }
  EXPECT_EQ(status, "Error");
}

// A peer that accepts and closes at once: the channel backs off instead of spinning.
TEST_F(ConnectorTest, AcceptAndCloseDoesNotSpin) {
  auto peer = StartPeer({"-accept-close"}, "closer");
  core::Queue<QuerySamplePtr> samples(102);
  Start(samples);
  std::this_thread::sleep_for(2500ms);
  const std::size_t n = CountEvents("closer", "accepted-closed");
  // Pauses of 250, 500 and 1000 ms and then 2 s allow about five connections in 2.5 s; a loop
  // without them makes thousands.
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 8u);
}

// With the data queue full and nobody reading it, the reader waits for room; stopping the
// channel still ends it.
TEST_F(ConnectorTest, FullDataQueueDoesNotHoldTheStop) {
  auto peer = StartPeer({"-send", "1:a=1", "-send", "1:b=2", "-send", "1:c=3"}, "flood");
  core::Queue<QuerySamplePtr> samples(102);
  Start(samples, 1);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (data_.Len() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(data_.Len(), 1u);
  std::this_thread::sleep_for(200ms);  // the reader is now parked on the full queue
  holder_->Close();
  EXPECT_TRUE(done_.WaitFor(3s));
  Stop();
}

// Sampling off: only the server variables are read, and they still arrive.
TEST_F(ConnectorTest, WithoutSamplingOnlyServerVariables) {
  auto peer = StartPeer({"-send", "1:slowOpThresholdMs=90"}, "vars");
  Start(core::Queue<QuerySamplePtr>());
  auto d = data_.GetUntil(core::DeadlineAfter(10s));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (MetricAgentData{1, "slowOpThresholdMs", "90"}));
  std::set<std::string> names;
  for (const auto& t : checkin::internal::Snapshot().Tasks) names.insert(t.Name);
  EXPECT_TRUE(names.contains("collectServerVars"));
  EXPECT_FALSE(names.contains("forwardSamples"));
}

// A stop raised before the connector has handed over its signal still stops the channel.
TEST_F(ConnectorTest, StopBeforeTheChannelStarts) {
  holder_->Close();
  Start(core::Queue<QuerySamplePtr>(4));
  EXPECT_TRUE(done_.WaitFor(3s));
}

}  // namespace
}  // namespace qs::queryagent::metricsagent
