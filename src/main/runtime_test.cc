// The built program's own life against a local API stand-in: instance lock, check-in and the
// start-up event, features, the stop-signal exit report and the orderly end.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_standin/standin.h"
#include "api_standin.h"
#include "main/spawn_agent_testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr char kToken[] = "tok-Runtime-7f3a9";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A capture "file" that never ends until the test says so: a FIFO holding the capture-file
// header, its write side kept open.
class EndlessCapture {
 public:
  explicit EndlessCapture(const fs::path& path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);  // the agent must not hold a writer itself
    // Classic capture-file header: little-endian magic, version 2.4, snaplen 65535, Ethernet.
    const unsigned char header[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(write(fd_, header, sizeof header), 24);
  }
  ~EndlessCapture() { End(); }
  void End() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string Path() const { return path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

class Agent {
 public:
  // out: the agent's standard output (-1: /dev/null).
  Agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& err,
        int out = -1)
      : err_(err) {
    started_ = std::chrono::steady_clock::now();
    pid_ = qs::testing::SpawnAgent(args, env, err, out);
  }
  ~Agent() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(5s);
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status; -1 while running after the time-out, 128+N after signal N.
  int Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
      int raw = 0;
      const pid_t r = waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        ended_ = std::chrono::steady_clock::now();
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  std::string Stderr() const { return Slurp(err_); }
  bool AwaitStderr(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Stderr().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::chrono::steady_clock::time_point Started() const { return started_; }
  std::chrono::steady_clock::time_point Ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path err_;
  std::chrono::steady_clock::time_point started_, ended_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new qs::tools::ApiStandin(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/qs_runtime_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    api_->SetRules("[]");
    api_->ClearRequests();
    auto l = qs::tools::aggregator_standin::Listener::Open();
    ASSERT_TRUE(l) << l.error();
    aggregator_.emplace(std::move(*l));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Args(const std::string& capture, uint64_t host = 1234, const std::string& uri = "") {
    return {"--dump-file", capture, "--binding", "127.0.0.1:27017", "--host-id", std::to_string(host),
            "--api-token", kToken, "--api-uri", uri.empty() ? api_->BaseURI() : uri, "--log-type", "stderr",
            "--lock-dir", (dir_ / "locks").string(), "--fetch-config=false",
            "--aggr-uri", "{RUNDIR}/agg.sock," + aggregator_->Address(), "--run-dir", dir_.string()};
  }
  std::map<std::string, std::string> Env() const { return {{"SSL_CERT_FILE", api_->CaFile()}}; }
  std::unique_ptr<Agent> Start(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                               const std::string& name) {
    return std::make_unique<Agent>(args, env, dir_ / (name + ".err"));
  }
  static bool IsEvent(const json& r, const std::string& type, uint64_t host = 1234) {
    return r["path"] == "/api/v2/events" && r["json"]["type"] == type && r["json"]["host"] == host;
  }
  bool AwaitEvent(const std::string& type, uint64_t host = 1234, std::chrono::milliseconds t = 10s) {
    return api_->WaitFor([&](const json& r) { return IsEvent(r, type, host); }, t);
  }

  static qs::tools::ApiStandin* api_;
  fs::path dir_;
  std::optional<qs::tools::aggregator_standin::Listener> aggregator_;
};
qs::tools::ApiStandin* RuntimeTest::api_ = nullptr;

TEST_F(RuntimeTest, ChecksInSendsTheStartupEventAndReportsAnInterrupt) {
  EndlessCapture cap(dir_ / "capture.fifo");
  auto agent = Start(Args(cap.Path()), Env(), "agent");
  ASSERT_TRUE(AwaitEvent("Agent Startup")) << agent->Stderr();

  auto reqs = api_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  // One check-in, then the start-up event, before anything else.
  const json& checkin = reqs[0];
  EXPECT_EQ(checkin["method"], "POST");
  EXPECT_EQ(checkin["path"], "/api/v2/hosts/1234/agents/qs-durid-odido/checkin");
  EXPECT_EQ(checkin["headers"]["Authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(checkin["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(checkin["json"]["version"], "1.9.178");
  EXPECT_GT(checkin["json"]["pid"].get<int>(), 0);
  EXPECT_EQ(reqs[1]["json"]["message"], "qs-durid-odido starting version 1.9.178");
  EXPECT_EQ(reqs[1]["json"]["group"], "system");

  // The check-in loop's first tick checks in again at once.
  ASSERT_TRUE(api_->WaitFor(
      [](const json&) {
        int n = 0;
        for (const auto& r : api_->Requests()) n += r["path"] == "/api/v2/hosts/1234/agents/qs-durid-odido/checkin";
        return n >= 2;
      },
      5s));

  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  ASSERT_TRUE(AwaitEvent("Agent Shutdown", 1234, 1s));
  EXPECT_THAT(agent->Stderr(), HasSubstr("] qs-durid-odido version 1.9.178 exiting on interrupt [event:sent] \n"));
  for (const auto& r : api_->Requests()) {
    if (IsEvent(r, "Agent Shutdown")) {
      EXPECT_EQ(r["json"]["message"], "qs-durid-odido 1.9.178 stopped: signal received (interrupt)");
    }
  }
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr(kToken)));
}

TEST_F(RuntimeTest, AStalledApiEndsTheExitReportWithATimeout) {
  EndlessCapture cap(dir_ / "capture.fifo");
  auto agent = Start(Args(cap.Path()), Env(), "agent");
  ASSERT_TRUE(AwaitEvent("Agent Startup")) << agent->Stderr();
  api_->SetRules(R"([{"path": "/events$", "delay": 30}])");
  const auto signalled = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(15s), 0) << agent->Stderr();
  const auto took = agent->Ended() - signalled;
  EXPECT_GE(took, 5400ms);
  EXPECT_LT(took, 7500ms);
  EXPECT_THAT(agent->Stderr(), HasSubstr("] qs-durid-odido version 1.9.178 exiting on terminated [event:timeout] \n"));
  EXPECT_TRUE(AwaitEvent("Agent Shutdown", 1234, 1s)) << "the event was sent, just never answered";
}

TEST_F(RuntimeTest, ASecondInstanceExits5UntilTheFirstIsKilled) {
  EndlessCapture cap1(dir_ / "one.fifo");
  EndlessCapture cap2(dir_ / "two.fifo");
  EndlessCapture cap3(dir_ / "three.fifo");
  auto first = Start(Args(cap1.Path()), Env(), "first");
  ASSERT_TRUE(AwaitEvent("Agent Startup")) << first->Stderr();

  auto second = Start(Args(cap2.Path()), Env(), "second");
  EXPECT_EQ(second->Wait(10s), 5);
  EXPECT_THAT(second->Stderr(), HasSubstr("another instance appears to be running\n"));
  EXPECT_THAT(second->Stderr(), Not(HasSubstr("cannot take the instance lock")));

  // Another host id is another lock.
  EndlessCapture cap4(dir_ / "four.fifo");
  auto other_host = Start(Args(cap4.Path(), 99), Env(), "other");
  ASSERT_TRUE(AwaitEvent("Agent Startup", 99)) << other_host->Stderr();

  // SIGKILL leaves no chance to clean up; the lock file stays, and still a new start succeeds.
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(5s), 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(dir_ / "locks" / "qs-durid-odido_1234"));
  api_->ClearRequests();
  auto third = Start(Args(cap3.Path()), Env(), "third");
  ASSERT_TRUE(AwaitEvent("Agent Startup")) << third->Stderr();
  third->Signal(SIGINT);
  other_host->Signal(SIGINT);
  EXPECT_EQ(third->Wait(10s), 0);
  EXPECT_EQ(other_host->Wait(10s), 0);
}

TEST_F(RuntimeTest, SupervisorChildrenTakeNoLock) {
  EndlessCapture cap1(dir_ / "one.fifo");
  EndlessCapture cap2(dir_ / "two.fifo");
  auto env = Env();
  env["__QS_SUPERVISOR"] = "1";
  auto first = Start(Args(cap1.Path()), env, "first");
  auto second = Start(Args(cap2.Path()), env, "second");
  ASSERT_TRUE(api_->WaitFor(
      [&](const json&) {
        int n = 0;
        for (const auto& r : api_->Requests()) n += IsEvent(r, "Agent Startup");
        return n >= 2;
      },
      10s));
  EXPECT_EQ(second->Wait(0ms), -1) << "both run";
  first->Signal(SIGINT);
  second->Signal(SIGINT);
  EXPECT_EQ(first->Wait(10s), 0);
  EXPECT_EQ(second->Wait(10s), 0);
}

TEST_F(RuntimeTest, LockFailuresOtherThanAHeldLockAreLoggedWithTheirCause) {
  fs::create_directories(dir_ / "locks" / "qs-durid-odido_1234");  // a directory where the file goes
  EndlessCapture cap(dir_ / "capture.fifo");
  auto agent = Start(Args(cap.Path()), Env(), "agent");
  EXPECT_EQ(agent->Wait(10s), 5);
  const std::string err = agent->Stderr();
  EXPECT_THAT(err, HasSubstr("[ERROR] pid["));
  EXPECT_THAT(err, HasSubstr("cannot take the instance lock: open " + (dir_ / "locks" / "qs-durid-odido_1234").string() +
                             ": is a directory\n"));
  EXPECT_THAT(err, HasSubstr("another instance appears to be running\n"));
}

TEST_F(RuntimeTest, DryRunWritesNothing) {
  EndlessCapture cap(dir_ / "capture.fifo");
  auto args = Args(cap.Path());
  args.push_back("--dry-run");
  auto agent = Start(args, Env(), "agent");
  ASSERT_TRUE(agent->AwaitStderr("creating qs-durid-odido sniffer agent for file", 10s)) << agent->Stderr();
  std::this_thread::sleep_for(2s);
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_THAT(agent->Stderr(), HasSubstr("exiting on interrupt [event:sent] \n"));
  EXPECT_TRUE(api_->Requests().empty()) << api_->Requests().size();
}

TEST_F(RuntimeTest, PlainHttpApiWarnsThatTheTokenTravelsUnprotected) {
  qs::tools::ApiStandin plain({.plain = true});
  EndlessCapture cap(dir_ / "capture.fifo");
  auto agent = Start(Args(cap.Path(), 1234, plain.BaseURI()), {}, "agent");
  ASSERT_TRUE(plain.WaitFor([](const json& r) { return r["path"] == "/api/v2/events"; }, 10s)) << agent->Stderr();
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0);
  const std::string err = agent->Stderr();
  EXPECT_THAT(err, HasSubstr("[WARN] pid["));
  EXPECT_THAT(err, HasSubstr("is not https: the API token travels unprotected"));
  EXPECT_THAT(err, Not(HasSubstr(kToken)));

