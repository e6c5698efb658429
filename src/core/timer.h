// Timers and tickers, served by one shared timer thread inside core (started on first use,
// joined at process exit): no thread per timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/queue.h"

namespace qs::core {

namespace internal {
struct TimerEntry;
}

// A queue of capacity 1 that receives the wall-clock time once, after d.
Queue<WallTime> After(Duration d);

// A one-shot timer whose queue C() (capacity 1) receives the wall-clock time of its expiry.
// Dropping a Timer does not stop it (like a Go timer); call Stop.
class Timer {
 public:
  Timer() = default;  // inactive; C() is nil
  explicit Timer(Duration d);

  const Queue<WallTime>& C() const;
  // True when the timer was pending. Afterwards nothing more is delivered and an expiry that
  // was not yet taken from C() is discarded, so a following Reset never sees a stale one.
  bool Stop() const;
  // Stops, then arms the timer to expire after d. Returns whether it was pending.
  bool Reset(Duration d) const;

 private:
  friend Timer AfterFunc(Duration d, std::function<void()> fn);
  std::shared_ptr<internal::TimerEntry> e_;
};

// Calls fn on the timer thread after d; returns a Timer (with a nil C()) whose Stop cancels it.
// fn must be quick and must not wait: every other timer of the process waits for it. To end
// the process from fn, use _exit (std::exit would try to join the timer thread from itself).
Timer AfterFunc(Duration d, std::function<void()> fn);

// Delivers the wall-clock time to C() (capacity 1) every period, phase kept; a tick that finds
// the previous one still untaken is dropped (and counted). Stops when destroyed.
class Ticker {
 public:
  Ticker() = default;  // inactive; C() is nil
  explicit Ticker(Duration period);  // period must be positive, else throws Panic
  Ticker(Ticker&&) noexcept = default;
  Ticker& operator=(Ticker&& other) noexcept;
  ~Ticker();

  const Queue<WallTime>& C() const;
  // No more ticks after this returns; an untaken tick is discarded. The queue is not closed.
  void Stop() const;
  // Restarts with a new period, the first tick one period from now.
  void Reset(Duration period) const;
  // Ticks dropped because the previous one had not been taken.
  uint64_t Dropped() const;

 private:
  std::shared_ptr<internal::TimerEntry> e_;
};

}  // namespace qs::core
