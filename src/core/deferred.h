// Puts that a busy thread holds back and hands over in batches.
//
//   capture loop:  core::DeferScope scope;        // this thread's puts may now be held back
//                  for (...) {
//                    ... decoders call core::PutDeferred(events, std::move(ev)) ...
//                    core::FlushDeferred();         // before waiting for more input
//                  }                                // the scope's end flushes the rest
//
// A thread that produces item after item would otherwise take the queue's lock, and often wake
// its consumer with a system call, for every item. Within a DeferScope the items collect in a
// per-thread outbox and go into their queue together (one lock, at most one wake-up) when the
// outbox is full, when the thread calls FlushDeferred (it has nothing more at hand and is about
// to wait), or when the outermost scope ends. Outside any scope a deferred put is an ordinary
// one, so code that calls the producers directly (tests, tools) sees every item at once.
//
// The owner of a scope must flush before anything that may wait for long (reading input,
// sleeping, handing work to another thread that produces into the same queue): held items wait
// until then. Items keep their order per thread and per queue; a put to another queue first
// hands over what was held for the previous one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/queue.h"

namespace qs::core {

// Items an outbox holds before it hands them over on its own.
inline constexpr std::size_t kDeferredBatch = 128;
// How long a thread that is busy without pause may hold items (see FlushDeferredIfOlder).
inline constexpr Duration kDeferredMaxHold = std::chrono::milliseconds(5);

namespace internal {

class OutboxBase {
 public:
  virtual void Flush() = 0;
  virtual void Release() = 0;  // flushes and lets go of the queue

 protected:
  ~OutboxBase() = default;
};

// The calling thread's deferral state. Plain data: it outlives every outbox of the thread.
struct DeferState {
  int depth = 0;
  std::size_t held = 0;          // items held over all outboxes
  TimePoint oldest{};            // when the first held item came, valid while held > 0
  OutboxBase* outboxes[8] = {};  // one per item type the thread has put deferred
  std::size_t count = 0;
};

DeferState& ThisThreadDefer();
// Registers an outbox of the calling thread (once per item type and thread).
void RegisterOutbox(OutboxBase* o);

template <typename T>
class Outbox final : public OutboxBase {
 public:
  Outbox() {
    items_.reserve(kDeferredBatch);
    RegisterOutbox(this);
  }

  void Add(const Queue<T>& q, T&& v, bool dropping, std::uint64_t* lost) {
    if (!(q == queue_) || dropping != dropping_ || lost != lost_) {
      Flush();
      queue_ = q;
      dropping_ = dropping;
      lost_ = lost;
    }
    DeferState& d = ThisThreadDefer();
    if (d.held++ == 0) d.oldest = Clock::now();
    items_.push_back(std::move(v));
    if (items_.size() >= kDeferredBatch) Flush();
  }

  void Flush() override {
    if (items_.empty()) return;
    DeferState& d = ThisThreadDefer();
    d.held -= items_.size();
    if (dropping_) {
      const std::size_t in = queue_.TryPutBatch(std::span<T>(items_));
      if (lost_ != nullptr) *lost_ += items_.size() - in;
    } else {
      (void)queue_.PutBatch(std::span<T>(items_));  // a closed queue refuses them, as Put would
    }
    items_.clear();
  }

  void Release() override {
    Flush();
    queue_ = Queue<T>();
  }

 private:
  Queue<T> queue_;
  bool dropping_ = false;
  std::uint64_t* lost_ = nullptr;
  std::vector<T> items_;
};

template <typename T>
Outbox<T>& ThisThreadOutbox() {
  thread_local Outbox<T> box;
  return box;
}

}  // namespace internal

// While one is alive on a thread, PutDeferred on that thread holds items back. Nests; the end
// of the outermost scope hands over everything held and lets go of the queues.
class DeferScope {
 public:
  DeferScope() { ++internal::ThisThreadDefer().depth; }
  ~DeferScope();
  DeferScope(const DeferScope&) = delete;
  DeferScope& operator=(const DeferScope&) = delete;
};

// Hands over everything the calling thread holds back (waiting for room in a full queue).
void FlushDeferred();
// The same, but only once the oldest held item has waited at least max_wait: for a thread that
// is busy without pause and cannot tell when it will next run out of input.
void FlushDeferredIfOlder(Duration max_wait);
// Items the calling thread holds back.
std::size_t DeferredCount();

// Put v into q: at once outside a DeferScope, else soon (see above). Like Put, waits for room,
// and a closed queue refuses the item.
template <typename T>
void PutDeferred(const Queue<T>& q, std::type_identity_t<T> v) {
  if (internal::ThisThreadDefer().depth == 0) {
    (void)q.Put(std::move(v));
    return;
  }
  internal::ThisThreadOutbox<T>().Add(q, std::move(v), false, nullptr);
}

// As TryPut, deferred: an item that finds no room when it is handed over is dropped and, when
// lost is given, counted there (by the calling thread, at the hand-over).
template <typename T>
void TryPutDeferred(const Queue<T>& q, std::type_identity_t<T> v, std::uint64_t* lost = nullptr) {
  if (internal::ThisThreadDefer().depth == 0) {
    if (q.TryPut(std::move(v)) != QueueStatus::kOk && lost != nullptr) ++*lost;
    return;
  }
  internal::ThisThreadOutbox<T>().Add(q, std::move(v), true, lost);
}

}  // namespace qs::core