  EndlessCapture cap2(dir_ / "capture2.fifo");
  auto args = Args(cap2.Path());
  args.push_back("--skip-certs");
  auto skipping = Start(args, {}, "skipping");  // no SSL_CERT_FILE: only skip-certs gets it through
  ASSERT_TRUE(AwaitEvent("Agent Startup")) << skipping->Stderr();
  skipping->Signal(SIGINT);
  EXPECT_EQ(skipping->Wait(10s), 0);
  EXPECT_THAT(skipping->Stderr(), HasSubstr("skip-certs is on: the API token travels to a server whose certificate is not checked"));
}

TEST_F(RuntimeTest, FeaturesArePublishedNoEarlierThan15sAfterStart) {
  EndlessCapture cap(dir_ / "capture.fifo");
  auto agent = Start(Args(cap.Path()), Env(), "agent");
  const auto is_features = [](const json& r) { return r["path"] == "/api/v2/hosts/1234/agents/qs-durid-odido/features"; };
  ASSERT_TRUE(api_->WaitFor(is_features, 25s)) << agent->Stderr();
  // 15 s counted in the whole seconds of the ticks: the first publication comes on the tick
  // 15 s after the second the loop started in.
  const auto seen = std::chrono::steady_clock::now();
  EXPECT_GE(seen - agent->Started(), 14s);
  EXPECT_LT(seen - agent->Started(), 18s);
  for (const auto& r : api_->Requests()) {
    if (!is_features(r)) continue;
    const json& list = r["json"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Query Metrics");
    EXPECT_EQ(list[0]["description"], "On-host query metrics");
    EXPECT_EQ(list[0]["state"], "Initializing");
    EXPECT_EQ(list[0]["severity"], "info");
    EXPECT_EQ(list[1]["name"], "Query Samples");
    EXPECT_EQ(list[1]["state"], "Ok");
  }
  EXPECT_THAT(agent->Stderr(), HasSubstr("features.SendLoop: []apiclient.AgentFeature{"));
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST_F(RuntimeTest, TheEndOfTheCaptureEndsTheAgentInOrder) {
  EndlessCapture cap(dir_ / "capture.fifo");
  auto agent = Start(Args(cap.Path()), Env(), "agent");
  ASSERT_TRUE(AwaitEvent("Agent Startup")) << agent->Stderr();
  // The filter is applied once the capture is open; ending the capture before that would leave
  // the agent waiting for a writer of the FIFO.
  ASSERT_TRUE(agent->AwaitStderr("Applying filter", 10s)) << agent->Stderr();
  cap.End();
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  const std::string err = agent->Stderr();
  EXPECT_THAT(err, HasSubstr("] qs-durid-odido version 1.9.178 exiting main\n"));
  // The start-up line names the aggregator addresses after the run directory was filled in; the
  // socket path is passed over and the datagram address probed, used and closed in order.
  EXPECT_THAT(err, HasSubstr("] qs-durid-odido version 1.9.178 (sync/1) on host 1234 starting, binding to "
                             "127.0.0.1:27017 (IPv6 auto->disabled) maxConn=4000 maxDigestSlots=20000, sending to [" +
                             (dir_ / "agg.sock").string() + " " + aggregator_->Address() + "] and " + api_->BaseURI() +
                             "\n"));
  EXPECT_THAT(err, HasSubstr("] Using aggregator URI " + aggregator_->Address() + "\n"));
  // The connection and login samplers report every second, even with no traffic: the sender
  // delivered their points before it ended.
  EXPECT_THAT(err, ::testing::ContainsRegex("] sendGobsToAggregatorPacket\\(" + aggregator_->Address() +
                                            "\\) \\(exiting\\): cntMetrics=[1-9]"));
  EXPECT_LT(err.find("sendGobsToAggregatorPacket("), err.find("exiting main\n"));
  EXPECT_THAT(err, Not(HasSubstr("exiting on")));
  EXPECT_THAT(err, Not(HasSubstr("didn't exit")));
}

}  // namespace

namespace {

// The real capture's records repeated: a replay long enough to be interrupted part-way.
fs::path RepeatedCapture(const fs::path& dir, int copies) {
  const std::string bytes = Slurp(std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap");
  const fs::path p = dir / "repeated.pcap";
  std::ofstream out(p, std::ios::binary);
  out << bytes.substr(0, 24);
  for (int i = 0; i < copies; ++i) out << std::string_view(bytes).substr(24);
  return p;
}

// The capture's server (every connection, with IPv6).
std::vector<std::string> WithCaptureBinding(std::vector<std::string> args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--binding") args[i + 1] = "[::]:28051";
  }
  return args;
}

}  // namespace

// Events to standard output, and a reader that stopped reading: the writer blocks for ever in
// its write, yet a stop signal still ends the agent at once, after a bounded attempt to write
// what is kept, and the exit report says which output was left behind.
TEST_F(RuntimeTest, AStalledEventsOutputDoesNotHoldTheExit) {
  const fs::path capture = RepeatedCapture(dir_, 20);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<std::string> args = WithCaptureBinding(Args(capture.string()));
  args.insert(args.end(), {"--events-file", "-"});
  auto agent = std::make_unique<Agent>(args, Env(), dir_ / "agent.err", pipe_fds[1]);
  close(pipe_fds[1]);
  ASSERT_TRUE(AwaitEvent("Agent Startup")) << agent->Stderr();
  // The pipe (one page) fills up and nobody reads it. How full it gets depends on how the
  // writer's chunks fall (a chunk of at most a page goes in whole or not at all), so wait until
  // it holds something and has stopped growing.
  int queued = 0;
  int before = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    ASSERT_EQ(ioctl(pipe_fds[0], FIONREAD, &queued), 0);
    if (queued > 0 && queued == before) break;
    before = queued;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_GT(queued, 0) << agent->Stderr();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(agent->Wait(0ms), -1) << "the agent must still be waiting on its output";

  const auto signalled = std::chrono::steady_clock::now();
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(15s), 0) << agent->Stderr();
  EXPECT_LT(agent->Ended() - signalled, 4s);
  const std::string err = agent->Stderr();
  EXPECT_THAT(err, HasSubstr("] not written on the way out (output blocked): [eventsFile]\n"));
  EXPECT_THAT(err, HasSubstr("] qs-durid-odido version 1.9.178 exiting on interrupt [event:sent] \n"));
  close(pipe_fds[0]);
}

