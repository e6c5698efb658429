// The built program as a host agent: live capture on loopback against the server stand-in with
// the official Node.js driver, start-up validation with its statuses and messages, the log file.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
#include "main/spawn_agent_testutil.h"
#include "proxy_standin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr char kToken[] = "tok-live-51c2";
const fs::path kTools = fs::path(QS_SOURCE_DIR) / "tools" / "mongo_standin";

using qs::core::testing::FreePort;
using qs::core::testing::ReadFile;

bool Have(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

using Proc = qs::core::testing::Child;

class LiveAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new qs::tools::ApiStandin(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/qs_live_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    api_->SetRules("[]");
    api_->ClearRequests();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Args(uint64_t host) const {
    return {"--host-id", std::to_string(host), "--api-token", kToken, "--api-uri", api_->BaseURI(),
            "--lock-dir", (dir_ / "locks").string(), "--run-dir", dir_.string(), "--log-type", "stderr"};
  }
  Proc StartAgent(std::vector<std::string> args, const std::string& name) const {
    const fs::path err = dir_ / (name + ".err");
    return Proc(qs::testing::SpawnAgent(args, {{"SSL_CERT_FILE", api_->CaFile()}}, err), err);
  }
  int RunAgent(const std::vector<std::string>& args, const std::string& name, std::string* err) const {
    Proc p = StartAgent(args, name);
    const int status = p.Wait(60s);
    *err = p.Err();
    return status;
  }

  static qs::tools::ApiStandin* api_;
  fs::path dir_;
};
qs::tools::ApiStandin* LiveAgentTest::api_ = nullptr;

// The driver's record: one entry per command it monitored, with its own round trip.
struct DriverCommand {
  std::string verb, database;
  double ms = 0;
};
std::vector<DriverCommand> ReadDriverRecord(const fs::path& record) {
  std::map<std::pair<std::string, long>, DriverCommand> byId;
  std::vector<std::pair<std::string, long>> order;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const json j = json::parse(line);
    const auto key = std::make_pair(j.value("address", std::string()), j["requestId"].get<long>());
    DriverCommand& c = byId[key];
    if (j["event"] == "started") {
      std::string verb = j["commandName"];
      for (char& ch : verb) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c.verb = verb;
      c.database = j["databaseName"];
      order.push_back(key);
    } else {
      c.ms = j["durationMs"].get<double>();
    }
  }
  std::vector<DriverCommand> out;
  for (const auto& k : order) out.push_back(byId[k]);
  return out;
}

