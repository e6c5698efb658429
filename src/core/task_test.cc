#include "core/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/select.h"

namespace qs::core {
namespace {

using namespace std::chrono_literals;

// Restores the process-wide boundary after each test.
class TaskTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTaskBoundary(nullptr); }
};

TEST_F(TaskTest, RunsNamedAndListedWhileAlive) {
  Signal release;
  std::string seen_name;
  Task t = Go("SampleStats", [&] {
    seen_name = std::string(CurrentTaskName());
    release.Wait();
  });
  EXPECT_EQ(t.Name(), "SampleStats");
  auto live = LiveTasks();
  EXPECT_NE(std::find(live.begin(), live.end(), "SampleStats"), live.end());
  EXPECT_FALSE(t.Done().WaitFor(10ms));
  release.Close();
  EXPECT_TRUE(t.Done().WaitFor(5s));
  t.Join();
  t.Join();  // idempotent
  EXPECT_EQ(seen_name, "SampleStats");
  live = LiveTasks();
  EXPECT_EQ(std::find(live.begin(), live.end(), "SampleStats"), live.end());
  EXPECT_EQ(CurrentTaskName(), "");
}

TEST_F(TaskTest, DoneUsableInSelect) {
  Task t = Go("quick", [] {});
  EXPECT_EQ(Select(Recv(t.Done()), Timeout(5s)), 0u);
  t.Join();
}

TEST_F(TaskTest, DiscardedHandleStillRunsToItsEnd) {
  Signal done;
  Go("fire-and-forget", [done] {
    std::this_thread::sleep_for(10ms);
    done.Close();
  });
  EXPECT_TRUE(done.WaitFor(5s));
  // Let the thread release itself so the test process ends with no task running.
  for (int i = 0; i < 500 && LiveTaskCount() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(LiveTaskCount(), 0u);
}

TEST_F(TaskTest, FailureReachesOwnBoundaryWithNameMessageAndStack) {
  Failure got;
  Task t = Go(
      "decoder",
      [&](const Failure& f) {
        got = f;
        return Recovery::kEnd;
      },
      [] { throw Panic("sendPartialPayload unknown res"); });
  t.Join();
  EXPECT_EQ(got.task, "decoder");
  EXPECT_EQ(got.what, "sendPartialPayload unknown res");
  // The stack is the one where the panic was raised: this test's lambda is on it.
  EXPECT_NE(got.stack.find("TaskTest_FailureReachesOwnBoundary"), std::string::npos) << got.stack;
  EXPECT_TRUE(t.Done().IsClosed());
}

TEST_F(TaskTest, ProcessBoundaryAndRestart) {
  std::atomic<int> failures{0};
  SetTaskBoundary([&](const Failure& f) {
    EXPECT_EQ(f.what, "boom");
    return ++failures < 3 ? Recovery::kRestart : Recovery::kEnd;
  });
  std::atomic<int> runs{0};
  Task t = Go("flaky", [&] {
    ++runs;
    throw std::runtime_error("boom");
  });
  t.Join();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(failures, 3);

  // A restarted function that then returns normally ends the task.
  SetTaskBoundary([](const Failure& f) {
    EXPECT_EQ(f.what, "unknown exception");
    return Recovery::kRestart;
  });
  std::atomic<int> runs2{0};
  Task t2 = Go("recovers", [&] {
    if (++runs2 == 1) throw 42;  // not even a std::exception
  });
  t2.Join();
  EXPECT_EQ(runs2, 2);
}

TEST_F(TaskTest, RunContainedOnCallingThread) {
  std::string what;
  RunContained(
      "start-up",
      [&](const Failure& f) {
        what = f.task + ": " + f.what;
        return Recovery::kEnd;
      },
      [] { throw Panic("bad"); });
  EXPECT_EQ(what, "start-up: bad");
}

TEST_F(TaskTest, StackTraceNamesFunctions) {
  const std::string st = StackTrace();
  EXPECT_NE(st.find("StackTraceNamesFunctions"), std::string::npos) << st;
  EXPECT_EQ(st.rfind("#0  ", 0), 0u) << st;
}

using TaskDeathTest = TaskTest;

TEST_F(TaskDeathTest, UnrecoveredFailureEndsProcessWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Task t = Go("doomed", [] { throw Panic("nobody contains this"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "panic: nobody contains this\n\ntask doomed:\n#0 ");
}

TEST_F(TaskDeathTest, FailingBoundaryIsUnrecovered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Task t = Go(
            "x", [](const Failure&) -> Recovery { throw std::runtime_error("boundary broke"); },
            [] { throw Panic("first"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "panic: boundary broke");
}

}  // namespace
}  // namespace qs::core
