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

// The pause that PauseWhenDrained and ConsumeBatched callers use by default: far less than what
// a queue of a few hundred items holds at the decoders' peak rate.
inline constexpr Duration kConsumerLinger = std::chrono::microseconds(200);

}  // namespace qs::core
