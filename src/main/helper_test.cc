// The agent as an unprivileged user capturing through a helper program on loopback: a copy of
// Debian's tcpdump and our qs-dump, each installed with file capabilities, while the official
// Node.js driver runs a workload against the server stand-in. Also the start-up refusals for
// that user, and the ways the pair ends (the helper by itself, the agent by a stop signal).
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <gtest/gtest.h>

#include "core/testing/child/child.h"
#include "proto/mongo/mongodigest/mongodigest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTools = fs::path(QS_SOURCE_DIR) / "tools" / "mongo_standin";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

bool Have(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

using qs::core::testing::FreePort;
using qs::core::testing::ReadFile;
using Proc = qs::core::testing::Child;

// Process ids whose command line starts with path.
std::vector<pid_t> Running(const std::string& path) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = ReadFile(e.path() / "cmdline");
    if (cmd.starts_with(path + '\0')) out.push_back(std::stoi(name));
  }
  return out;
}

class HelperAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the agent another user and the helper capabilities";
    if (!Have("command -v setpriv") || !Have("command -v setcap")) GTEST_SKIP() << "setpriv or setcap missing";
    char tmpl[] = "/tmp/qs_helper_agent.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The unprivileged agent writes its lock, run files and events here.
    for (const char* d : {"locks", "run", "out"}) fs::create_directories(dir_ / d);
    for (const fs::path& d : {dir_, dir_ / "locks", dir_ / "run", dir_ / "out"}) chmod(d.c_str(), 0777);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A copy of program owned by root and the agent's group, with mode and, when asked, the
  // capture capabilities.
  fs::path Install(const fs::path& program, const std::string& name, mode_t mode, bool caps) {
    const fs::path to = dir_ / name;
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
    EXPECT_EQ(chown(to.c_str(), 0, kNogroup), 0);
    EXPECT_EQ(chmod(to.c_str(), mode), 0);
    if (caps) {
      EXPECT_TRUE(Have("setcap cap_net_raw,cap_net_admin+ep " + to.string()));
    }
    return to;
  }

  // The agent as nobody:nogroup without supplementary groups or capabilities.
  std::unique_ptr<Proc> Agent(std::uint16_t port, const std::string& helper) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNogroup),
                                     "--clear-groups", "--inh-caps=-all", QS_AGENT_BINARY,
                                     "--binding", "127.0.0.1:" + std::to_string(port), "--host-id", "42",
                                     "--api-token", "helper-test", "--log-type", "stderr", "--dry-run", "--fetch-config=false",
                                     "--lock-dir", (dir_ / "locks").string(), "--run-dir", (dir_ / "run").string(),
                                     "--events-file", (dir_ / "out" / "events.jsonl").string()};
    if (!helper.empty()) argv.insert(argv.end(), {"--pcap-helper", helper});
    return std::make_unique<Proc>(argv, dir_ / "agent.err");
  }

  fs::path dir_;
};

