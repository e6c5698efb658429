// Time types shared by queues, selects, timers and tasks.
#pragma once

#include <chrono>

namespace qs::core {

// Deadlines and timers run on the monotonic clock so that wall-clock steps never stretch or
// shorten a wait.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Timers and tickers deliver the wall-clock time of their expiry, which is what consumers
// stamp samples with.
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// Clock::now() + d, saturated so that "practically never" durations do not overflow.
inline TimePoint DeadlineAfter(Duration d) {
  const TimePoint now = Clock::now();
  if (d <= Duration::zero()) return now;
  if (d >= TimePoint::max() - now) return TimePoint::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace qs::core
