// Bounded FIFO queues between tasks, in the manner of Go channels.
//
//   qs::core::Queue<Event> events(1024);        // capacity 0 would be a rendezvous
//   producer:  if (!events.Put(ev)) return;     // false: closed, nobody will read it
//   consumer:  while (auto ev = events.Get()) Handle(*ev);   // ends once closed and drained
//   or:        for (Event& ev : events) Handle(ev);
//   owner:     events.Close();
//
// A Queue is a cheap handle: copies share one queue, which lives while any handle (or parked
// operation) refers to it, so producers may safely outlive a Close. A default-constructed
// Queue is nil: it is never ready in a Select and acts as closed and empty everywhere else.
// No operation allocates after construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/waiter.h"

namespace qs::core {

namespace internal {

template <typename T>
class QueueState final : public QueueCore {
  // Items move under the queue lock; a throwing move would leave an item half handed over.
  static_assert(std::is_nothrow_move_constructible_v<T>, "queue items must move without throwing");

 public:
  explicit QueueState(size_t capacity)
      : QueueCore(capacity), buf_(capacity ? std::make_unique<std::optional<T>[]>(capacity) : nullptr) {}

  // With mu_ held. Moves from v only when it answers kOk. A parked receiver that takes v is
  // woken at once, or through wake when given.
  QueueStatus TrySendLocked(T& v, DeferredWake* wake = nullptr) {
    if (closed_) return QueueStatus::kClosed;
    if (WaitNode* n = recvq_.PopClaimed()) {
      static_cast<std::optional<T>*>(n->elem)->emplace(std::move(v));
      n->ok = true;
      Wake(n, wake);
      return QueueStatus::kOk;
    }
    if (len_ < cap_) {
      buf_[Slot(len_)].emplace(std::move(v));
      ++len_;
      WakeFilledLocked(wake);
      return QueueStatus::kOk;
    }
    return QueueStatus::kFull;
  }

  // With mu_ held. Moves the leading items of items in (parked receivers take theirs first) as
  // far as they fit, and returns how many went in: 0 when closed. A batch costs a run of moves
  // into the ring, not a full single put per item.
  size_t SendSomeLocked(std::span<T> items, DeferredWake* wake) {
    if (closed_) return 0;
    size_t done = 0;
    // Receivers park only on an empty buffer, so theirs are the oldest items.
    while (done < items.size()) {
      WaitNode* n = recvq_.PopClaimed();
      if (n == nullptr) break;
      static_cast<std::optional<T>*>(n->elem)->emplace(std::move(items[done++]));
      n->ok = true;
      Wake(n, wake);
    }
    const size_t room = std::min(cap_ - len_, items.size() - done);
    size_t slot = Slot(len_);
    for (size_t i = 0; i < room; ++i) {
      buf_[slot].emplace(std::move(items[done + i]));
      if (++slot == cap_) slot = 0;
    }
    len_ += room;
    if (room > 0) WakeFilledLocked(wake);
    return done + room;
  }

  // With mu_ held. Fills out only when it answers kOk. A parked sender whose item moves in is
  // woken at once, or through wake when given.
  QueueStatus TryRecvLocked(std::optional<T>& out, DeferredWake* wake = nullptr) {
    if (len_ > 0) {
      out.emplace(std::move(*buf_[head_]));
      buf_[head_].reset();
      if (++head_ == cap_) head_ = 0;
      --len_;
      // A sender parked on the full buffer takes the freed slot, keeping FIFO order.
      if (WaitNode* n = sendq_.PopClaimed()) {
        buf_[Slot(len_)].emplace(std::move(*static_cast<T*>(n->elem)));
        ++len_;
        n->ok = true;
        Wake(n, wake);
      }
      return QueueStatus::kOk;
    }
    // Empty buffer with a parked sender: only possible for a rendezvous queue.
    if (WaitNode* n = sendq_.PopClaimed()) {
      out.emplace(std::move(*static_cast<T*>(n->elem)));
      n->ok = true;
      Wake(n, wake);
      return QueueStatus::kOk;
    }
    return closed_ ? QueueStatus::kClosed : QueueStatus::kEmpty;
  }