TEST_F(LiveAgentTest, DriverCommandsCapturedLiveBecomeOneEventEach) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  if (!Have("command -v node") || !fs::exists(kTools / "node_modules")) {
    GTEST_SKIP() << "node or the stand-in's packages (scripts/setup.sh) are missing";
  }
  auto aggregator = qs::tools::aggregator_standin::Listener::Open();
  ASSERT_TRUE(aggregator) << aggregator.error();
  // The API keeps a configuration for the agent: an ordinary option is applied, one naming an
  // address is refused.
  api_->SetRules(R"([{"path": "/config$", "method": "GET", "status": 200,
                      "body": "{\"max-conn\": \"3000\", \"api-uri\": \"https://elsewhere.invalid/api\"}",
                      "content_type": "application/json"}])");
  const std::uint16_t port = FreePort();
  Proc server = Proc::Spawn({"node", (kTools / "server.js").string(), "--port", std::to_string(port)},
                            dir_ / "server.out", dir_ / "server.err");
  ASSERT_TRUE(server.Await(dir_ / "server.out", "ready", 20s)) << server.Err();

  const fs::path events = dir_ / "events.jsonl";
  std::vector<std::string> args = Args(4321);
  for (const std::string& a :
       {std::string("--binding"), "127.0.0.1:" + std::to_string(port) + ",[::1]:" + std::to_string(port),
        std::string("--capture-device"), std::string("lo"), std::string("--events-file"), events.string(),
        std::string("--aggr-uri"), aggregator->Address()}) {
    args.push_back(a);
  }
  Proc agent = StartAgent(args, "agent");
  const fs::path agentErr = dir_ / "agent.err";
  ASSERT_TRUE(agent.Await(agentErr, "] Applying filter", 20s)) << agent.Err();
  std::this_thread::sleep_for(300ms);  // the capture loop is reading

  // One run over IPv4 without compression, one over IPv6 compressed.
  struct Run {
    std::string host, compressors;
  };
  std::vector<DriverCommand> commands;
  int n = 0;
  for (const Run& r : {Run{"127.0.0.1", ""}, Run{"::1", "zstd"}}) {
    const fs::path record = dir_ / ("driver" + std::to_string(n++) + ".jsonl");
    std::vector<std::string> drive = {"node", (kTools / "drive_node.js").string(), "--port", std::to_string(port),
                                      "--host", r.host, "--out", record.string()};
    if (!r.compressors.empty()) drive.insert(drive.end(), {"--compressors", r.compressors});
    Proc driver = Proc::Spawn(drive, dir_ / "driver.out", dir_ / "driver.err");
    ASSERT_EQ(driver.Wait(120s), 0) << driver.Err();
    for (DriverCommand& c : ReadDriverRecord(record)) commands.push_back(std::move(c));
  }
  ASSERT_GT(commands.size(), 40u);

  // Every command becomes exactly one event: wait until the events stop growing.
  (void)qs::core::testing::AwaitSettledLines(events);
  std::multimap<std::string, json> got;
  {
    std::ifstream in(events);
    for (std::string l; std::getline(in, l);) {
      json e = json::parse(l);
      const std::string verb = e["verb"];
      if (verb == "ismaster" || verb == "hello") continue;  // handshakes and monitoring
      got.emplace(verb, std::move(e));
    }
  }
  int missing = 0;
  for (const DriverCommand& c : commands) {
    auto [lo, hi] = got.equal_range(c.verb);
    auto it = lo;
    for (; it != hi; ++it) {
      const std::string db = it->second["database"];
      if (db == c.database || db.starts_with(c.database + ".") || c.verb == "killcursors") break;
    }
    if (it == hi) {
      if (++missing < 10) ADD_FAILURE() << "no event for " << c.verb << " on " << c.database;
      continue;
    }
    // The wire sees less than the driver: the event's duration is within the driver's round
    // trip (its whole milliseconds, rounded up). The driver sends endSessions as it closes and
    // reports it without waiting for the reply.
    if (c.verb != "endsessions") {
      EXPECT_LE(it->second["duration_ns"].get<double>(), (c.ms + 1) * 1e6) << c.verb;
    }
    got.erase(it);
  }
  for (const auto& [verb, e] : got) ADD_FAILURE() << "event without a driver command: " << verb << " " << e["digest"];
  EXPECT_EQ(missing, 0);

  // SIGTERM: status 0 within the guards, the shutdown event reaches the API.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Err();
  EXPECT_TRUE(api_->WaitFor(
      [](const json& r) { return r["path"] == "/api/v2/events" && r["json"]["type"] == "Agent Shutdown"; }, 2s));

  // Remote configuration: applied below the command line, the address refused by name; the
  // effective configuration reported with the token masked.
  const std::string err = agent.Err();
  EXPECT_THAT(err, HasSubstr("remote configuration cannot set \"api-uri\": ignored"));
  EXPECT_THAT(err, HasSubstr("maxConn=3000"));
  EXPECT_THAT(err, HasSubstr("Capture devices (1) can be: [lo(IsLoopback 127.0.0.1:"));
  EXPECT_THAT(err, Not(HasSubstr(kToken)));
  bool reported = false;
  for (const json& r : api_->Requests()) {
    if (r["method"] != "PUT" || r["path"].get<std::string>().find("/config/current") == std::string::npos) continue;
    reported = true;
    const json& c = r["json"]["Elems"];
    EXPECT_EQ(c["api-token"]["value"], "<sensitive>") << c.dump();
    EXPECT_EQ(c["max-conn"]["source"], "api") << c.dump();
    EXPECT_EQ(c["binding"]["source"], "cmdline") << c.dump();
  }
  EXPECT_TRUE(reported);
}

TEST_F(LiveAgentTest, StartupStatusesAndMessages) {
  const std::string capture = std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string rules;
    int status;
    std::string message;
  };
  const std::vector<std::string> base = {"--dump-file", capture, "--binding", "127.0.0.1:28051",
                                         "--api-uri",   api_->BaseURI(), "--lock-dir", (dir_ / "locks").string(),
                                         "--log-type",  "stderr"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"parse error", with({"--host-id", "1", "--api-token", "t", "--max-conn=many"}), "[]", 1,
       "invalid value \"many\" for flag -max-conn"},
      {"no host id", with({"--api-token", "t"}), "[]", 1, "[FATAL] pid["},
      {"no token", with({"--host-id", "1"}), "[]", 3, "api-token flag required."},
      {"empty token", with({"--host-id", "1", "--api-token="}), "[]", 3, "api-token flag required."},
      {"configuration fetch fails", with({"--host-id", "1", "--api-token", "t"}),
       R"([{"path": "/config$", "status": 500, "body": "down"}])", 7, "failed to get config from the API: "},
      {"bad binding", with({"--host-id", "1", "--api-token", "t", "--fetch-config=false", "--binding", "nohost"}),
       "[]", 1, "invalid binding nohost"},
      {"capture mode", with({"--host-id", "1", "--api-token", "t", "--fetch-config=false", "--capture-mode", "fast"}),
       "[]", 1, "Unknown capture mode"},
      {"log type", with({"--host-id", "1", "--api-token", "t", "--fetch-config=false", "--log-type", "syslog"}),
       "[]", 1, "syslog unsupported"},
      {"proxy scheme", with({"--host-id", "1", "--api-token", "t", "--proxy-uri", "ftp://u:pw-51c2@files"}), "[]", 4,
       "bad proxy: unknown scheme ftp"},
      {"proxy port", with({"--host-id", "1", "--api-token", "t", "--proxy-uri", "socks5://u:pw-51c2@p:99999"}), "[]",
       4, "bad proxy: proxy: invalid port in p:99999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_->SetRules(c.rules);
    std::string err;
    EXPECT_EQ(RunAgent(c.args, "startup", &err), c.status) << err;
    EXPECT_THAT(err, HasSubstr(c.message));
    if (c.name == "no host id") {
      EXPECT_THAT(err, HasSubstr("host-id flag required."));
    }
    EXPECT_THAT(err, Not(HasSubstr("pw-51c2")));
  }
}