// A stop signal at any moment of a replay: the events file holds whole lines only, every one a
// JSON object, and what was handed to the writer before the exit line is in the file.
TEST_F(RuntimeTest, ASignalDuringAReplayLeavesOnlyWholeLines) {
  const fs::path capture = RepeatedCapture(dir_, 60);
  std::size_t most = 0;
  for (const auto delay : {0ms, 30ms, 100ms, 250ms, 500ms, 900ms}) {
    SCOPED_TRACE(delay.count());
    const fs::path events = dir_ / "events.jsonl";
    std::vector<std::string> args = WithCaptureBinding(Args(capture.string()));
    args.insert(args.end(), {"--events-file", events.string()});
    auto agent = Start(args, Env(), "replay");
    ASSERT_TRUE(agent->AwaitStderr("Applying filter", 10s)) << agent->Stderr();
    std::this_thread::sleep_for(delay);
    agent->Signal(SIGTERM);
    const int status = agent->Wait(15s);
    EXPECT_EQ(status, 0) << agent->Stderr();
    const std::string text = Slurp(events);
    EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text.substr(text.size() - std::min<std::size_t>(text.size(), 300));
    std::istringstream in(text);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      const json j = json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "line " << lines + 1 << ": " << line;
      ASSERT_TRUE(j.contains("duration_ns")) << line;
    }
    most = std::max(most, lines);
    fs::remove(events);
  }
  EXPECT_GT(most, 253u) << "no signal came while events were being written";
}

