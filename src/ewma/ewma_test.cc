#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace qs::ewma {
namespace {

TEST(SimpleEWMA, FirstSampleThenSmoothing) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(10);
  EXPECT_EQ(e.Value(), 10);
  e.Add(41);
  EXPECT_DOUBLE_EQ(e.Value(), 0.06451612903225806 * 41 + 0.935483870967742 * 10);
  // A run of one value converges to it.
  for (int i = 0; i < 1000; ++i) e.Add(3);
  EXPECT_NEAR(e.Value(), 3, 1e-9);
}

TEST(VariableEWMA, ReadsZeroUntilWarmedUp) {
  VariableEWMA e(2.0 / (1 + 5));
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << i;
  }
  // Mean of 1..10 is 5.5; decay 1/3.
  e.Add(100);
  EXPECT_DOUBLE_EQ(e.Value(), 5.5 * (1 - 1.0 / 3) + 100 * (1.0 / 3));
  const double before = e.Value();
  e.Add(0);
  EXPECT_DOUBLE_EQ(e.Value(), before * (1 - 1.0 / 3));
  // The count stops at 11 and never wraps, however many samples come.
  for (int i = 0; i < 1000; ++i) e.Add(7);
  EXPECT_NEAR(e.Value(), 7, 1e-9);
}

}  // namespace
}  // namespace qs::ewma
