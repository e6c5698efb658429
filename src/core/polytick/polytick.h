// One shared clock for every periodic activity. A Ticker runs one periodic timer and hands each
// tick to any number of named subscribers, each through its own tick queue of capacity 1. A
// tick never waits for a consumer: one that has not taken its previous tick loses it (the stale
// tick is replaced by the newest and counted). After Stop every tick queue is closed, and the
// finish signal is raised once the last subscriber has unsubscribed, so shutdown can wait for
// every periodic task to end.
//
//   auto sub = ticker->Subscribe("SampleMetrics");
//   for (WallTime t : sub->C()) { ... one cycle of work ... }   // ends when the queue closes
//   sub->Unsubscribe();
//
// Ticks fall on wall-clock deadlines (interval-aligned when an offset is given) and carry the
// deadline's time, so consecutive ticks of a one-second ticker carry consecutive seconds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/wallclock/wallclock.h"

namespace qs::core::polytick {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started (only started subscribers get ticks) and returns its queue.
  virtual Queue<WallTime> C() = 0;
  virtual std::string Name() const = 0;
  // Ends the subscription and closes the queue; safe to call more than once.
  virtual void Unsubscribe() = 0;

  // Closes the queue now (the registry entry stays until Unsubscribe).
  virtual void Nuke() = 0;
  // Closes the queue when fewer than min_success_pct of the last 32 offered ticks were taken;
  // 0 turns the check off.
  virtual void NukeOnDroppedRate(int min_success_pct) = 0;
  virtual bool NukedByDroppedRate() const = 0;
  // Delivers every period-th tick, the first after `skip` more ticks were passed over.
  virtual void SetPeriod(int period, int skip) = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Registers `name`; a registered name is taken over (its old queue closed, its drop count
  // carried on). After Stop the new subscriber's queue is already closed.
  virtual std::shared_ptr<Subscriber> Subscribe(std::string_view name) = 0;
  // Holds a name without ever receiving a tick: the queue is closed from the start. Counts for
  // the finish signal like any subscriber.
  virtual std::shared_ptr<Subscriber> DrySubscribe(std::string_view name) = 0;
  // Stops ticking and closes every tick queue; idempotent.
  virtual void Stop() = 0;
  // Raised once the ticker is stopped and no subscriber is registered.
  virtual Signal FinishCh() = 0;
  // Ticks lost per registered subscriber, and in total under "ticker".
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // "polytick.ticker{subscribers:{a(chClosed:false),b(chClosed:true)}, stopChClosed:false,
  // finishChClosed:false, dropped:0}"
  virtual std::string String() = 0;

  // Raised when the ticker's own task has ended (after Stop, every queue closed); from then on
  // the ticker no longer reads its clock.
  virtual Signal Ended() = 0;

  virtual int64_t Dropped() = 0;
  virtual bool IsSubscribed(std::string_view name) = 0;
  virtual Signal StopCh() = 0;
  virtual bool Stopped() = 0;
};

// A subscription that ends however the periodic work ends, a failure included, so that a task
// restarted under containment subscribes afresh and the ticker's finish accounting stays right.
class Subscription {
 public:
  Subscription(Ticker& t, std::string_view name) : sub_(t.Subscribe(name)) {}
  ~Subscription() { sub_->Unsubscribe(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Queue<WallTime> C() { return sub_->C(); }

 private:
  std::shared_ptr<Subscriber> sub_;
};

// Starts a ticker with the given interval (positive, else throws core::Panic). A non-negative
// offset aligns the ticks to wall-clock times t with t mod interval == offset mod interval and
// delivers the first tick as soon as that moment is reached; a negative offset starts at once,
// the first tick one interval later. The agent uses interval 1 s and offset 1 s: whole seconds.
// The clock must outlive the ticker's task (see Ended).
std::shared_ptr<Ticker> New(Duration interval, Duration offset, wallclock::Clock& clock = wallclock::System());

}  // namespace qs::core::polytick
