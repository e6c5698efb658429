// FanOut copies every query event from the decoders' one queue to several consumers: the
// blocking outputs get every event (the fan-out waits for room), the dropping outputs only
// what fits (a consumer that falls behind loses events, counted, instead of holding back the
// others).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/queue.h"
#include "core/task.h"
#include "proto/mongo/query_event.h"

namespace qs::queryagent {

using EventQueue = core::Queue<proto::mongo::QueryEventPtr>;

struct FanOutResult {
  std::vector<EventQueue> outputs;  // blocking outputs first
  core::Task task;
  // Events each output lost (always 0 for blocking outputs).
  std::shared_ptr<std::vector<std::atomic<std::uint64_t>>> dropped;
};

// Starts the fan-out task over in; it closes every output once in is closed and drained.
FanOutResult FanOut(const EventQueue& in, std::size_t capacity, int blocking, int dropping);

}  // namespace qs::queryagent
