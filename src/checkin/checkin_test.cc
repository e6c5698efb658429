#include "checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "api_standin.h"
#include "core/panic.h"
#include "core/task.h"
#include "log/log.h"
#include "steadyrun/steadyrun.h"

namespace qs::checkin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

constexpr uint32_t kStart = 1700000010;  // 2023-11-14 22:13:30 UTC

std::string StatusOf(const std::string& task) {
  for (const auto& t : internal::Snapshot().Tasks) {
    if (t.Name == task) return t.Status;
  }
  return "";
}

class CheckinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::Reset();
    internal::SetClock(&clock_);
  }
  void TearDown() override { internal::SetClock(nullptr); }
  core::wallclock::FakeClock clock_{core::WallTime(std::chrono::seconds(kStart))};
};

TEST_F(CheckinTest, ExitedIsRefinedFromThePreviousStatus) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "ExitedOK"},          {"Started", "ExitedOK"},     {"OK", "ExitedOK"},
      {"ExitedOK", "ExitedOK"},  {"Warn", "ExitedWarn"},      {"ExitedWarn", "ExitedWarn"},
      {"Error", "Exited"},       {"Timeout", "Exited"},
  };
  for (const auto& [prev, want] : cases) {
    const std::string task = "t-" + prev;
    if (!prev.empty()) Update(task, prev, "");
    EXPECT_EQ(Update(task, "Exited", ""), want) << prev;
    EXPECT_EQ(StatusOf(task), want);
  }
  EXPECT_EQ(Update("t-Error", "Exited", ""), "Exited");  // after "Exited" itself
  EXPECT_EQ(Update("x", "Warn", "disk full"), "Warn");
  auto snap = internal::Snapshot();
  auto it = std::find_if(snap.Tasks.begin(), snap.Tasks.end(), [](const auto& t) { return t.Name == "x"; });
  ASSERT_NE(it, snap.Tasks.end());
  EXPECT_EQ(it->Event, "disk full");
  EXPECT_EQ(it->Ts, kStart);
}

TEST_F(CheckinTest, StateReportsCallbackAndExit) {
  auto s = StartWithTimeout("SampleStats", 0s);
  EXPECT_EQ(StatusOf("SampleStats"), "Started");
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  s->Ok();
  s->Warn("slow");
  s->Error("broken");
  s->CondOk(false);
  s->CondOk(true);
  EXPECT_EQ(s->Get(), "OK");
  s->Exit();
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Warn", "Error", "OK", "ExitedOK"}));
  EXPECT_EQ(StatusOf("SampleStats"), "ExitedOK");
  try {
    s->Ok();
    FAIL() << "a report on an exited state must fail the task";
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.Message(), "checkin OK for exited SampleStats");
  }
}

