// Many mailboxes served by a few worker tasks.
//
// A mailbox is a bounded FIFO of items with its own handler. At most one worker serves a given
// mailbox at a time and its items are handled in the order they were put, so a handler's state
// needs no lock; different mailboxes are served side by side. A handler may arm a timer that
// calls it back when no item came for a while, which lets a mailbox wait for "the next item or
// a time-out, whichever comes first" without a task of its own.
//
//   WorkerPool pool("conn-workers", 4);
//   auto mb = Mailbox<Packet>::Open(pool, 100, handler);
//   mb->Put(std::move(p));   // waits while the mailbox is full; false once it is closed
//   mb->Close();             // handler->OnClosed() follows the items already put
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/task.h"

namespace qs::core::workerpool {

class WorkerPool;

namespace internal {

struct PoolState;

// The type-independent part of a mailbox; all of its state is guarded by the pool's mutex.
class MailboxBase : public std::enable_shared_from_this<MailboxBase> {
 public:
  explicit MailboxBase(std::shared_ptr<PoolState> pool) : pool_(std::move(pool)) {}
  virtual ~MailboxBase() = default;

  // Serves the mailbox until it has nothing to do (or a batch is done); by one worker.
  void Serve();

 protected:
  enum class State { kIdle, kScheduled, kRunning };
  // With the pool mutex held.
  virtual bool HasItemLocked() const = 0;
  virtual void DropItemsLocked() = 0;
  // Takes the front item out (pool mutex held) and handles it after the lock is released.
  virtual void TakeFrontLocked() = 0;
  virtual void HandleTaken() = 0;
  virtual void HandleTimer() = 0;
  virtual void HandleClosed() = 0;
  void ScheduleLocked();
  void CloseLocked(bool drop);

  std::shared_ptr<PoolState> pool_;
  State state_ = State::kIdle;
  bool closed_ = false;
  bool closed_handled_ = false;
  bool timer_fired_ = false;
  bool timer_armed_ = false;
  std::uint64_t timer_gen_ = 0;
  std::condition_variable not_full_;

  friend struct PoolState;
  void ArmTimer(Duration d);
  void StopTimer();
};

struct TimerEntry {
  TimePoint when;
  std::uint64_t gen;
  std::weak_ptr<MailboxBase> mailbox;
  bool operator>(const TimerEntry& o) const { return when > o.when; }
};

struct PoolState {
  std::mutex mu;
  std::condition_variable work;
  std::deque<std::shared_ptr<MailboxBase>> ready;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers;
  bool stopping = false;
  std::size_t busy = 0;

  // The worker task's body.
  void Work();
};

}  // namespace internal

class WorkerPool {
 public:
  // Starts `workers` tasks named name + "-" + index (at least one).
  WorkerPool(std::string name, std::size_t workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the workers once they are idle; waits for each at most `wait` in total. A worker
  // still busy after that (a handler that hangs) is left to end on its own.
  ~WorkerPool();
  void Shutdown(Duration wait = std::chrono::seconds(1));

  std::size_t Workers() const { return tasks_.size(); }

 private:
  template <typename T>
  friend class Mailbox;
  std::shared_ptr<internal::PoolState> state_;
  std::vector<Task> tasks_;
  bool shut_ = false;
};

template <typename T>
class Mailbox final : public internal::MailboxBase {
 public:
  // What the mailbox's owner does with its items. For one mailbox the calls never overlap and
  // come in order; OnClosed is the last one. A handler should not throw: an exception that
  // escapes closes the mailbox (remaining items dropped) and OnClosed still follows.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnItem(T& item) = 0;
    // The time armed with SetTimer passed without an item.
    virtual void OnTimer() = 0;
    virtual void OnClosed() = 0;
  };

  static std::shared_ptr<Mailbox> Open(WorkerPool& pool, std::size_t capacity, std::shared_ptr<Handler> handler) {
    return std::shared_ptr<Mailbox>(new Mailbox(pool.state_, capacity, std::move(handler)));
  }

  // Waits while the mailbox is full. False, dropping the item, when it is closed (also while
  // waiting): never blocks for good on a mailbox whose handler has ended.
  bool Put(T item) {
    std::unique_lock lk(pool_->mu);
    not_full_.wait(lk, [&] { return closed_ || len_ < ring_.size(); });
    if (closed_) return false;
    ring_[(head_ + len_) % ring_.size()].emplace(std::move(item));
    ++len_;
    ScheduleLocked();
    return true;
  }

  // No more items; the handler gets OnClosed after the items already put. Idempotent.
  void Close() {
    std::lock_guard lk(pool_->mu);
    CloseLocked(false);
  }
  // Closes and drops the items not yet handled; for a handler that gives up on its own items.
  void Abort() {
    std::lock_guard lk(pool_->mu);
    CloseLocked(true);
  }
  // From the handler: OnTimer after d unless an item comes first (an item cancels the timer;
  // a new call replaces the previous time).
  void SetTimer(Duration d) { ArmTimer(d); }
  void CancelTimer() { StopTimer(); }

  std::size_t Len() const {
    std::lock_guard lk(pool_->mu);
    return len_;
  }

 private:
  Mailbox(std::shared_ptr<internal::PoolState> pool, std::size_t capacity, std::shared_ptr<Handler> handler)
      : MailboxBase(std::move(pool)), ring_(capacity == 0 ? 1 : capacity), handler_(std::move(handler)) {}

  bool HasItemLocked() const override { return len_ > 0; }
  void DropItemsLocked() override {
    for (; len_ > 0; --len_, head_ = (head_ + 1) % ring_.size()) ring_[head_].reset();
  }
  void TakeFrontLocked() override {
    taken_ = std::move(ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --len_;
  }
  void HandleTaken() override {
    T item = std::move(*taken_);
    taken_.reset();
    handler_->OnItem(item);
  }
  void HandleTimer() override { handler_->OnTimer(); }
  void HandleClosed() override {
    handler_->OnClosed();
    handler_.reset();  // the handler may refer back to this mailbox
  }

  std::vector<std::optional<T>> ring_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  std::optional<T> taken_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace qs::core::workerpool
