// Consuming a queue in batches: for consumers that keep up with a busy producer and only need
// the items soon, not at once (statistics, counters, writers).
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/queue.h"
#include "core/select.h"

namespace qs::core {

// Calls fn(T&) for every item of q, in order, until q is closed and drained. Items are taken
// up to max at a time; after a batch smaller than half of max the consumer pauses for linger
// before taking the next, so that a producer in full flow fills batches instead of waking the
// consumer for each item (each wake-up is a system call on both sides). An idle queue costs
// nothing: the consumer waits for the first item. An item waits at most about linger longer
// than it would otherwise; keep linger well below what the queue's capacity holds at the
// producer's peak rate.
template <typename T, typename F>
void ConsumeBatched(const Queue<T>& q, size_t max, Duration linger, F&& fn) {
  std::vector<T> batch;
  for (;;) {
    batch.clear();
    const size_t n = q.GetBatch(batch, max);
    if (n == 0) return;
    for (T& item : batch) fn(item);
    if (n < max / 2 && linger > Duration::zero()) std::this_thread::sleep_for(linger);
  }
}

// For a consumer that waits on several queues at once (a select with ticks): call after taking
// an item of q. When that left q empty the consumer pauses for linger, so that a producer in full
// flow refills it meanwhile and the next items are taken without waking the consumer (a system
// call on both sides) for each; a consumer that is behind never pauses.
template <typename T>
void PauseWhenDrained(const Queue<T>& q, Duration linger) {
  if (q.Len() == 0) std::this_thread::sleep_for(linger);
}

// Lets the items of a busy queue gather between a consumer's batches. After a batch the consumer
// waits until want items are there, the queue is closed or linger has passed, instead of being
// woken by the producer's next put: a producer in full flow then wakes it once per want items
// (each wake-up is a system call on both sides and a switch of threads). A queue still empty
// once the linger is over is waited on for its next item as usual, so an idle queue costs no
// wake-ups, and an item waits at most about linger longer than it would otherwise. Keep want
// well below the queue's capacity, so that the producer need not wait for room meanwhile.
//
//   alone:        Gatherer g(q, 512, 256, 1ms);  while (g.Next(batch) > 0) { ...; batch.clear(); }
//   in a Select:  Select(g.Ready([&](bool items) { ... }), g.Linger([&] { ... }), Recv(ticks, ...));
//                 then, when either of the first two fired, g.Take(batch)
template <typename T>
class Gatherer {
 public:
  Gatherer(Queue<T> q, size_t max, size_t want, Duration linger)
      : q_(std::move(q)), max_(max), want_(want), linger_(linger) {}

  // Ready once the next batch may be taken (its handler, when given, takes bool: false when the
  // queue is closed and drained); Linger is ready when the wait for a full batch is over.
  FillCase<T> Ready() const { return Filled(q_, gathering_ ? want_ : 1); }
  template <typename F>
  FillCase<T, std::decay_t<F>> Ready(F&& f) const {
    return Filled(q_, gathering_ ? want_ : 1, std::forward<F>(f));
  }
  DeadlineCase<> Linger() const { return Deadline(LingerEnd()); }
  template <typename F>
  DeadlineCase<std::decay_t<F>> Linger(F&& f) const {
    return Deadline(LingerEnd(), std::forward<F>(f));
  }

  // Once Ready or Linger fired: moves up to max items to the end of out and returns how many.
  size_t Take(std::vector<T>& out) {
    const size_t n = q_.TryGetBatch(out, max_);
    gathering_ = n > 0;
    return n;
  }

  // For a consumer that waits on nothing else: waits as described above, then takes the next
  // batch into out; 0 once the queue is closed and drained.
  size_t Next(std::vector<T>& out) {
    if (gathering_) {
      (void)Select(Ready(), Linger());
      if (const size_t n = Take(out); n > 0) return n;
    }
    const size_t n = q_.GetBatch(out, max_);
    gathering_ = n > 0;
    return n;
  }

  // The queue is no longer waited on: Ready and Linger are never ready again.
  void Stop() {
    q_ = Queue<T>();
    gathering_ = false;
  }

 private:
  TimePoint LingerEnd() const { return gathering_ ? DeadlineAfter(linger_) : TimePoint::max(); }

  Queue<T> q_;
  size_t max_, want_;
  Duration linger_;
  bool gathering_ = false;  // the last batch was not empty: the next one may gather
};

// The pause that PauseWhenDrained and ConsumeBatched callers use by default: far less than what
// a queue of a few hundred items holds at the decoders' peak rate.
inline constexpr Duration kConsumerLinger = std::chrono::microseconds(200);

}  // namespace qs::core