  // With mu_ held. Moves up to max items to the end of out (which has room for them): the
  // buffered ones as whole runs of the ring, then, once the buffer is empty, those of parked
  // senders; parked senders left over take the freed slots. Returns how many were taken.
  size_t TakeLocked(std::vector<T>& out, size_t max, DeferredWake* wake) {
    const size_t n = std::min(len_, max);
    for (size_t i = 0; i < n; ++i) {
      std::optional<T>& slot = buf_[head_];
      out.push_back(std::move(*slot));
      slot.reset();
      if (++head_ == cap_) head_ = 0;
    }
    len_ -= n;
    size_t taken = n;
    if (sendq_.Empty()) return taken;
    // Senders park only on a full buffer (or a rendezvous): with the buffer emptied their items
    // come next, in the order they parked.
    while (taken < max && len_ == 0) {
      WaitNode* w = sendq_.PopClaimed();
      if (w == nullptr) break;
      out.push_back(std::move(*static_cast<T*>(w->elem)));
      ++taken;
      w->ok = true;
      Wake(w, wake);
    }
    while (len_ < cap_) {
      WaitNode* w = sendq_.PopClaimed();
      if (w == nullptr) break;
      buf_[Slot(len_)].emplace(std::move(*static_cast<T*>(w->elem)));
      ++len_;
      w->ok = true;
      Wake(w, wake);
    }
    return taken;
  }

 private:
  // The ring index i places after the head; a compare instead of a division.
  size_t Slot(size_t i) const {
    const size_t at = head_ + i;
    return at >= cap_ ? at - cap_ : at;
  }

  static void Wake(WaitNode* n, DeferredWake* wake) {
    if (wake != nullptr) {
      wake->Add(n);
    } else {
      n->waiter->Wake(n);
    }
  }

  std::unique_ptr<std::optional<T>[]> buf_;
  size_t head_ = 0;
};

}  // namespace internal

template <typename T>
class Queue {
 public:
  using value_type = T;

  Queue() = default;  // nil
  explicit Queue(size_t capacity) : state_(std::make_shared<internal::QueueState<T>>(capacity)) {}

  // Waits while the queue is full (for a rendezvous: until a receiver has taken the item).
  // Returns false, dropping v, when the queue is closed or closes meanwhile.
  bool Put(T v) const {
    if (!state_) return false;
    auto& s = *state_;
    std::unique_lock lk(s.mu_);
    if (QueueStatus st = s.TrySendLocked(v); st != QueueStatus::kFull) return st == QueueStatus::kOk;
    internal::Waiter w;
    internal::WaitNode n{.waiter = &w, .elem = &v};
    s.sendq_.PushBack(&n);
    s.WakeFilledLocked(nullptr);  // a rendezvous queue is filled by a parked sender
    lk.unlock();
    w.Park();
    return n.ok;
  }

  // Never waits: kOk, kFull or kClosed. v is moved from only on kOk.
  QueueStatus TryPut(T&& v) const {
    if (!state_) return QueueStatus::kClosed;
    std::lock_guard lk(state_->mu_);
    return state_->TrySendLocked(v);
  }
  QueueStatus TryPut(const T& v) const {
    T copy(v);
    return TryPut(std::move(copy));
  }

  // Puts items in order, moving from them, waiting for room as Put does. Whatever fits goes in
  // under one lock, and a parked receiver is woken once for the lot rather than once per item,
  // so a producer in full flow pays no lock round or system call per item. Returns how many went
  // in: all of them, or fewer when the queue is or gets closed (the rest are left as they were).
  size_t PutBatch(std::span<T> items) const {
    if (!state_ || items.empty()) return 0;
    auto& s = *state_;
    internal::DeferredWake wake;
    std::unique_lock lk(s.mu_);
    size_t done = s.SendSomeLocked(items, &wake);
    while (done < items.size() && !s.closed_) {
      // Full: wait with the next item as Put does; a receiver that frees a slot moves it in,
      // and the slots it freed besides are filled after the wake-up, under one lock again.
      internal::Waiter w;
      internal::WaitNode n{.waiter = &w, .elem = &items[done]};
      s.sendq_.PushBack(&n);
      s.WakeFilledLocked(&wake);
      lk.unlock();
      wake.Fire();
      w.Park();
      if (!n.ok) return done;
      ++done;
      lk.lock();
      done += s.SendSomeLocked(items.subspan(done), &wake);
    }
    return done;
  }

  // Never waits: puts the leading items that fit (parked receivers take theirs first), under
  // one lock, and returns how many went in; the others are left untouched. 0 when closed.
  size_t TryPutBatch(std::span<T> items) const {
    if (!state_ || items.empty()) return 0;
    internal::DeferredWake wake;
    std::lock_guard lk(state_->mu_);
    return state_->SendSomeLocked(items, &wake);
  }

  // Waits for an item; nullopt once the queue is closed and everything put before was taken.
  std::optional<T> Get() const {
    std::optional<T> out;
    if (!state_) return out;
    auto& s = *state_;
    std::unique_lock lk(s.mu_);
    if (s.TryRecvLocked(out) != QueueStatus::kEmpty) return out;
    internal::Waiter w;
    internal::WaitNode n{.waiter = &w, .elem = &out};
    s.recvq_.PushBack(&n);
    lk.unlock();
    w.Park();
    return out;
  }

