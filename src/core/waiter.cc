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

bool Waiter::Claim() {
  int expected = kParked;
  return state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
}

void Waiter::Wake(WaitNode* fired) {
  // Notify under the lock: the parked thread may return (and destroy this Waiter) as soon as it
  // can see kWoken, which it only checks with mu_ held.
  std::lock_guard lk(mu_);
  fired_ = fired;
  state_.store(kWoken, std::memory_order_release);
  cv_.notify_one();
}

WaitNode* Waiter::Park() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return state_.load(std::memory_order_acquire) == kWoken; });
  return fired_;
}

WaitNode* Waiter::ParkUntil(TimePoint deadline) {
  std::unique_lock lk(mu_);
  auto woken = [this] { return state_.load(std::memory_order_acquire) == kWoken; };
  if (cv_.wait_until(lk, deadline, woken)) return fired_;
  int expected = kParked;
  if (state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return nullptr;
  // A queue claimed this waiter just before the deadline and is completing the hand-over.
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
  return true;
}

}  // namespace internal
}  // namespace qs::core
