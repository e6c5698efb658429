// Waiting on several queues, signals and deadlines at once, taking exactly one ready case.
//
//   switch (Select(Recv(events, [&](std::optional<Event> ev) { ... }),  // nullopt: closed
//                  Recv(stop),                                         // a Signal
//                  Send(out, item, [&](bool sent) { ... }),            // false: out closed
//                  Timeout(200ms))) {                                  // or Deadline(tp)
//     case 3: ...  // the index of the case taken, in argument order
//   }
//
// Filled(q, n) is ready once q holds n items (all it can hold, if n is more) or is closed, and
// takes nothing: the caller takes them itself (TryGetBatch). With a Timeout beside it, a consumer
// of a busy queue lets items gather and is woken once per batch rather than once per put (see
// core/batch.h). Its handler takes bool: false when q is closed and drained.
//
// A Default() case makes the Select non-blocking. Handlers are optional and run after every
// queue lock is released. A Recv handler takes std::optional<T> (by value or reference) or
// nothing; a Send handler takes bool or nothing; the others take nothing. A case object
// without a handler can also be kept and inspected after the Select:
//
//   auto ev = Recv(events);
//   if (Select(ev, Timeout(1s)) == 0 && ev.Value()) Handle(*ev.Value());
//
// Receiving from a closed and drained queue (or a raised Signal) is always ready, as is sending
// to a closed queue (the send is refused). A nil queue is never ready. When several cases are
// ready one is picked at random, so no case starves. No case is taken twice and no item is lost
// when Selects race on one queue.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/clock.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/waiter.h"

namespace qs::core {

// Handler placeholder of a case without one.
struct NoHandler {};

namespace internal {

class CaseBase {
 public:
  enum class Kind { kRecv, kSend, kFill, kDeadline, kDefault };

  CaseBase(Kind kind, QueueCore* core) : kind_(kind), core_(core) {}
  virtual ~CaseBase() = default;

  // Clears what a previous Select left in this case.
  virtual void Prepare() { ok_ = false; }
  // Recv/send attempt, with core_->mu_ held: kOk, kClosed, or kEmpty/kFull (not ready).
  virtual QueueStatus TryLocked() { return QueueStatus::kEmpty; }
  // What a parked node of this case points at (see WaitNode::elem).
  virtual void* Elem() { return nullptr; }
  // Runs the handler of the case that was taken.
  virtual void Finish() = 0;

  Kind kind_;
  QueueCore* core_;  // nullptr: deadline, default, or a nil queue
  TimePoint deadline_{};
  size_t want_ = 0;  // kFill: the items it waits for
  WaitNode node_;
  bool ok_ = false;
};

// Returns the index of the case taken; its ok_ (and value) are filled in.
size_t SelectImpl(CaseBase* const* cases, size_t n);

template <typename F>
void CallNoArgs(F& f) {
  if constexpr (!std::is_same_v<F, NoHandler>) {
    static_assert(std::is_invocable_v<F&>, "this case's handler takes no arguments");
    std::invoke(f);
  }
}

// A handler that takes bool gets the case's outcome; one without arguments is just called.
template <typename F>
void CallWithOk(F& f, bool ok) {
  if constexpr (std::is_invocable_v<F&, bool>) {
    std::invoke(f, ok);
  } else {
    CallNoArgs(f);
  }
}

}  // namespace internal

template <typename T, typename F = NoHandler>
class RecvCase final : public internal::CaseBase {
 public:
  static constexpr bool kIsDefault = false;

  explicit RecvCase(Queue<T> q, F f = {})
      : CaseBase(Kind::kRecv, q.state_.get()), q_(std::move(q)), f_(std::move(f)) {}

  // After this case was taken: the item, or nullopt when the queue was closed and drained.
  std::optional<T>& Value() { return value_; }
  bool Closed() const { return !ok_; }

  void Prepare() override {
    ok_ = false;
    value_.reset();
  }
  QueueStatus TryLocked() override { return q_.state_->TryRecvLocked(value_); }
  void* Elem() override { return &value_; }
  void Finish() override {
    if constexpr (std::is_invocable_v<F&, std::optional<T>&&>) {
      std::invoke(f_, std::move(value_));
    } else {
      internal::CallNoArgs(f_);
    }
  }

 private:
  Queue<T> q_;  // keeps the queue alive for as long as the case may be parked on it
  std::optional<T> value_;
  F f_;
};

template <typename T, typename F = NoHandler>
class SendCase final : public internal::CaseBase {
 public:
  static constexpr bool kIsDefault = false;

  SendCase(Queue<T> q, T value, F f = {})
      : CaseBase(Kind::kSend, q.state_.get()), q_(std::move(q)), value_(std::move(value)), f_(std::move(f)) {}

  // After this case was taken: true when the item went in, false when the queue was closed.
  bool Sent() const { return ok_; }
  // The item, still here when this case was not taken or the send was refused.
  T& Item() { return value_; }

  QueueStatus TryLocked() override { return q_.state_->TrySendLocked(value_); }
  void* Elem() override { return &value_; }
  void Finish() override { internal::CallWithOk(f_, ok_); }

