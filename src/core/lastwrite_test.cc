#include "core/lastwrite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qs::core {
namespace {

using namespace std::chrono_literals;

// One flush finishes, one never does (an output nobody reads), one was released: the way out
// waits no longer than its bound, names the one left behind, and never runs a flush twice.
TEST(LastWriteTest, BoundedAndNamesWhatWasLeftBehind) {
  std::atomic<int> quick_runs{0}, released_runs{0};
  std::atomic<bool> release_stuck{false};
  LastWrite quick("quick", [&] { ++quick_runs; });
  LastWrite stuck("stuck", [&] {
    while (!release_stuck) std::this_thread::sleep_for(1ms);
  });
  {
    LastWrite gone("gone", [&] { ++released_runs; });
  }
  const auto started = Clock::now();
  auto left = RunLastWrites(200ms);
  const auto took = Clock::now() - started;
  EXPECT_EQ(left, std::vector<std::string>{"stuck"});
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(quick_runs, 1);
  EXPECT_EQ(released_runs, 0);

  // A second way out (a guard after a signal) waits for the one still running, never starts
  // another.
  left = RunLastWrites(50ms);
  EXPECT_EQ(left, std::vector<std::string>{"stuck"});
  release_stuck = true;
  EXPECT_TRUE(RunLastWrites(2s).empty());
  EXPECT_EQ(quick_runs, 1);
}

TEST(LastWriteDeathTest, ExitAfterEndsAProcessWhoseLastWriteBlocks) {
  EXPECT_EXIT(
      {
        ExitAfter(7, 50ms);
        for (;;) std::this_thread::sleep_for(1s);  // a write that never returns
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace qs::core
