#include "core/workerpool/workerpool.h"

#include <algorithm>

#include "core/deferred.h"

namespace qs::core::workerpool {
namespace internal {

namespace {
// Items a worker handles from one mailbox before letting others have a turn.
constexpr int kBatch = 32;
}  // namespace

void MailboxBase::ScheduleLocked() {
  if (state_ != State::kIdle) return;  // a running mailbox rechecks before it goes idle
  state_ = State::kScheduled;
  pool_->ready.push_back(shared_from_this());
  pool_->work.notify_one();
}

void MailboxBase::CloseLocked(bool drop) {
  if (drop) DropItemsLocked();
  if (!closed_) {
    closed_ = true;
    timer_armed_ = false;
    ++timer_gen_;
  }
  not_full_.notify_all();
  ScheduleLocked();
}

void MailboxBase::ArmTimer(Duration d) {
  std::lock_guard lk(pool_->mu);
  if (closed_) return;
  timer_armed_ = true;
  timer_fired_ = false;
  ++timer_gen_;
  pool_->timers.push({DeadlineAfter(d), timer_gen_, weak_from_this()});
  pool_->work.notify_one();
}

void MailboxBase::StopTimer() {
  std::lock_guard lk(pool_->mu);
  timer_armed_ = false;
  timer_fired_ = false;
  ++timer_gen_;
}

void MailboxBase::Serve() {
  auto self = shared_from_this();
  std::unique_lock lk(pool_->mu);
  state_ = State::kRunning;
  for (int n = 0; n < kBatch; ++n) {
    enum { kItem, kTimer, kClosed, kNothing } what = kNothing;
    if (HasItemLocked()) {
      TakeFrontLocked();
      // An item ends the wait the timer stood for; the handler re-arms it if it wants.
      timer_armed_ = false;
      timer_fired_ = false;
      ++timer_gen_;
      not_full_.notify_one();
      what = kItem;
    } else if (timer_fired_) {
      timer_fired_ = false;
      what = kTimer;
    } else if (closed_ && !closed_handled_) {
      closed_handled_ = true;
      what = kClosed;
    }
    if (what == kNothing) break;
    lk.unlock();
    bool failed = false;
    try {
      if (what == kItem) {
        HandleTaken();
      } else if (what == kTimer) {
        HandleTimer();
      } else {
        HandleClosed();
      }
    } catch (...) {
      failed = what != kClosed;
    }
    lk.lock();
    if (failed) CloseLocked(true);
  }
  const bool more = HasItemLocked() || timer_fired_ || (closed_ && !closed_handled_);
  state_ = State::kIdle;
  if (more) ScheduleLocked();
}

void PoolState::Work() {
  // What handlers put deferred is handed over when this worker runs out of work, or after a
  // while when it never does; the scope's end hands over the rest.
  const DeferScope defer;
  std::unique_lock lk(mu);
  for (;;) {
    // Fire due timers: each marks its mailbox and schedules it.
    const TimePoint now = Clock::now();
    while (!timers.empty() && timers.top().when <= now) {
      TimerEntry e = timers.top();
      timers.pop();
      if (auto mb = e.mailbox.lock(); mb && mb->timer_armed_ && mb->timer_gen_ == e.gen) {
        mb->timer_armed_ = false;
        mb->timer_fired_ = true;
        mb->ScheduleLocked();
      }
    }
    if (!ready.empty()) {
      auto mb = std::move(ready.front());
      ready.pop_front();
      ++busy;
      lk.unlock();
      mb->Serve();
      mb.reset();
      FlushDeferredIfOlder(kDeferredMaxHold);
      lk.lock();
      --busy;
      continue;
    }
    if (DeferredCount() > 0) {
      // Not under the pool's lock: the hand-over may wait for room.
      lk.unlock();
      FlushDeferred();
      lk.lock();
      continue;
    }
    if (stopping) return;
    if (timers.empty()) {
      work.wait(lk);
    } else {
      // The wait releases the lock and the heap may change meanwhile: hold the deadline by value.
      const auto when = timers.top().when;
      work.wait_until(lk, when);
    }
  }
}

}  // namespace internal

WorkerPool::WorkerPool(std::string name, std::size_t workers) : state_(std::make_shared<internal::PoolState>()) {
  workers = std::max<std::size_t>(workers, 1);
  for (std::size_t i = 0; i < workers; ++i) {
    tasks_.push_back(Go(name + "-" + std::to_string(i), [s = state_] { s->Work(); }));
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Shutdown(Duration wait) {
  if (shut_) return;
  shut_ = true;
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    state_->work.notify_all();
  }
  const TimePoint deadline = DeadlineAfter(wait);
  for (auto& t : tasks_) (void)t.Done().WaitUntil(deadline);
}

}  // namespace qs::core::workerpool