 private:
  Queue<T> q_;
  T value_;
  F f_;
};

template <typename T, typename F = NoHandler>
class FillCase final : public internal::CaseBase {
 public:
  static constexpr bool kIsDefault = false;

  FillCase(Queue<T> q, size_t want, F f = {}) : CaseBase(Kind::kFill, q.state_.get()), q_(std::move(q)), f_(std::move(f)) {
    want_ = want;
  }

  // After this case was taken: false when the queue was closed and drained.
  bool HasItems() const { return ok_; }

  QueueStatus TryLocked() override {
    const internal::QueueCore& s = *q_.state_;
    if (!s.FilledLocked(want_)) return QueueStatus::kEmpty;
    return s.HasItemLocked() ? QueueStatus::kOk : QueueStatus::kClosed;
  }
  void Finish() override { internal::CallWithOk(f_, ok_); }

 private:
  Queue<T> q_;  // keeps the queue alive for as long as the case may be parked on it
  F f_;
};

template <typename F = NoHandler>
class DeadlineCase final : public internal::CaseBase {
 public:
  static constexpr bool kIsDefault = false;
  explicit DeadlineCase(TimePoint deadline, F f = {}) : CaseBase(Kind::kDeadline, nullptr), f_(std::move(f)) {
    deadline_ = deadline;
  }
  void Finish() override { internal::CallNoArgs(f_); }

 private:
  F f_;
};

template <typename F = NoHandler>
class DefaultCase final : public internal::CaseBase {
 public:
  static constexpr bool kIsDefault = true;
  explicit DefaultCase(F f = {}) : CaseBase(Kind::kDefault, nullptr), f_(std::move(f)) {}
  void Finish() override { internal::CallNoArgs(f_); }

 private:
  F f_;
};

template <typename T>
RecvCase<T> Recv(const Queue<T>& q) {
  return RecvCase<T>(q);
}
template <typename T, typename F>
RecvCase<T, std::decay_t<F>> Recv(const Queue<T>& q, F&& f) {
  return RecvCase<T, std::decay_t<F>>(q, std::forward<F>(f));
}
inline RecvCase<Unit> Recv(const Signal& s) { return RecvCase<Unit>(s.AsQueue()); }
template <typename F>
RecvCase<Unit, std::decay_t<F>> Recv(const Signal& s, F&& f) {
  return RecvCase<Unit, std::decay_t<F>>(s.AsQueue(), std::forward<F>(f));
}

template <typename T>
FillCase<T> Filled(const Queue<T>& q, size_t want) {
  return FillCase<T>(q, want);
}
template <typename T, typename F>
FillCase<T, std::decay_t<F>> Filled(const Queue<T>& q, size_t want, F&& f) {
  return FillCase<T, std::decay_t<F>>(q, want, std::forward<F>(f));
}

template <typename T>
SendCase<T> Send(const Queue<T>& q, std::type_identity_t<T> v) {
  return SendCase<T>(q, std::move(v));
}
template <typename T, typename F>
SendCase<T, std::decay_t<F>> Send(const Queue<T>& q, std::type_identity_t<T> v, F&& f) {
  return SendCase<T, std::decay_t<F>>(q, std::move(v), std::forward<F>(f));
}

inline DeadlineCase<> Deadline(TimePoint deadline) { return DeadlineCase<>(deadline); }
template <typename F>
DeadlineCase<std::decay_t<F>> Deadline(TimePoint deadline, F&& f) {
  return DeadlineCase<std::decay_t<F>>(deadline, std::forward<F>(f));
}
// The deadline is taken when the case is made, i.e. when the Select call is evaluated.
inline DeadlineCase<> Timeout(Duration d) { return DeadlineCase<>(DeadlineAfter(d)); }
template <typename F>
DeadlineCase<std::decay_t<F>> Timeout(Duration d, F&& f) {
  return DeadlineCase<std::decay_t<F>>(DeadlineAfter(d), std::forward<F>(f));
}

inline DefaultCase<> Default() { return DefaultCase<>(); }
template <typename F>
DefaultCase<std::decay_t<F>> Default(F&& f) {
  return DefaultCase<std::decay_t<F>>(std::forward<F>(f));
}

// Waits until one case is ready, takes it, runs its handler and returns its index.
template <typename... Cases>
size_t Select(Cases&&... cases) {
  static_assert(sizeof...(Cases) > 0, "Select needs at least one case");
  static_assert((std::is_base_of_v<internal::CaseBase, std::remove_cvref_t<Cases>> && ...),
                "Select takes Recv, Filled, Send, Deadline, Timeout and Default cases");
  static_assert((static_cast<int>(std::remove_cvref_t<Cases>::kIsDefault) + ...) <= 1,
                "at most one Default case");
  internal::CaseBase* arr[] = {static_cast<internal::CaseBase*>(&cases)...};
  const size_t i = internal::SelectImpl(arr, sizeof...(Cases));
  arr[i]->Finish();
  return i;
}

}  // namespace qs::core
