#include "signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "api_standin.h"
#include "core/signals/signals.h"
#include "core/task.h"

namespace qs::signals {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class AgentSignalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new tools::ApiStandin(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    setenv("SSL_CERT_FILE", api_->CaFile().c_str(), 1);
    apiclient::SetBaseURI(api_->BaseURI());
    api_->SetRules("[]");
    api_->ClearRequests();
    client_ = apiclient::NewClient("secret-token-value");
  }
  bool ShutdownEventReceived(const std::string& message) {
    return api_->WaitFor(
        [&](const json& r) {
          return r["path"] == "/api/v2/events" && r["json"]["type"] == "Agent Shutdown" &&
                 r["json"]["message"] == message && r["json"]["host"] == 1234;
        },
        2s);
  }
  static tools::ApiStandin* api_;
  std::shared_ptr<apiclient::Client> client_;
};
tools::ApiStandin* AgentSignalsTest::api_ = nullptr;

// In the death-test child: registers the agent's handler, waits for it, and sends sig.
void RunHandlerAndSend(const std::shared_ptr<apiclient::Client>& client, int sig, Cleanup cleanup = {}) {
  core::Go("signals", [client, cleanup] {
    HandleStandardSignals(client, 1234, "qs-durid-odido", "1.9.178", cleanup);
  });
  for (int i = 0; i < 500 && !core::signals::internal::Registered(); ++i) std::this_thread::sleep_for(10ms);
  kill(getpid(), sig);
  for (;;) pause();
}

TEST_F(AgentSignalsTest, InterruptSendsTheShutdownEventAndReportsIt) {
  EXPECT_EXIT(RunHandlerAndSend(client_, SIGINT), ::testing::ExitedWithCode(0),
              "\\[INFO\\] pid\\[[0-9]+\\] sending shutdown event\n"
              ".*\\[INFO\\] pid\\[[0-9]+\\] qs-durid-odido version 1\\.9\\.178 exiting on interrupt \\[event:sent\\] \n$");
  EXPECT_TRUE(ShutdownEventReceived("qs-durid-odido 1.9.178 stopped: signal received (interrupt)"));
}

TEST_F(AgentSignalsTest, TerminateToo) {
  EXPECT_EXIT(RunHandlerAndSend(client_, SIGTERM), ::testing::ExitedWithCode(0),
              "qs-durid-odido version 1\\.9\\.178 exiting on terminated \\[event:sent\\] \n$");
  EXPECT_TRUE(ShutdownEventReceived("qs-durid-odido 1.9.178 stopped: signal received (terminated)"));
}

TEST_F(AgentSignalsTest, AStalledApiGivesUpAfter5500ms) {
  api_->SetRules(R"([{"delay": 30}])");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(RunHandlerAndSend(client_, SIGINT), ::testing::ExitedWithCode(0),
              "exiting on interrupt \\[event:timeout\\] \n$");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5400ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(ShutdownEventReceived("qs-durid-odido 1.9.178 stopped: signal received (interrupt)"));
}

TEST_F(AgentSignalsTest, CleanupOutcomes) {
  struct Case {
    Cleanup cleanup;
    std::string token;
  };
  const Case cases[] = {
      {[](int, ExtraInfo&) { return true; }, "\\[extra:clean\\]"},
      {[](int, ExtraInfo&) { return false; }, "\\[extra:dirty\\]"},
      {[](int, ExtraInfo&) -> bool { throw std::runtime_error("cleanup broke"); }, "\\[extra:panic\\]"},
      {[](int, ExtraInfo& extra) {
         extra.Set("flushing 3 files");
         std::this_thread::sleep_for(60s);
         return true;
       },
       "\\[extra:timeout:flushing 3 files\\]"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ExitOnSignal(SIGINT, client_, 1234, "qs-durid-odido", "1.9.178", c.cleanup, 1500ms);
        },
        ::testing::ExitedWithCode(0), "exiting on interrupt \\[event:sent\\] " + c.token + "\n$");
  }
  EXPECT_EXIT(
      ExitOnSignal(SIGINT, client_, 1234, "qs-durid-odido", "1.9.178",
                   [](int, ExtraInfo&) -> bool { throw std::runtime_error("cleanup broke"); }, 1500ms),
      ::testing::ExitedWithCode(0), "EXIT CLEANUP PANIC: cleanup broke\\\\n");
}

TEST_F(AgentSignalsTest, TheTokenNeverAppears) {
  api_->SetRules(R"([{"status": 500}])");
  EXPECT_EXIT(RunHandlerAndSend(client_, SIGINT), ::testing::ExitedWithCode(0),
              "could not send shutdown event: HTTP Status Code: 500 Internal Server Error.*\\[event:sent\\] \n$");
  EXPECT_EXIT(RunHandlerAndSend(client_, SIGINT), ::testing::ExitedWithCode(0),
              ::testing::AllOf(::testing::HasSubstr("exiting on interrupt"),
                               ::testing::Not(::testing::HasSubstr("secret-token-value"))));
}

}  // namespace
}  // namespace qs::signals
