#include "common/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/panic.h"

namespace qs::common {
namespace {

TEST(FatalDeathTest, FatalfEndsWithItsStatusAndAPidLine) {
  EXPECT_EXIT(Fatalf(kExitPrivileges, "need to run as root / elevated admin"), ::testing::ExitedWithCode(9),
              R"(\[FATAL\] pid\[[0-9]+\] need to run as root / elevated admin)");
  // The pid is written even at levels that leave it out of other lines.
  EXPECT_EXIT(
      {
        log::SetLevel(log::kWarn);
        Fatalln(kExitNoToken, "api-token flag required.");
      },
      ::testing::ExitedWithCode(3), R"(\[FATAL\] pid\[[0-9]+\] api-token flag required\.)");
}

TEST(FatalDeathTest, FatalfAtLevelZeroStillExitsWithTheStatus) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::kDisabled);
        Fatalf(9, "hidden %d", 1);
      },
      ::testing::ExitedWithCode(9), "^$");
}

TEST(FatalDeathTest, AHungLogWriteDelaysTheExitBy5sAtMost) {
  EXPECT_EXIT(
      {
        // The sink blocks for ever, as a full pipe or a stuck disk would.
        log::SetOutputForTesting([](std::string_view) {
          for (;;) pause();
        });
        Fatalf(7, "failed to get config from the API: %s", "x");
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(CatchPanicDeathTest, AFailureOnTheStartUpTaskExits125) {
  EXPECT_EXIT(CatchPanic([] { throw core::Panic("index out of range"); }), ::testing::ExitedWithCode(125),
              R"(\[FATAL\] pid\[[0-9]+\] PANIC: index out of range #0 )");
  EXPECT_EXIT(CatchPanic([] { throw std::runtime_error("plain exception"); }), ::testing::ExitedWithCode(125),
              R"(\[FATAL\] pid\[[0-9]+\] PANIC: plain exception)");
}

TEST(CatchPanic, ReturnsWhenNothingFails) {
  int ran = 0;
  CatchPanic([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qs::common
