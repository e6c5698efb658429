#include "core/waiter.h"

namespace qs::core {

const char* QueueStatusName(QueueStatus s) {
  switch (s) {
    case QueueStatus::kOk: return "ok";
    case QueueStatus::kFull: return "full";
    case QueueStatus::kEmpty: return "empty";
    case QueueStatus::kClosed: return "closed";
    case QueueStatus::kTimeout: return "timeout";
  }
  return "unknown";
}

namespace internal {

void WaitList::PushBack(WaitNode* n) {
  n->prev = tail_;
  n->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = n;
  } else {
    head_ = n;
  }
  tail_ = n;
  n->linked = true;
}

void WaitList::Remove(WaitNode* n) {
  if (!n->linked) return;
  if (n->prev != nullptr) {
    n->prev->next = n->next;
  } else {
    head_ = n->next;
  }
  if (n->next != nullptr) {
    n->next->prev = n->prev;
  } else {
    tail_ = n->prev;
  }
  n->prev = n->next = nullptr;
  n->linked = false;
}

WaitNode* WaitList::PopClaimed() {
  while (head_ != nullptr) {
    WaitNode* n = head_;
    Remove(n);
    if (n->waiter->Claim()) return n;
  }
  return nullptr;
}

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// About a microsecond or two: long enough to catch an item that follows closely, short
// enough that an idle receiver costs nothing noticeable before it sleeps.
constexpr int kSpins = 64;

}  // namespace

bool Waiter::Claim() {
  int v = state_.load(std::memory_order_acquire);
  while ((v & kOwnerMask) == kParked) {
    if (state_.compare_exchange_weak(v, (v & ~kOwnerMask) | kClaimed, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Waiter::Wake(WaitNode* fired) {
  fired_ = fired;
  // Once kWoken is visible the parked thread may return and destroy this Waiter: nothing here
  // touches it afterwards unless the thread announced a sleep, and then it cannot return before
  // it has seen notified_ under mu_, which is set and signalled with mu_ held.
  if ((state_.exchange(kWoken, std::memory_order_acq_rel) & kSleeping) == 0) return;
  std::lock_guard lk(mu_);
  notified_ = true;
  cv_.notify_one();
}

bool Waiter::SpinForWake() const {
  for (int i = 0; i < kSpins; ++i) {
    if ((state_.load(std::memory_order_acquire) & kOwnerMask) == kWoken) return true;
    CpuRelax();
  }
  return false;
}

bool Waiter::AnnounceSleep() {
  return (state_.fetch_or(kSleeping, std::memory_order_acq_rel) & kOwnerMask) != kWoken;
}

WaitNode* Waiter::Park() {
  if (SpinForWake()) return fired_;
  std::unique_lock lk(mu_);
  if (!AnnounceSleep()) return fired_;
  cv_.wait(lk, [this] { return notified_; });
  return fired_;
}

WaitNode* Waiter::ParkUntil(TimePoint deadline) {
  if (SpinForWake()) return fired_;
  std::unique_lock lk(mu_);
  if (!AnnounceSleep()) return fired_;
  auto woken = [this] { return notified_; };
  if (cv_.wait_until(lk, deadline, woken)) return fired_;
  int v = state_.load(std::memory_order_acquire);
  while ((v & kOwnerMask) == kParked) {
    if (state_.compare_exchange_weak(v, (v & ~kOwnerMask) | kClaimed, std::memory_order_acq_rel)) return nullptr;
  }
  // A queue claimed this waiter just before the deadline and is completing the hand-over; it
  // saw kSleeping, so it will notify.
  cv_.wait(lk, woken);
  return fired_;
}

bool QueueCore::CloseLocked() {
  if (closed_) return false;
  closed_ = true;
  for (WaitList* l : {&recvq_, &sendq_}) {
    while (WaitNode* n = l->PopClaimed()) {
      n->ok = false;
      n->waiter->Wake(n);
    }
  }
  while (WaitNode* n = fillq_.PopClaimed()) {
    n->ok = HasItemLocked();
    n->waiter->Wake(n);
  }
  return true;
}

void QueueCore::WakeFilledSlow(DeferredWake* wake) {
  for (WaitNode* n = fillq_.Front(); n != nullptr;) {
    WaitNode* const next = n->next;
    if (FilledLocked(n->want)) {
      fillq_.Remove(n);
      // A waiter claimed elsewhere no longer wants this node: dropping it is all there is to do.
      if (n->waiter->Claim()) {
        n->ok = HasItemLocked();
        if (wake != nullptr) {
          wake->Add(n);
        } else {
          n->waiter->Wake(n);
        }
      }
    }
    n = next;
  }
}

}  // namespace internal
}  // namespace qs::core