TEST_F(CheckinTest, ExitWhileAFailureUnwindsReportsTheErrorFirst) {
  auto s = StartWithTimeout("SampleMetrics", 0s);
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  try {
    ScopedExit guard(s);
    s->Ok();
    throw core::Panic("boom");
  } catch (const core::Panic&) {
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited"}));
}

// A restarted task starts over with a fresh state: the whole body, state included, is the unit
// GoRobust restarts, so a restart never reports on the state its failed run left exited.
TEST_F(CheckinTest, ARestartedTaskGetsAFreshState) {
  std::atomic<int> runs{0};
  core::Task t = steadyrun::GoRobust("SampleMetrics", [&] {
    auto state = StartWithTimeout("SampleMetrics", 0s);
    ScopedExit exit(state);
    state->Ok();
    if (++runs < 3) throw core::Panic("fails on its first runs");
    state->Ok();
  });
  ASSERT_TRUE(t.Done().WaitFor(10s));
  t.Join();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(StatusOf("SampleMetrics"), "ExitedOK");
}

TEST_F(CheckinTest, TimeoutWatcher) {
  log::ScopedCapture cap;
  auto s = StartWithTimeout("GetApiTraffic", 150ms);
  std::vector<std::string> seen;
  std::mutex mu;
  s->Subscribe([&](const std::string& st) {
    std::lock_guard lk(mu);
    seen.push_back(st);
  });
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(StatusOf("GetApiTraffic"), "Timeout");
  s->Ok();
  EXPECT_EQ(StatusOf("GetApiTraffic"), "OK");
  s->Exit();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(StatusOf("GetApiTraffic"), "ExitedOK");
  {
    std::lock_guard lk(mu);
    // One "Timeout" for the run of late passes, however many passes it lasted.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Timeout"), 1);
  }
  int warnings = 0;
  for (const auto& l : cap.Lines()) warnings += l.find("[WARN]") != std::string::npos && l.ends_with("checkin timeout for GetApiTraffic");
  EXPECT_EQ(warnings, 1);
}

TEST(CheckinSchedule, SpreadOffsetAndNextCheckin) {
  EXPECT_EQ(SpreadOffset("tok", 1), 493994378u);  // MD5("tok:1") bytes 4..7
  // 22:13:30 → the next whole minute, 22:14:00, plus this agent's second for that minute (18).
  EXPECT_EQ(NextCheckin(core::ts::Ts(1700000010), 493994378u).Seconds(), 1700000058u);
  // Exactly on a whole minute: that same minute.
  EXPECT_EQ(NextCheckin(core::ts::Ts(1700000040), 493994378u).Seconds(), 1700000058u);
  EXPECT_EQ(NextCheckin(core::ts::Ts(1700000041), 493994378u).Seconds(), 1700000159u);
  // Always within the minute after the boundary.
  for (uint32_t t = 1700000000; t < 1700003600; t += 7) {
    const uint32_t next = NextCheckin(core::ts::Ts(t), 12345).Seconds();
    const uint32_t minute = (t + 59) / 60 * 60;
    EXPECT_GE(next, minute);
    EXPECT_LT(next, minute + 60);
  }
}

class CheckinApiTest : public CheckinTest {
 protected:
  static void SetUpTestSuite() { api_ = new tools::ApiStandin(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    CheckinTest::SetUp();
    setenv("SSL_CERT_FILE", api_->CaFile().c_str(), 1);
    apiclient::SetBaseURI(api_->BaseURI());
    api_->SetRules("[]");
    api_->ClearRequests();
    client_ = apiclient::NewClient("tok");
    checkin::Setup("qs-durid-odido", "1.9.178", "", client_);
  }
  static tools::ApiStandin* api_;
  std::shared_ptr<apiclient::Client> client_;
};
tools::ApiStandin* CheckinApiTest::api_ = nullptr;

TEST_F(CheckinApiTest, SendPostsTheStatusAndLogsTheOutcome) {
  Update("SendLoop", "Started", "");
  log::ScopedCapture cap;
  clock_.Advance(5s);
  Send(77);
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/v2/hosts/77/agents/qs-durid-odido/checkin");
  const json& body = reqs[0]["json"];
  EXPECT_EQ(body["pid"], getpid());
  EXPECT_EQ(body["version"], "1.9.178");
  EXPECT_EQ(body["started"], kStart);
  EXPECT_EQ(body["ts"], kStart + 5);
  EXPECT_EQ(body["sha"], "");
  EXPECT_EQ(body["tasks"], json::parse(R"([{"name":"SendLoop","status":"Started","event":"","ts":1700000010}])"));
  EXPECT_THAT(cap.Text(), HasSubstr("checkin OK\n"));

  cap.Clear();
  api_->SetRules(R"([{"status": 500, "times": 1}, {"status": 204, "times": 1}])");
  Send(77);
  Send(77);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] pid["));
  EXPECT_THAT(lines[0], HasSubstr("checkin failed: HTTP Status Code: 500 Internal Server Error [sending "));
  EXPECT_THAT(lines[1], HasSubstr("checkin failed with http status 204 204 No Content"));
  EXPECT_THAT(cap.Text(), ::testing::Not(HasSubstr("tok")));
}

TEST_F(CheckinApiTest, ShaIsTheTextAfterTheLastSpace) {
  checkin::Setup("qs-durid-odido", "1.9.178", "build 2024 abc123", client_);
  EXPECT_EQ(internal::Snapshot().Sha, "abc123");
  checkin::Setup("qs-durid-odido", "1.9.178", " abc123", client_);
  EXPECT_EQ(internal::Snapshot().Sha, "");
}

TEST_F(CheckinApiTest, SendLoopChecksInAtOnceThenOnceAMinuteAtTheAgentsSecond) {
  core::Queue<core::WallTime> ticks(1);
  core::Task loop = core::Go("SendLoop", [&] { SendLoop("tok", 1, ticks); });
  auto tick = [&](uint32_t ts) {
    clock_.Set(core::WallTime(std::chrono::seconds(ts)));
    ASSERT_TRUE(ticks.Put(core::WallTime(std::chrono::seconds(ts))));
  };
  auto checkins = [&] { return api_->Requests().size(); };
  // A check-in is complete once the loop has logged when the next one is due; only then may the
  // test move the clock on.
  log::SetLevel(log::kDebug);
  log::ScopedCapture cap;
  auto done_lines = [&] {
    size_t n = 0;
    for (const auto& l : cap.Lines()) n += l.find("\\tCheckin done! Go again at") != std::string::npos;
    return n;
  };
  auto await_checkins = [&](size_t n) {
    for (int i = 0; i < 500 && done_lines() < n; ++i) std::this_thread::sleep_for(10ms);
    return checkins();
  };
  auto settle = [&] {
    // The loop has taken the tick when the queue is empty again; give the request time.
    for (int i = 0; i < 200 && ticks.Len() > 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(150ms);
  };

  tick(kStart);  // first tick: at once; the next is due at 22:14:18 (1700000058)
  EXPECT_EQ(await_checkins(1), 1u);
  for (uint32_t t = kStart + 1; t < 1700000058; t += 9) tick(t);
  tick(1700000057);
  settle();
  EXPECT_EQ(checkins(), 1u);
  tick(1700000058);
  EXPECT_EQ(await_checkins(2), 2u);
  tick(1700000059);  // next: 22:15:00 + 59 s = 1700000159
  tick(1700000158);
  settle();
  EXPECT_EQ(checkins(), 2u);
  tick(1700000159);
  EXPECT_EQ(await_checkins(3), 3u);
  ticks.Close();
  ASSERT_TRUE(loop.Done().WaitFor(5s));
  loop.Join();
  log::SetLevel(log::kInfo);
  EXPECT_THAT(cap.Text(), HasSubstr("\\tCheckin done! Go again at 2023-11-14 22:16:10 +0000 UTC"));
}

TEST_F(CheckinApiTest, StartupAndShutdownEvents) {
  log::ScopedCapture cap;
  SendStartupEvent(*client_, 5, "qs-durid-odido", "1.9.178");
  SendShutdownEvent(*client_, 5, "qs-durid-odido 1.9.178 stopped: signal received (interrupt)");
  auto reqs = api_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json& up = reqs[0]["json"];
  EXPECT_EQ(reqs[0]["path"], "/api/v2/events");
  EXPECT_EQ(up["type"], "Agent Startup");
  EXPECT_EQ(up["message"], "qs-durid-odido starting version 1.9.178");
  EXPECT_EQ(up["level"], "info");
  EXPECT_EQ(up["group"], "system");
  EXPECT_EQ(up["host"], 5);
  EXPECT_EQ(up["start"], kStart);
  EXPECT_EQ(up["uuid"].get<std::string>().size(), 32u);
  const json& down = reqs[1]["json"];
  EXPECT_EQ(down["type"], "Agent Shutdown");
  EXPECT_EQ(down["message"], "qs-durid-odido 1.9.178 stopped: signal received (interrupt)");
  EXPECT_NE(down["uuid"], up["uuid"]);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("sent agent startup event to API"));
  EXPECT_THAT(lines[1], HasSubstr("sending shutdown event"));

  cap.Clear();
  api_->SetRules(R"([{"status": 503}])");
  SendStartupEvent(*client_, 5, "qs-durid-odido", "1.9.178");
  SendShutdownEvent(*client_, 5, "m");
  lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] pid["));
  EXPECT_THAT(lines[0], HasSubstr("could not send agent startup event to API"));
  EXPECT_THAT(lines[2], HasSubstr("could not send shutdown event: HTTP Status Code: 503 Service Unavailable"));
}

}  // namespace
}  // namespace qs::checkin
