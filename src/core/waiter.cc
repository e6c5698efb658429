#include "core/waiter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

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
  // Once kWoken is visible the parked thread may return and destroy this Waiter. The wake-up
  // call only names the state word's address: the kernel reads nothing there, and finds no
  // sleeper at it when the thread has gone (or a later waiter sleeping at the same address
  // wakes, sees its own state unchanged and sleeps again).
  int* const word = reinterpret_cast<int*>(&state_);
  if ((state_.exchange(kWoken, std::memory_order_acq_rel) & kSleeping) == 0) return;
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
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

bool Waiter::SleepUntilWoken(const TimePoint* deadline) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  int* const word = reinterpret_cast<int*>(&state_);
  timespec at{};
  if (deadline != nullptr) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  for (;;) {
    const int v = state_.load(std::memory_order_acquire);
    if ((v & kOwnerMask) == kWoken) return true;
    // Sleeps only while the word still holds v; a wake-up, a signal or a spurious return all
    // lead back to the check above. The deadline is absolute, on the monotonic clock that
    // Clock reads.
    const long r = deadline != nullptr
                       ? syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, v, &at, nullptr, FUTEX_BITSET_MATCH_ANY)
                       : syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, v, nullptr, nullptr, 0);
    if (r != 0 && errno == ETIMEDOUT) {
      return (state_.load(std::memory_order_acquire) & kOwnerMask) == kWoken;
    }
  }
}

WaitNode* Waiter::Park() {
  if (SpinForWake()) return fired_;
  if (!AnnounceSleep()) return fired_;
  (void)SleepUntilWoken(nullptr);
  return fired_;
}

WaitNode* Waiter::ParkUntil(TimePoint deadline) {
  if (SpinForWake()) return fired_;
  if (!AnnounceSleep()) return fired_;
  if (SleepUntilWoken(&deadline)) return fired_;
  int v = state_.load(std::memory_order_acquire);
  while ((v & kOwnerMask) == kParked) {
    if (state_.compare_exchange_weak(v, (v & ~kOwnerMask) | kClaimed, std::memory_order_acq_rel)) return nullptr;
  }
  // A queue claimed this waiter just before the deadline and is completing the hand-over; it
  // saw kSleeping, so it will make the wake-up call.
  (void)SleepUntilWoken(nullptr);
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