// SIGHUP is the log rotators' request to reopen the log, not a stop signal: the agent goes on,
// says so, and still ends on the next stop signal with its report.
TEST_F(RuntimeTest, AHangupDoesNotEndTheAgent) {
  EndlessCapture cap(dir_ / "capture.fifo");
  auto agent = Start(Args(cap.Path()), Env(), "agent");
  ASSERT_TRUE(AwaitEvent("Agent Startup")) << agent->Stderr();
  agent->Signal(SIGHUP);
  ASSERT_TRUE(agent->AwaitStderr("] hangup: log file reopened\n", 5s)) << agent->Stderr();
  EXPECT_EQ(agent->Wait(300ms), -1);
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("exiting on interrupt [event:sent] \n"));
}

static std::string Base64Decode(const std::string& in) {
  std::string out;
  int buf = 0, bits = 0;
  for (char c : in) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = c == '\0' ? nullptr : std::strchr(digits, c);
    if (at == nullptr) continue;
    buf = (buf << 6) | static_cast<int>(at - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

// "profiling" cpu/1s: a CPU profile of the agent uploaded every second, which the profiler's own
// reader takes for one of the agent's binary. Beside it the API-traffic task reports the API
// client's counters to the aggregator, the first time as increases since 0.
TEST_F(RuntimeTest, CpuProfilesAreUploadedAndApiTrafficIsReported) {
  EndlessCapture cap(dir_ / "capture.fifo");
  auto args = Args(cap.Path());
  args.insert(args.end(), {"--profiling", "cpu/1s"});
  auto agent = Start(args, Env(), "agent");
  const auto is_profile = [](const json& r) {
    return r["method"] == "POST" && r["path"] == "/api/v2/hosts/1234/agents/qs-durid-odido/profiles/cpu";
  };
  ASSERT_TRUE(api_->WaitFor(is_profile, 15s)) << agent->Stderr();

  bool req_count = false, increase = false;
  for (int i = 0; i < 40 && !(req_count && increase); ++i) {
    auto records = aggregator_->ReceiveRecords(1, 2s);
    ASSERT_TRUE(records) << records.error();
    for (const auto& r : *records) {
      if (r.name == "agents.qs_durid_odido.api.total.req_count" && r.type == 'd') req_count = true;
      // The check-in and the start-up event came before the task's first tick.
      if (r.name == "agents.all.api.total.req_count" && r.type == 'c' && r.value >= 2) increase = true;
    }
  }
  EXPECT_TRUE(req_count);
  EXPECT_TRUE(increase);

  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
  const std::string err = agent->Stderr();
  EXPECT_THAT(err, HasSubstr("will send cpu profile every 1s"));
  EXPECT_THAT(err, HasSubstr("sent cpu profile"));

  std::string body;
  for (const json& r : api_->Requests()) {
    if (is_profile(r) && r["json"].is_string()) body = r["json"].get<std::string>();
  }
  const std::string bytes = Base64Decode(body);
  ASSERT_GT(bytes.size(), 0u);
  const fs::path file = dir_ / "cpu.prof";
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const fs::path text = dir_ / "cpu.txt";
  const std::string cmd = "google-pprof --text " + std::string(QS_AGENT_BINARY) + " " + file.string() + " >" +
                          text.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << Slurp(text);
  // The agent idles on an empty capture, so the last period may well hold no sample at all: the
  // reader then prints no totals, and what shows the bytes are a CPU profile is their header
  // (words 0, 3, 0, the sampling period in microseconds, 0).
  if (Slurp(text).find("Total:") == std::string::npos) {
    ASSERT_GE(bytes.size(), 5 * sizeof(std::uint64_t));
    std::uint64_t words[5];
    std::memcpy(words, bytes.data(), sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_GT(words[3], 0u);
    EXPECT_EQ(words[4], 0u);
  }
}