  // Never waits: the item, or kEmpty / kClosed (closed and drained).
  std::expected<T, QueueStatus> TryGet() const {
    if (!state_) return std::unexpected(QueueStatus::kClosed);
    std::optional<T> out;
    std::lock_guard lk(state_->mu_);
    if (QueueStatus st = state_->TryRecvLocked(out); st != QueueStatus::kOk) return std::unexpected(st);
    return std::move(*out);
  }

  // Waits for an item as Get does, then moves it and up to max - 1 more that are already there
  // to the end of out, under one lock; 0 once the queue is closed and drained. A consumer that
  // keeps up with its producer takes what piled up while it worked, instead of paying a lock
  // round and possibly a wake-up per item. out grows by at most max (reserved here, so no
  // allocation happens under the lock; a reused vector allocates nothing in steady state).
  size_t GetBatch(std::vector<T>& out, size_t max) const {
    if (!state_ || max == 0) return 0;
    out.reserve(out.size() + max);
    auto& s = *state_;
    internal::DeferredWake wake;
    std::unique_lock lk(s.mu_);
    if (const size_t taken = s.TakeLocked(out, max, &wake); taken > 0 || s.closed_) return taken;
    std::optional<T> one;
    internal::Waiter w;
    internal::WaitNode n{.waiter = &w, .elem = &one};
    s.recvq_.PushBack(&n);
    lk.unlock();
    w.Park();
    if (!one) return 0;
    out.push_back(std::move(*one));
    lk.lock();
    return 1 + s.TakeLocked(out, max - 1, &wake);
  }

  // Never waits: moves up to max items that are already there to the end of out, under one
  // lock, and returns how many (0: empty, or closed and drained). For a consumer that a Select
  // has just handed one item: it takes what piled up behind it without a lock round per item.
  size_t TryGetBatch(std::vector<T>& out, size_t max) const {
    if (!state_ || max == 0) return 0;
    out.reserve(out.size() + max);
    internal::DeferredWake wake;
    std::lock_guard lk(state_->mu_);
    return state_->TakeLocked(out, max, &wake);
  }

  // Waits for an item until the deadline: the item, kClosed (closed and drained) or kTimeout.
  std::expected<T, QueueStatus> GetUntil(TimePoint deadline) const {
    if (!state_) return std::unexpected(QueueStatus::kClosed);
    auto& s = *state_;
    std::optional<T> out;
    std::unique_lock lk(s.mu_);
    if (QueueStatus st = s.TryRecvLocked(out); st != QueueStatus::kEmpty) {
      if (st != QueueStatus::kOk) return std::unexpected(st);
      return std::move(*out);
    }
    if (Clock::now() >= deadline) return std::unexpected(QueueStatus::kTimeout);
    internal::Waiter w;
    internal::WaitNode n{.waiter = &w, .elem = &out};
    s.recvq_.PushBack(&n);
    lk.unlock();
    if (w.ParkUntil(deadline) == nullptr) {
      lk.lock();
      s.recvq_.Remove(&n);
      return std::unexpected(QueueStatus::kTimeout);
    }
    if (!n.ok) return std::unexpected(QueueStatus::kClosed);
    return std::move(*out);
  }
  std::expected<T, QueueStatus> GetFor(Duration timeout) const { return GetUntil(DeadlineAfter(timeout)); }

  // Idempotent; true only for the call that closed the queue. Items already queued stay there
  // for the consumer; parked and later Puts are refused.
  bool Close() const {
    if (!state_) return false;
    std::lock_guard lk(state_->mu_);
    return state_->CloseLocked();
  }

  size_t Len() const {
    if (!state_) return 0;
    std::lock_guard lk(state_->mu_);
    return state_->len_;
  }
  size_t Cap() const { return state_ ? state_->cap_ : 0; }
  bool IsClosed() const {
    if (!state_) return true;
    std::lock_guard lk(state_->mu_);
    return state_->closed_;
  }

  explicit operator bool() const { return state_ != nullptr; }
  // Same underlying queue.
  friend bool operator==(const Queue& a, const Queue& b) { return a.state_ == b.state_; }

  // Range-for over the items until the queue is closed and drained.
  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(const Queue* q) : q_(q) { ++*this; }
    T& operator*() const { return *cur_; }
    Iterator& operator++() {
      cur_ = q_->Get();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const Iterator& it, std::default_sentinel_t) { return !it.cur_.has_value(); }

   private:
    const Queue* q_ = nullptr;
    mutable std::optional<T> cur_;
  };
  Iterator begin() const { return Iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  template <typename U, typename F>
  friend class RecvCase;
  template <typename U, typename F>
  friend class SendCase;
  template <typename U, typename F>
  friend class FillCase;

  std::shared_ptr<internal::QueueState<T>> state_;
};

}  // namespace qs::core
