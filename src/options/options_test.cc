#include "options/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log/log.h"

namespace qs::options {
namespace {

TEST(IsSupervisorChild, SetAndNonEmptyOnly) {
  unsetenv("__QS_SUPERVISOR");
  EXPECT_FALSE(internal::ReadSupervisorVariable());
  setenv("__QS_SUPERVISOR", "", 1);
  EXPECT_FALSE(internal::ReadSupervisorVariable());
  setenv("__QS_SUPERVISOR", "0", 1);
  EXPECT_TRUE(internal::ReadSupervisorVariable());
}

TEST(IsSupervisorChild, AnswersOnceAndLogsTheFirstAnswer) {
  log::SetLevel(log::kDebug);
  log::ScopedCapture cap;
  setenv("__QS_SUPERVISOR", "yes", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__QS_SUPERVISOR");
  EXPECT_TRUE(IsSupervisorChild());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("IsSupervisorChild true"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace qs::options
