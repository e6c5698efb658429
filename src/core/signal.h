// One-shot broadcast signal: a queue that is closed, never written. Every waiter, present and
// future, sees it once raised.
#pragma once

#include "core/clock.h"
#include "core/queue.h"

namespace qs::core {

// The item type of a signal's queue; no value is ever sent.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

class Signal {
 public:
  // A new, not yet raised signal. Copies share it.
  Signal() : q_(0) {}

  // Raises the signal; idempotent. True only for the call that raised it.
  bool Close() const { return q_.Close(); }
  bool Fire() const { return Close(); }

  void Wait() const { (void)q_.Get(); }
  // True when the signal was raised before the time ran out.
  bool WaitFor(Duration timeout) const { return WaitUntil(DeadlineAfter(timeout)); }
  bool WaitUntil(TimePoint deadline) const {
    auto r = q_.GetUntil(deadline);
    return !r && r.error() == QueueStatus::kClosed;
  }
  bool IsClosed() const { return q_.IsClosed(); }

  // The underlying queue, for Select (Recv(signal) does this for you).
  const Queue<Unit>& AsQueue() const { return q_; }

  friend bool operator==(const Signal& a, const Signal& b) { return a.q_ == b.q_; }

 private:
  Queue<Unit> q_;
};

}  // namespace qs::core
