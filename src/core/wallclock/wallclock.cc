#include "core/wallclock/wallclock.h"

#include <vector>

#include "core/timer.h"

namespace qs::core::wallclock {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return WallClock::now(); }
  Queue<WallTime> At(WallTime t) override {
    const auto d = t - WallClock::now();
    return After(d > Duration::zero() ? std::chrono::duration_cast<Duration>(d) : Duration::zero());
  }
};

}  // namespace

Clock& System() {
  static SystemClock clock;
  return clock;
}

WallTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

Queue<WallTime> FakeClock::At(WallTime t) {
  Queue<WallTime> q(1);
  std::lock_guard lk(mu_);
  if (t <= now_) {
    (void)q.TryPut(now_);
  } else {
    waits_.emplace(t, q);
    cv_.notify_all();
  }
  return q;
}

void FakeClock::Set(WallTime t) {
  std::vector<Queue<WallTime>> due;
  {
    std::lock_guard lk(mu_);
    // Stepping back ends every wait early, as a wall clock stepped back does to waits that run
    // on the monotonic clock; waiters look at the time again.
    const auto end = t < now_ ? waits_.end() : waits_.upper_bound(t);
    now_ = t;
    for (auto it = waits_.begin(); it != end; ++it) due.push_back(it->second);
    waits_.erase(waits_.begin(), end);
  }
  for (const auto& q : due) (void)q.TryPut(t);
}

void FakeClock::Advance(Duration d) { Set(Now() + d); }

bool FakeClock::AwaitWaiters(size_t n, Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return waits_.size() >= n; });
}

size_t FakeClock::Waiters() const {
  std::lock_guard lk(mu_);
  return waits_.size();
}

}  // namespace qs::core::wallclock

namespace qs::core::wallclock {

std::optional<WallTime> FakeClock::EarliestWait() const {
  std::lock_guard lk(mu_);
  if (waits_.empty()) return std::nullopt;
  return waits_.begin()->first;
}

}  // namespace qs::core::wallclock
