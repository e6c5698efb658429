// Fresh real captures: the server stand-in answers real drivers (the official Node.js driver,
// Debian's pymongo for the legacy opcodes) on loopback while tcpdump records the traffic; the
// capture is then decoded and every command the driver says it sent appears as one event with
// the driver's verb, database and error code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/child/child.h"
#include "log/log.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/replay_testutil.h"

namespace qs::proto::mongo {
namespace {

namespace fs = std::filesystem;
const fs::path kTools = fs::path(QS_SOURCE_DIR) / "tools" / "mongo_standin";

// A child process with its standard output (or error) readable through a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool watch_stderr = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], watch_stderr ? 2 : 1);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, watch_stderr ? 1 : 2);
      close(fds[0]);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  // Reads until a line containing text appears (or the child closes its end).
  bool WaitFor(const std::string& text) {
    std::string seen;
    char c;
    while (read(fd_, &c, 1) == 1) {
      seen.push_back(c);
      if (seen.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Everything the child still writes until it closes its end.
  std::string Rest() {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Waits for the child to end by itself; its exit status (-1 after the deadline).
  int Wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

using core::testing::FreePort;

bool Have(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Scenario {
  std::string name;
  bool pymongo;
  int wire;
  std::string host, compressors;
  int workers = 1;
};

class LiveTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(LiveTest, DriverCommandsBecomeEvents) {
  const Scenario& sc = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "capturing on loopback needs root";
  if (!Have("command -v tcpdump") || !Have("command -v node") || !fs::exists(kTools / "node_modules")) {
    GTEST_SKIP() << "tcpdump, node or the stand-in's packages (scripts/setup.sh) are missing";
  }
  if (sc.pymongo && !Have("/usr/bin/python3 -c 'import pymongo'")) GTEST_SKIP() << "python3-pymongo is missing";

  const std::uint16_t port = FreePort();
  const fs::path dir = fs::path(testing::TempDir()) / ("live_" + sc.name);
  fs::create_directories(dir);
  const fs::path pcap = dir / "capture.pcap", record = dir / "driver.jsonl";

  // A busy machine can make the kernel drop captured packets; a capture with holes cannot be
  // compared, so it is made again.
  for (int attempt = 1;; ++attempt) {
    Child server({"node", (kTools / "server.js").string(), "--port", std::to_string(port), "--wire-version",
                  std::to_string(sc.wire)});
    ASSERT_TRUE(server.WaitFor("ready")) << "server stand-in did not start";
    Child dump({"tcpdump", "-i", "lo", "--immediate-mode", "-B", "32768", "-U", "-s", "0", "-w", pcap.string(),
                "tcp port " + std::to_string(port)},
               true);
    ASSERT_TRUE(dump.WaitFor("listening on")) << "tcpdump did not start";

    std::vector<std::string> drive;
    if (sc.pymongo) {
      drive = {"/usr/bin/python3", (kTools / "drive_pymongo.py").string()};
    } else {
      drive = {"node", (kTools / "drive_node.js").string(), "--workers", std::to_string(sc.workers)};
    }
    for (const std::string& a : {std::string("--port"), std::to_string(port), std::string("--host"), sc.host,
                                 std::string("--out"), record.string()}) {
      drive.push_back(a);
    }
    if (!sc.compressors.empty()) drive.insert(drive.end(), {"--compressors", sc.compressors});
    Child driver(drive);
    ASSERT_EQ(driver.Wait(std::chrono::seconds(120)), 0) << "driver failed";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last packets reach tcpdump
    dump.Stop();
    server.Stop();
    const std::string stats = dump.Rest();
    const auto at = stats.find(" packets dropped by kernel");
    std::size_t b = at;
    while (b > 0 && std::isdigit(static_cast<unsigned char>(stats[b - 1]))) --b;
    const bool dropped = at == std::string::npos || stats.substr(b, at - b) != "0";
    if (!dropped) break;
    ASSERT_LT(attempt, 4) << "every capture lost packets: " << stats;
  }

  // The driver's record: one entry per command, with its outcome.
  struct Cmd {
    std::string verb, database, errors;
    bool failed = false;
    bool done = false;
  };
  std::map<std::uint32_t, Cmd> cmds;
  std::ifstream rin(record);
  for (std::string line; std::getline(rin, line);) {
    auto j = nlohmann::json::parse(line);
    Cmd& c = cmds[j["requestId"].get<std::uint32_t>()];
    if (j["event"] == "started") {
      std::string name = j["commandName"];
      // Legacy cursor operations have no command of their own on the wire.
      if (sc.wire < 6 && name == "getMore") name = "find";
      if (sc.wire < 6 && name == "killCursors") name = "kill";
      c.verb = mongodigest::DigestString(name);
      c.database = j["databaseName"];
    } else {
      c.done = true;
      c.failed = j["event"] == "failed";
      if (c.failed && j["code"].is_number_integer()) c.errors = std::to_string(j["code"].get<int>());
    }
  }
  ASSERT_GT(cmds.size(), 20u);

  EventQueue events(1 << 16);
  if (std::getenv("QS_LIVE_DEBUG") != nullptr) log::SetLevel(log::kDebug);
  ASSERT_TRUE(testutil::Replay(pcap.string(), port, events));
  log::SetLevel(log::kInfo);
  events.Close();
  std::multimap<std::string, QueryEventPtr> got;
  for (QueryEventPtr& e : events) {
    if (e->Verb() == "ismaster" || e->Verb() == "hello") continue;  // handshakes and monitoring
    got.emplace(e->Verb(), std::move(e));
  }

  int bad = 0;
  for (const auto& [id, c] : cmds) {
    auto [lo, hi] = got.equal_range(c.verb);
    auto it = lo;
    for (; it != hi; ++it) {
      const QueryEvent& e = *it->second;
      const bool db_ok = e.Database() == c.database || e.Database().starts_with(c.database + ".") || c.verb == "kill";
      // A driver may accept some error replies as success (dropping a missing collection).
      const bool err_ok = c.failed ? e.Error() == c.errors : (e.Error().empty() || c.verb == "drop");
      if (db_ok && err_ok) break;
    }
    if (it == hi) {
      if (++bad < 10) ADD_FAILURE() << "no event for " << c.verb << " on " << c.database << " errors " << c.errors;
      continue;
    }
    EXPECT_LT(it->second->Duration(), std::chrono::seconds(5));
    got.erase(it);
  }
  for (const auto& [verb, e] : got) ADD_FAILURE() << "event without a driver command: " << verb << " " << e->Digest();
  EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, LiveTest,
    ::testing::Values(Scenario{"node_plain_v4", false, 17, "127.0.0.1", ""},
                      Scenario{"node_zstd_v6", false, 21, "::1", "zstd"},
                      Scenario{"node_snappy", false, 17, "127.0.0.1", "snappy"},
                      Scenario{"node_zlib_pool", false, 17, "127.0.0.1", "zlib", 6},
                      Scenario{"pymongo_legacy_zlib_v6", true, 3, "::1", "zlib"},
                      Scenario{"pymongo_legacy_plain", true, 3, "127.0.0.1", ""},
                      Scenario{"pymongo_modern_snappy", true, 9, "127.0.0.1", "snappy"}),
    [](const ::testing::TestParamInfo<Scenario>& p) { return p.param.name; });

}  // namespace
}  // namespace qs::proto::mongo
