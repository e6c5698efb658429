#include "core/signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/panic.h"
#include "core/signal.h"
#include "core/task.h"

namespace qs::core::signals {
namespace {

using namespace std::chrono_literals;

void AwaitRegistration() {
  for (int i = 0; i < 500 && !internal::Registered(); ++i) std::this_thread::sleep_for(10ms);
}

// In a child process: registers a handler that reports the signal's text and exits.
void ExitOnSignal(int sig_to_send) {
  Go("signals", [] {
    HandleStandardSignals([](int s) {
      std::fprintf(stderr, "got %s\n", SignalText(s).c_str());
      std::fflush(stderr);
      _exit(s == SIGINT ? 10 : 11);
    });
  });
  AwaitRegistration();
  kill(getpid(), sig_to_send);
  for (;;) pause();
}

TEST(SignalsDeathTest, StopSignalsReachTheHandlerOnItsTask) {
  EXPECT_EXIT(ExitOnSignal(SIGINT), ::testing::ExitedWithCode(10), "got interrupt");
  EXPECT_EXIT(ExitOnSignal(SIGTERM), ::testing::ExitedWithCode(11), "got terminated");
}

TEST(SignalsDeathTest, SecondRegistrationIsAProgrammingError) {
  EXPECT_EXIT(
      {
        Go("signals", [] { HandleStandardSignals([](int) {}); });
        AwaitRegistration();
        try {
          HandleStandardSignals([](int) {});
        } catch (const Panic& p) {
          std::fprintf(stderr, "%s\n", p.what());
          _exit(3);
        }
        _exit(4);
      },
      ::testing::ExitedWithCode(3), "HandleStandardSignals called twice");
}

TEST(SignalsDeathTest, OneSignalIsHandledAtATimeAndOneWaits) {
  EXPECT_EXIT(
      {
        if (SelfInterrupt()) _exit(20);  // nobody registered yet
        Signal first_taken;
        std::atomic<int> handled{0};
        Go("signals", [&] {
          HandleStandardSignals([&](int) {
            ++handled;
            first_taken.Close();
            for (;;) pause();  // the agent's handler never returns
          });
        });
        AwaitRegistration();
        if (!SelfInterrupt()) _exit(21);
        if (!first_taken.WaitFor(5s)) _exit(22);
        // The queue holds one more; a third finds it full. A real signal meanwhile is dropped.
        if (!SelfInterrupt()) _exit(23);
        if (SelfInterrupt()) _exit(24);
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(200ms);
        _exit(handled.load() == 1 ? 0 : 25);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Signals, Text) {
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGHUP), "signal 1");
}

}  // namespace
}  // namespace qs::core::signals