TEST_F(HelperAgentTest, StartupRefusals) {
  const fs::path open_helper = Install(QS_DUMP_BINARY, "qs-dump-open", 0777, false);
  const fs::path silent_helper = Install("/bin/false", "silent", 0750, false);
  struct Case {
    const char* name;
    std::string helper;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no_helper", "", 9, "need to run as root / elevated admin"},
      {"helper_0777", open_helper.string(), 9,
       "pcap-helper \"" + open_helper.string() + "\" invalid: File permissions for \"" + open_helper.string() +
           "\" are \"rwxrwxrwx\" and that's more permissive than \"rwxr-xr--\""},
      // A helper that ends without writing a capture stream.
      {"helper_without_stream", silent_helper.string(), 1,
       "error running helper: OpenOffline<\"" + silent_helper.string() + "\"> failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = Agent(FreePort(), c.helper);
    EXPECT_EQ(agent->Wait(20s), c.status);
    const std::string err = agent->Output();
    EXPECT_NE(err.find("[FATAL]"), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

struct Workload {
  std::string name;
  std::string program;  // copied, given capabilities
  mode_t mode;
  bool helper_ends;     // the helper is ended (SIGINT) instead of the agent (SIGTERM)
};

class HelperWorkloadTest : public HelperAgentTest, public ::testing::WithParamInterface<Workload> {};

// Every command the driver reports becomes one event, through the helper; then the pair ends
// with status 0 and no helper left behind, whichever side is stopped.
TEST_P(HelperWorkloadTest, DriverCommandsBecomeEvents) {
  const Workload& w = GetParam();
  if (!Have("command -v node") || !fs::exists(kTools / "node_modules")) GTEST_SKIP() << "node or the stand-in's packages missing";
  if (!fs::exists(w.program)) GTEST_SKIP() << w.program << " missing (scripts/setup.sh)";
  const fs::path helper = Install(w.program, "helper-" + w.name, w.mode, true);
  const std::uint16_t port = FreePort();

  Proc server({"node", (kTools / "server.js").string(), "--port", std::to_string(port), "--wire-version", "17"},
              dir_ / "server.out");
  ASSERT_TRUE(server.WaitForOutput("ready")) << server.Output();
  auto agent = Agent(port, helper.string());
  ASSERT_TRUE(agent->WaitForOutput("listening on")) << agent->Output();
  // The default snapshot length keeps the largest loopback frames whole.
  EXPECT_NE(agent->Output().find("snapshot length 262144 bytes"), std::string::npos) << agent->Output();
  const std::vector<pid_t> helpers = Running(helper.string());
  ASSERT_EQ(helpers.size(), 1u);

  const fs::path record = dir_ / "driver.jsonl";
  Proc driver({"node", (kTools / "drive_node.js").string(), "--port", std::to_string(port), "--host", "127.0.0.1",
               "--rounds", "3", "--out", record.string()},
              dir_ / "driver.out");
  ASSERT_EQ(driver.Wait(120s), 0) << driver.Output();

  // tcpdump hands over a ring block when it is full or a second old; qs-dump each frame at once.
  std::this_thread::sleep_for(4s);
  if (w.helper_ends) {
    // The helper ending by itself stops the agent through the stop path.
    ASSERT_EQ(kill(helpers[0], SIGINT), 0);
    EXPECT_EQ(agent->Wait(20s), 0) << agent->Output();
    // The stream's end reaches the run loop about when the helper's exit reaches its wait: either
    // side may be the one that is logged before the process ends.
    const std::string out = agent->Output();
    EXPECT_TRUE(out.find("qs-dump finished with exit code: <nil>") != std::string::npos ||
                out.find("sniffer exited, killing helper") != std::string::npos)
        << out;
  } else {
    ASSERT_EQ(kill(agent->Pid(), SIGTERM), 0);
    EXPECT_EQ(agent->Wait(20s), 0) << agent->Output();
    // The stop path kills the helper on its way out; the capture's end may then let the run
    // loop's own wind-down finish first.
    const std::string out = agent->Output();
    EXPECT_TRUE(out.find("exiting on terminated") != std::string::npos ||
                out.find("exiting main") != std::string::npos)
        << out;
  }
  for (int i = 0; i < 100 && !Running(helper.string()).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Running(helper.string()).empty()) << "helper left behind";

  // The driver's record: one entry per command.
  struct Cmd {
    std::string verb, database;
  };
  std::map<std::uint32_t, Cmd> cmds;
  std::ifstream rin(record);
  for (std::string line; std::getline(rin, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["event"] != "started") continue;
    cmds[j["requestId"].get<std::uint32_t>()] = {
        qs::proto::mongo::mongodigest::DigestString(j["commandName"].get<std::string>()),
        j["databaseName"].get<std::string>()};
  }
  ASSERT_GT(cmds.size(), 60u);
  std::multimap<std::string, std::string> got;  // verb -> database
  std::ifstream ein(dir_ / "out" / "events.jsonl");
  for (std::string line; std::getline(ein, line);) {
    auto j = nlohmann::json::parse(line);
    const std::string verb = j["verb"];
    if (verb == "ismaster" || verb == "hello") continue;  // handshakes and monitoring
    got.emplace(verb, j["database"].get<std::string>());
  }
  int missing = 0;
  for (const auto& [id, c] : cmds) {
    auto [lo, hi] = got.equal_range(c.verb);
    auto it = lo;
    while (it != hi && !(it->second == c.database || it->second.starts_with(c.database + ".") || c.verb == "kill")) ++it;
    if (it == hi) {
      if (++missing < 10) ADD_FAILURE() << "no event for " << c.verb << " on " << c.database;
      continue;
    }
    got.erase(it);
  }
  for (const auto& [verb, db] : got) ADD_FAILURE() << "event without a driver command: " << verb << " on " << db;
  EXPECT_EQ(missing, 0) << agent->Output();
}

INSTANTIATE_TEST_SUITE_P(Helpers, HelperWorkloadTest,
                         ::testing::Values(Workload{"qs_dump", QS_DUMP_BINARY, 0750, false},
                                           Workload{"tcpdump", "/usr/bin/tcpdump", 0754, true}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
