#include "core/select.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace qs::core::internal {
namespace {

// The parked operations of c's kind on its queue.
WaitList& ListOf(CaseBase* c) {
  switch (c->kind_) {
    case CaseBase::Kind::kRecv: return c->core_->recvq_;
    case CaseBase::Kind::kFill: return c->core_->fillq_;
    default: return c->core_->sendq_;
  }
}

constexpr size_t kNone = static_cast<size_t>(-1);

// Cheap per-thread randomness for the order in which ready cases are polled.
uint32_t NextRandom() {
  thread_local uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&x) >> 4) | 1u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The distinct queues of one Select, in address order: every Select locks queues in that one
// global order, so two Selects over the same queues cannot deadlock.
class LockSet {
 public:
  LockSet(CaseBase* const* cases, size_t n) {
    if (n > inline_.size()) heap_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (QueueCore* c = cases[i]->core_) Add(c);
    }
    QueueCore** b = Data();
    std::sort(b, b + size_);
    size_ = static_cast<size_t>(std::unique(b, b + size_) - b);
  }
  void LockAll() {
    for (size_t i = 0; i < size_; ++i) Data()[i]->mu_.lock();
  }
  void UnlockAll() {
    for (size_t i = size_; i > 0; --i) Data()[i - 1]->mu_.unlock();
  }
  size_t size() const { return size_; }
  QueueCore* operator[](size_t i) { return Data()[i]; }

 private:
  void Add(QueueCore* c) {
    if (heap_.capacity() > 0) {
      heap_.push_back(c);
    } else {
      inline_[size_] = c;
    }
    ++size_;
  }
  QueueCore** Data() { return heap_.capacity() > 0 ? heap_.data() : inline_.data(); }

  std::array<QueueCore*, 8> inline_{};
  std::vector<QueueCore*> heap_;
  size_t size_ = 0;
};

}  // namespace

size_t SelectImpl(CaseBase* const* cases, size_t n) {
  size_t default_idx = kNone;
  size_t deadline_idx = kNone;
  TimePoint deadline = TimePoint::max();
  for (size_t i = 0; i < n; ++i) {
    CaseBase* c = cases[i];
    c->Prepare();
    if (c->kind_ == CaseBase::Kind::kDefault) {
      default_idx = i;
    } else if (c->kind_ == CaseBase::Kind::kDeadline && (deadline_idx == kNone || c->deadline_ < deadline)) {
      deadline_idx = i;
      deadline = c->deadline_;
    }
  }

  LockSet locks(cases, n);
  locks.LockAll();

  // Pass 1: take a ready case, polling from a random start.
  const size_t start = n > 1 ? NextRandom() % n : 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    CaseBase* c = cases[i];
    if (c->core_ == nullptr) continue;
    const QueueStatus st = c->TryLocked();
    if (st == QueueStatus::kOk || st == QueueStatus::kClosed) {
      c->ok_ = st == QueueStatus::kOk;
      locks.UnlockAll();
      return i;
    }
  }
  if (default_idx != kNone) {
    locks.UnlockAll();
    return default_idx;
  }
  if (deadline_idx != kNone && Clock::now() >= deadline) {
    locks.UnlockAll();
    return deadline_idx;
  }

  // Pass 2: park on every queue at once; the first queue to claim the waiter wins.
  Waiter w;
  for (size_t i = 0; i < n; ++i) {
    CaseBase* c = cases[i];
    if (c->core_ == nullptr) continue;
    c->node_ = WaitNode{.waiter = &w, .elem = c->Elem(), .want = c->want_};
    ListOf(c).PushBack(&c->node_);
  }
  // A send parked on a rendezvous queue fills it for a fill case of another Select.
  for (size_t i = 0; i < n; ++i) {
    if (cases[i]->kind_ == CaseBase::Kind::kSend && cases[i]->core_ != nullptr) cases[i]->core_->WakeFilledLocked(nullptr);
  }
  locks.UnlockAll();

  WaitNode* fired = deadline_idx != kNone && deadline != TimePoint::max() ? w.ParkUntil(deadline) : w.Park();

  // The nodes live in the cases, which the caller may destroy once we return: take the ones
  // that were not completed off their queues.
  for (size_t q = 0; q < locks.size(); ++q) {
    QueueCore* core = locks[q];
    std::lock_guard lk(core->mu_);
    for (size_t i = 0; i < n; ++i) {
      CaseBase* c = cases[i];
      if (c->core_ != core) continue;
      ListOf(c).Remove(&c->node_);
    }
  }

  if (fired == nullptr) return deadline_idx;
  for (size_t i = 0; i < n; ++i) {
    if (&cases[i]->node_ == fired) {
      cases[i]->ok_ = fired->ok;
      return i;
    }
  }
  return deadline_idx;  // not reached: the fired node is one of ours
}

}  // namespace qs::core::internal
