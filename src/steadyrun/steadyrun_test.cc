#include "steadyrun/steadyrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/task.h"

namespace qs::steadyrun {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// A clock that moves by `step` at every failure, so a test sets the failure rate exactly.
struct SteppedClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(seconds(1700000000));
  core::Duration step;
  RunOptions Options(double rate, core::Duration timeout) {
    RunOptions o;
    o.RateLimit = rate;
    o.Timeout = timeout;
    o.Now = [this] { return now; };
    o.Log = [](const std::string&) {};
    return o;
  }
  std::function<void()> FailingTask(int* runs, int fail_times) {
    return [this, runs, fail_times] {
      ++*runs;
      now += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
      if (fail_times < 0 || *runs <= fail_times) throw std::runtime_error("boom");
    };
  }
};

TEST(Steadyrun, OneFailureAMinuteRestartsForEver) {
  SteppedClock clock{.step = seconds(60)};
  int runs = 0;
  EXPECT_EQ(steadyrun::Run(clock.FailingTask(&runs, 2000), clock.Options(1, seconds(5))), 2000);
  EXPECT_EQ(runs, 2001);
}

TEST(Steadyrun, ARateBackUnderTheLimitRestartsTheExcessClock) {
  // 1.2 failures a second: the average has a value at failure 11 and it is above 1.
  SteppedClock clock{.step = milliseconds(833)};
  Policy p(clock.Options(1, seconds(5)));
  for (int i = 0; i < 11; ++i) {
    clock.now += milliseconds(833);
    ASSERT_FALSE(p.OnFailure()) << i;
  }
  EXPECT_GT(p.Rate(), 1);
  // A failure 2.4 s later brings it under 1 ...
  clock.now += milliseconds(2400);
  ASSERT_FALSE(p.OnFailure());
  EXPECT_LT(p.Rate(), 1);
  // ... so a new burst, 4.8 s long and well past the first excess + 5 s, starts a new allowance.
  for (int i = 0; i < 12; ++i) {
    clock.now += milliseconds(400);
    ASSERT_FALSE(p.OnFailure()) << i;
  }
  EXPECT_GT(p.Rate(), 1);
  // The excess began with the burst's first failure; 5 s after it the task gives up.
  clock.now += milliseconds(800);
  EXPECT_TRUE(p.OnFailure());
}

// Giving up on a lasting excess.
TEST(Steadyrun, ALastingExcessGivesUpAfterTheTimeout) {
  SteppedClock clock{.step = milliseconds(250)};
  Policy p(clock.Options(1, seconds(5)));
  int failures = 0;
  std::optional<std::string> give_up;
  while (!give_up && failures < 1000) {
    clock.now += milliseconds(250);
    ++failures;
    give_up = p.OnFailure();
  }
  // The average has a value at failure 11 (t=2.75 s); 5 s later, at t=7.75 s, failure 31.
  EXPECT_EQ(failures, 31);
  ASSERT_TRUE(give_up);
  EXPECT_THAT(*give_up, ::testing::StartsWith("giving up after 31 errors at 4.00/sec since "));
}

TEST(Steadyrun, TheAverageNeedsElevenFailuresUnlessTheTimeoutIs30s) {
  SteppedClock clock{.step = milliseconds(1)};
  Policy variable(clock.Options(1, seconds(5)));
  Policy simple(clock.Options(1, seconds(30)));
  for (int i = 1; i <= 11; ++i) {
    clock.now += milliseconds(1);
    variable.OnFailure();
    simple.OnFailure();
    EXPECT_EQ(variable.Rate() > 0, i == 11) << i;
    EXPECT_GT(simple.Rate(), 0) << i;
  }
}

TEST(SteadyrunDeathTest, ContinuousFailuresGiveUpWithStatus2) {
  // 1000 failures a second: the variable average has a value from the 11th failure (t=11ms),
  // which starts the excess; 5 s later, at failure 5011, the task gives up.
  SteppedClock clock{.step = milliseconds(1)};
  EXPECT_EXIT(
      {
        int runs = 0;
        steadyrun::Run(clock.FailingTask(&runs, -1), clock.Options(1, seconds(5)));
      },
      ::testing::ExitedWithCode(2), "panic: giving up after 5011 errors at 1000.00/sec since 2023-11-1[45] ");
}

TEST(SteadyrunDeathTest, Timeout30sGivesUpFromTheFirstFailureOn) {
  // The simple average has a value at once: the excess starts with failure 1 (t=10ms) and the
  // task gives up 30 s later, at failure 3001.
  SteppedClock clock{.step = milliseconds(10)};
  EXPECT_EXIT(
      {
        int runs = 0;
        steadyrun::Run(clock.FailingTask(&runs, -1), clock.Options(1, seconds(30)));
      },
      ::testing::ExitedWithCode(2), "giving up after 3001 errors at 100.00/sec since ");
}

TEST(Steadyrun, BoundaryRestartsATaskAndLogsTheStack) {
  std::vector<std::string> lines;
  std::mutex mu;
  RunOptions o;
  o.PrintStack = true;
  o.Log = [&](const std::string& s) {
    std::lock_guard lk(mu);
    lines.push_back(s);
  };
  std::atomic<int> runs{0};
  core::Task t = core::Go("flaky", MakeBoundary(o), [&] {
    if (++runs <= 3) throw core::Panic("flaky failure");
  });
  ASSERT_TRUE(t.Done().WaitFor(seconds(10)));
  t.Join();
  EXPECT_EQ(runs.load(), 4);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[steadyrun] flaky failure\n"));
  EXPECT_GT(lines[0].size(), std::string("[steadyrun] flaky failure\n").size()) << "no stack";
}

// A time-out below 1 s must still give up: the uneven gaps of real failures would make an
// average with a decay above 1 swing under the limit and restart the excess clock for ever.
TEST(SteadyrunDeathTest, GoRobustGivesUpOnAContinuouslyFailingTask) {
  EXPECT_EXIT(
      {
        SetRobustPolicy(1, milliseconds(200));
        core::Task t = GoRobust("always-failing", [] { throw core::Panic("always"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "panic: giving up after [0-9]+ errors at [0-9.]+/sec since ");
}

TEST(Steadyrun, TimeString) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(seconds(1700000000)) + milliseconds(120);
  EXPECT_EQ(TimeString(t), "2023-11-14 22:13:20.12 +0000 UTC");
  EXPECT_EQ(TimeString(std::chrono::system_clock::time_point(seconds(1700000000))), "2023-11-14 22:13:20 +0000 UTC");
}

}  // namespace
}  // namespace qs::steadyrun