// Every request of a run (configuration fetch and report, check-in, start-up event, features)
// goes through the SOCKS5 proxy named by "proxy-uri", and no log line shows its password.
TEST_F(LiveAgentTest, ApiTrafficGoesThroughTheProxyAndItsPasswordIsNeverLogged) {
  qs::tools::ProxyStandin socks({.kind = "socks5", .user = "agent", .password = "pw-proxy-93f1"});
  const std::string capture = std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap";
  std::vector<std::string> args = Args(4323);
  const std::string proxy_uri = "socks5://agent:pw-proxy-93f1@" + socks.Address();
  for (const std::string& a : std::vector<std::string>{"--dump-file", capture, "--binding", "127.0.0.1:28051",
                                                       "--log-level", "6", "--proxy-uri", proxy_uri}) {
    args.push_back(a);
  }
  std::string err;
  ASSERT_EQ(RunAgent(args, "proxied", &err), 0) << err;
  size_t through = 0;
  for (const json& c : socks.Connections()) {
    EXPECT_EQ(c["target"], "localhost:" + std::to_string(api_->Port()));
    EXPECT_EQ(c["user"], "agent");
    ++through;
  }
  EXPECT_GE(through, 1u);
  bool fetched = false, checked_in = false;
  for (const json& r : api_->Requests()) {
    fetched = fetched || (r["method"] == "GET" && r["path"].get<std::string>().ends_with("/config"));
    checked_in = checked_in || r["path"].get<std::string>().ends_with("/checkin");
  }
  EXPECT_TRUE(fetched);
  EXPECT_TRUE(checked_in);
  EXPECT_THAT(err, HasSubstr("proxy: socks5://" + socks.Address()));
  EXPECT_THAT(err, Not(HasSubstr("pw-proxy-93f1")));
}

// A device that matches no bind leaves nothing to capture: the agent says so and, in dry-run
// without the 60-s pause, winds down with status 0.
TEST_F(LiveAgentTest, NoMatchingDeviceEndsTheAgentInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  std::vector<std::string> args = Args(4322);
  for (const char* a : {"--binding", "127.0.0.1:28059", "--capture-device", "qsnodev0", "--dry-run",
                        "--fetch-config=false"}) {
    args.emplace_back(a);
  }
  const auto start = std::chrono::steady_clock::now();
  std::string err;
  EXPECT_EQ(RunAgent(args, "nodevice", &err), 0) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_THAT(err, HasSubstr("] Capture devices (1) can be: [qsnodev0()]\n"));
  EXPECT_THAT(err, HasSubstr("] No capture device matched binding=127.0.0.1:28059\n"));
  EXPECT_THAT(err, HasSubstr("] qs-durid-odido version 1.9.178 exiting main\n"));
}

TEST_F(LiveAgentTest, LogFileUnderLogDirNamedFromTheHostId) {
  const std::string capture = std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap";
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  std::string err;
  ASSERT_EQ(RunAgent({"--dump-file", capture, "--binding", "127.0.0.1:28051", "--host-id", "8642", "--api-token",
                      "t", "--dry-run", "--fetch-config=false", "--lock-dir", (dir_ / "locks").string(),
                      "--log-dir", logs.string(), "--log-type", "file", "--log-max-size", "1",
                      "--log-max-backups", "2"},
                     "logfile", &err),
            0)
      << err;
  const fs::path file = logs / "qs-durid-odido_8642.log";
  ASSERT_TRUE(fs::exists(file)) << err;
  EXPECT_THAT(ReadFile(file), HasSubstr("qs-durid-odido version 1.9.178 (sync/1) on host 8642 starting"));
  EXPECT_THAT(ReadFile(file), HasSubstr("qs-durid-odido version 1.9.178 exiting main"));

  // A log that outgrows "log-max-size" MB rotates, keeping "log-max-backups" backups: the debug
  // lines of four replays of a busy capture fill almost 4 MB.
  const std::string busy = std::string(QS_CORPUS_DIR) + "/s2_concurrent.pcap";
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(RunAgent({"--dump-file", busy, "--binding", "[::]:28052", "--host-id", "8642", "--api-token",
                        "t", "--dry-run", "--fetch-config=false", "--lock-dir", (dir_ / "locks").string(),
                        "--log-dir", logs.string(), "--log-type", "file", "--log-max-size", "1",
                        "--log-max-backups", "2", "--log-level", "7"},
                       "logfile", &err),
              0)
        << err;
  }
  int backups = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    const std::string name = e.path().filename().string();
    if (name != "qs-durid-odido_8642.log" && name.starts_with("qs-durid-odido_8642")) ++backups;
  }
  EXPECT_LE(fs::file_size(file), 1'000'000u + 64 * 1024);
  EXPECT_EQ(backups, 2);
}

}  // namespace
