// Parking machinery shared by queues and Select. Not part of the public interface: use
// queue.h, select.h and signal.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

#include "core/clock.h"

namespace qs::core {

// Outcome of a queue operation that did not block, or that gave up waiting.
enum class QueueStatus {
  kOk,
  kFull,     // TryPut: no space and no receiver waiting
  kEmpty,    // TryGet: nothing to take, but the queue is still open
  kClosed,   // the queue is closed (and, for receiving, drained)
  kTimeout,  // GetFor/GetUntil: the deadline passed first
};

const char* QueueStatusName(QueueStatus s);

namespace internal {

class Waiter;

// One pending operation of a parked thread on one queue: a blocked Put or Get, or one case of a
// Select. It lives on the parked thread's stack; the queue only holds it while it is linked.
struct WaitNode {
  Waiter* waiter = nullptr;
  // Receive: the std::optional<T> the item is moved into. Send: the T the item is moved from.
  void* elem = nullptr;
  // Fill: how many buffered items the parked thread waits for (see QueueCore::fillq_).
  size_t want = 0;
  // Set by whoever completes the node: true when an item moved, false when the queue closed.
  bool ok = false;
  bool linked = false;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
};

// FIFO of parked operations, guarded by the owning queue's mutex.
class WaitList {
 public:
  void PushBack(WaitNode* n);
  void Remove(WaitNode* n);  // no-op when n is not linked
  // Unlinks nodes from the front until one whose waiter it could claim; that one is returned.
  // Nodes of waiters already claimed elsewhere (another case fired, or the deadline passed) are
  // simply dropped: their owner no longer wants them.
  WaitNode* PopClaimed();
  bool Empty() const { return head_ == nullptr; }
  WaitNode* Front() const { return head_; }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// A parked thread. Exactly one party claims it (a queue completing one of its nodes, a close,
// or the thread itself when its deadline passes), so an item is never handed to a Select that
// has already taken another one.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // By a waker holding the node's queue mutex. Only the winner may touch the node afterwards.
  bool Claim();
  // By the winner of Claim, once the node's ok/elem are filled in.
  void Wake(WaitNode* fired);

  // Sleeps until woken; returns the node that completed.
  WaitNode* Park();
  // As Park, but gives up at the deadline: returns nullptr when the thread claimed itself, in
  // which case no queue will touch its nodes again once they are unlinked.
  WaitNode* ParkUntil(TimePoint deadline);

 private:
  // The low bits say who has the waiter; kSleeping is added once the parked thread is about to
  // sleep in the kernel, and only then does a waker make a system call to wake it. A hand-over
  // that arrives while the thread still spins costs the waker one atomic exchange and no system
  // call, which is most of them when items follow each other closely. The thread sleeps on the
  // state word itself: a wake-up is one system call on each side, with no lock that the woken
  // thread would first have to take back from its waker.
  enum : int { kParked = 0, kClaimed = 1, kWoken = 2, kOwnerMask = 3, kSleeping = 4 };
  // Spins briefly for a wake; true when it came.
  bool SpinForWake() const;
  // Announces the sleep. False when the wake came first (no wake-up call will follow).
  bool AnnounceSleep();
  // Sleeps until the state word is kWoken, or (with a deadline) until the deadline; true when
  // woken.
  bool SleepUntilWoken(const TimePoint* deadline);

  std::atomic<int> state_{kParked};
  WaitNode* fired_ = nullptr;
};

// A wake-up a batch operation owes a parked peer, given once the queue lock is released: woken
// under the lock, the peer would often run at once and block on that very lock (a system call on
// both sides). The node was claimed and completed under the lock, so its owner stays parked until
// then. Declare it before the lock, so that it fires after the lock's release.
struct DeferredWake {
  WaitNode* node = nullptr;
  DeferredWake() = default;
  DeferredWake(const DeferredWake&) = delete;
  DeferredWake& operator=(const DeferredWake&) = delete;
  ~DeferredWake() { Fire(); }
  // With the lock held: keeps the first wake-up for later, gives any further one at once.
  void Add(WaitNode* n) {
    if (node == nullptr) {
      node = n;
    } else {
      n->waiter->Wake(n);
    }
  }
  // Without the lock.
  void Fire() {
    if (WaitNode* n = std::exchange(node, nullptr)) n->waiter->Wake(n);
  }
};

// Type-independent part of a queue: its lock, bookkeeping and parked operations.
class QueueCore {
 public:
  explicit QueueCore(size_t capacity) : cap_(capacity) {}
  QueueCore(const QueueCore&) = delete;
  QueueCore& operator=(const QueueCore&) = delete;

  // With mu_ held: marks the queue closed and completes every parked operation with ok=false
  // (a fill wait: ok when items are left to take). Returns false when it was already closed.
  bool CloseLocked();

  // With mu_ held: whether a fill wait for want items is over: the buffer holds that many (all
  // it can hold, when want is more), a sender is parked on a rendezvous queue, or the queue is
  // closed.
  bool FilledLocked(size_t want) const {
    if (closed_) return true;
    if (cap_ == 0) return !sendq_.Empty();
    return len_ >= std::clamp<size_t>(want, 1, cap_);
  }
  // With mu_ held: whether there is an item to take.
  bool HasItemLocked() const { return len_ > 0 || (cap_ == 0 && !sendq_.Empty()); }
  // With mu_ held, after items came in: completes the fill waits that are now over, waking their
  // owners through wake when given, else at once.
  void WakeFilledLocked(DeferredWake* wake) {
    if (!fillq_.Empty()) WakeFilledSlow(wake);
  }

  std::mutex mu_;
  const size_t cap_;
  size_t len_ = 0;
  bool closed_ = false;
  WaitList recvq_;
  WaitList sendq_;
  // Consumers waiting for several items to gather before they take them: a producer in full flow
  // wakes such a consumer once per batch instead of once per put. They take nothing themselves.
  WaitList fillq_;

 private:
  void WakeFilledSlow(DeferredWake* wake);
};

}  // namespace internal
}  // namespace qs::core
