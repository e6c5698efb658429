// The wall clock as an interface, so that work paced by wall-clock time (whole-second ticks,
// sending within each second) can be tested with a clock the test moves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/queue.h"

namespace qs::core::wallclock {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  // A queue (capacity 1) that receives the clock's time once the clock has reached t. With the
  // system clock the wait itself runs on the monotonic clock, so a step of the wall clock during
  // the wait ends it early or late: callers compare Now() with t again.
  virtual Queue<WallTime> At(WallTime t) = 0;
};

// The process's real wall clock.
Clock& System();

// A clock that moves only when told to. Waits end as soon as Set or Advance reaches them; a Set
// backwards ends every pending wait, as a real wall-clock step does.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start) : now_(start) {}

  WallTime Now() const override;
  Queue<WallTime> At(WallTime t) override;

  void Set(WallTime t);
  void Advance(Duration d);
  // Waits (in real time, at most `timeout`) until at least n waits made with At are pending,
  // so a test can move the clock once the task under test has gone to sleep.
  bool AwaitWaiters(size_t n, Duration timeout) const;
  size_t Waiters() const;
  // The earliest time a pending wait is for, if any.
  std::optional<WallTime> EarliestWait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime now_;
  std::multimap<WallTime, Queue<WallTime>> waits_;
};

}  // namespace qs::core::wallclock
