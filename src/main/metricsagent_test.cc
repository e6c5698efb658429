// The built program with the Go peer (tools/gob_peer) standing in for the metrics agent on the
// local socket: a corpus capture replayed with every query eligible for a sample; every sample
// Go's decoder reads agrees with the events the program wrote; server variables sent by the peer
// reach the decoder.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_standin/standin.h"
#include "api_standin.h"
#include "core/testing/child/child.h"
#include "gob_peer/peer_testutil.h"
#include "main/spawn_agent_testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Host id passed as --host-id; it is also part of the socket directory's name in SocketPath and
// must equal the host field of every decoded sample.
constexpr std::uint64_t kHost = 4343;
constexpr const char* kCorpus = "s1_varied";
// Port of the --binding address Run builds, "[::]:28051", so any address on that port is bound.
constexpr std::uint16_t kCorpusPort = 28051;

// Forwards to RunAgentToEnd with a time-out; the tests read its result as the program's exit
// status.
int RunAgent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& err,
             std::chrono::seconds timeout) {
  return qs::testing::RunAgentToEnd(args, env, err, timeout);
}

class MetricsAgentTest : public ::testing::Test {
 protected:
  // The API object is built once for the whole suite and shared by every test; its base URI and CA
  // file go into each run's arguments and environment.
  static void SetUpTestSuite() { api_ = new qs::tools::ApiStandin(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }

  // Fails the test when no peer binary path is known; mkdtemp fills in the XXXXXX of tmpl in
  // place, so each test gets its own empty directory.
  void SetUp() override {
    peer_ = qs::tools::gob_peer::Binary();
    ASSERT_FALSE(peer_.empty());
    char tmpl[] = "/tmp/qs-ma-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The path is dir_/qs-vovor-odadevu_4343/ipc, under the directory Run passes as --run-dir by
  // default; the peer is told to listen on it.
  std::string SocketPath() const { return (dir_ / ("qs-vovor-odadevu_" + std::to_string(kHost)) / "ipc").string(); }

  std::unique_ptr<qs::core::testing::Child> StartPeer(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {peer_, "-listen", SocketPath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto c = std::make_unique<qs::core::testing::Child>(argv, dir_ / "peer.out", dir_ / "peer.err");
    // EXPECT rather than ASSERT: when "listening" does not show within 20 s the child is still
    // returned, and the peer's stderr is printed with the failure.
    EXPECT_TRUE(c->WaitForOutput("\"listening\"", 20s)) << c->Err();
    return c;
  }

  int Run(const std::vector<std::string>& extra, const std::string& run_dir = {}) {
    auto l = qs::tools::aggregator_standin::Listener::Open();
    EXPECT_TRUE(l);
    std::vector<std::string> args = {
        "--dump-file", (fs::path(QS_TESTDATA_DIR) / "corpus" / (std::string(kCorpus) + ".pcap")).string(),
        "--binding", "[::]:" + std::to_string(kCorpusPort), "--host-id", std::to_string(kHost), "--api-token", "tok-ma",
        "--api-uri", api_->BaseURI(), "--log-type", "stderr", "--lock-dir", (dir_ / "locks").string(),
        "--fetch-config=false", "--aggr-uri", l ? l->Address() : "udp://127.0.0.1:9", "--run-dir",
        run_dir.empty() ? dir_.string() : run_dir, "--events-file", (dir_ / "events.jsonl").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Extra arguments come last; stderr goes to agent.err and the run may take up to 90 s.
    return RunAgent(args, {{"SSL_CERT_FILE", api_->CaFile()}}, dir_ / "agent.err", 90s);
  }

  std::vector<json> PeerSamples() const {
    std::vector<json> out;
    for (auto& l : qs::tools::gob_peer::Lines(dir_ / "peer.out")) {
      // Only lines with a "query" key are samples; status lines such as "listening" or "connected"
      // are skipped.
      if (l.contains("query")) out.push_back(l);
    }
    return out;
  }

  static qs::tools::ApiStandin* api_;
  std::string peer_;
  fs::path dir_;
};
qs::tools::ApiStandin* MetricsAgentTest::api_ = nullptr;

TEST_F(MetricsAgentTest, SamplesOfACorpusReplayAgreeWithItsEvents) {
  // The peer sends a server variable once connected; the log line checked below shows the program
  // applied it.
  auto peer = StartPeer({"-send", "1:slowOpThresholdMs=250"});
  // Every query matches the audit pattern: its first occurrence in each second is sampled.
  const int status = Run({"--query-audit-pattern", ".", "--sample-rate-limit", "0"});
  // The log is read before the status check so that any failure prints it.
  const std::string log = qs::core::testing::ReadFile(dir_ / "agent.err");
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("SlowQueryDuration changed from"), std::string::npos) << log;

  // query id -> the durations of its events.
  std::multimap<std::string, std::int64_t> events;
  std::ifstream in(dir_ / "events.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a malformed line into a discarded value, which is skipped
    // rather than ending the test.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) events.emplace(j["query"].get<std::string>(), j["duration_ns"].get<std::int64_t>());
  }
  ASSERT_FALSE(events.empty());

  const auto samples = PeerSamples();
  ASSERT_GE(samples.size(), 10u) << qs::core::testing::ReadFile(dir_ / "peer.out");
  std::printf("the peer decoded %zu samples of %zu events\n", samples.size(), events.size());
  for (const json& s : samples) {
    const std::uint64_t id = std::stoull(s["query"].get<std::string>());
    ASSERT_NE(id, 0u);
    char hex[17];
    // The sample carries the id in decimal, while events key it as 16 lower-case hex digits,
    // zero-padded; for example, 255 becomes "00000000000000ff". hex holds those 16 digits plus the
    // terminating NUL.
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(id));
    const auto [lo, hi] = events.equal_range(hex);
    ASSERT_NE(lo, hi) << "sample of a query no event has: " << s.dump();
    const double latency_ns = s["latency"].get<double>() * 1e9;
    bool matched = false;
    // One query id can have several events, so the sample matches if its latency in seconds,
    // scaled to nanoseconds, lies within 1 ns of any of them.
    for (auto it = lo; it != hi && !matched; ++it) matched = std::fabs(latency_ns - static_cast<double>(it->second)) < 1.0;
    EXPECT_TRUE(matched) << "latency of no event of its query: " << s.dump();
    // Each sample must carry either its text or a reason why the text is empty.
    EXPECT_TRUE(!s["textHex"].get<std::string>().empty() || !s["textEmptyReason"].get<std::string>().empty()) << s.dump();
    EXPECT_EQ(s["host"], kHost);
  }
  EXPECT_EQ(qs::core::testing::ReadFile(dir_ / "peer.out").find("decode-error"), std::string::npos);
}

// Sampling off: the channel only reads; the server variable still reaches the decoder.
TEST_F(MetricsAgentTest, DisableSamplingStillReceivesServerVariables) {
  auto peer = StartPeer({"-send", "1:slowOpThresholdMs=321"});
  const int status = Run({"--disable-sampling", "--query-audit-pattern", "."});
  const std::string log = qs::core::testing::ReadFile(dir_ / "agent.err");
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("SlowQueryDuration changed from"), std::string::npos) << log;
  // "connected" in the peer output shows the channel was opened even with sampling off.
  EXPECT_NE(qs::core::testing::ReadFile(dir_ / "peer.out").find("\"connected\""), std::string::npos);
  EXPECT_TRUE(PeerSamples().empty());
}

// A run directory whose socket path cannot be an address ends the program at start.
TEST_F(MetricsAgentTest, UnresolvableAddressIsFatal) {
  // Under the 17-character mkdtemp path this run directory alone is 118 characters, already longer
  // than the 108-byte sun_path of a Unix socket address, so the socket path under it cannot fit.
  const fs::path deep = dir_ / std::string(100, 'd');
  const int status = Run({}, deep.string());
  const std::string log = qs::core::testing::ReadFile(dir_ / "agent.err");
  // The program must exit with status 1 and name the run directory in its error.
  EXPECT_EQ(status, 1) << log;
  EXPECT_NE(log.find("error resolving address: " + deep.string()), std::string::npos) << log;
}

}  // namespace
