#include "queryagent/fanout.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "core/batch.h"
#include "log/log.h"

namespace qs::queryagent {

namespace {
constexpr std::size_t kBatch = 512;
// Between batches the fan-out lets this many events gather, for at most kLinger, so that a
// decoder in full flow wakes it once per batch rather than once per hand-over. The events queue
// holds more than a millisecond's worth at the decoders' rate, and a full one only makes the
// decoder wait: nothing is lost on this side of the fan-out. The batch is what each output gets
// at once; a dropping output holds a few of them.
constexpr std::size_t kGather = 256;
constexpr auto kLinger = std::chrono::milliseconds(2);
// Losses are summed up at most this often instead of a line per lost event.
constexpr auto kDropLogInterval = std::chrono::minutes(1);
}  // namespace

FanOutResult FanOut(const EventQueue& in, std::size_t capacity, int blocking, int dropping) {
  FanOutResult r;
  const std::size_t n = static_cast<std::size_t>(std::max(blocking, 0) + std::max(dropping, 0));
  for (std::size_t i = 0; i < n; ++i) r.outputs.emplace_back(capacity);
  r.dropped = std::make_shared<std::vector<std::atomic<std::uint64_t>>>(n);
  const std::size_t nblocking = static_cast<std::size_t>(std::max(blocking, 0));
  r.task = core::Go("FanOut", [in, outs = r.outputs, dropped = r.dropped, nblocking] {
    std::vector<proto::mongo::QueryEventPtr> batch, copy;
    std::vector<std::uint64_t> logged(outs.size(), 0);
    auto last_log = std::chrono::steady_clock::time_point{};
    core::Gatherer<proto::mongo::QueryEventPtr> gather(in, kBatch, std::min(kGather, in.Cap() / 2), kLinger);
    for (;;) {
      batch.clear();
      const std::size_t taken = gather.Next(batch);
      if (taken == 0) break;
      // Each output gets the batch under one lock and at most one wake-up; the last one takes
      // the events themselves, the others copies.
      for (std::size_t i = 0; i < outs.size(); ++i) {
        std::span<proto::mongo::QueryEventPtr> items(batch);
        if (i + 1 < outs.size()) {
          copy.assign(batch.begin(), batch.end());
          items = std::span(copy);
        }
        if (i < nblocking) {
          (void)outs[i].PutBatch(items);
        } else if (const std::size_t put = outs[i].TryPutBatch(items); put < taken && !outs[i].IsClosed()) {
          // What found no room is lost to this output; a closed output refused rather than lost.
          (*dropped)[i].fetch_add(taken - put, std::memory_order_relaxed);
        }
        copy.clear();
      }
      if (const auto now = std::chrono::steady_clock::now(); now - last_log >= kDropLogInterval) {
        bool any = false;
        for (std::size_t i = nblocking; i < outs.size(); ++i) {
          const std::uint64_t d = (*dropped)[i].load(std::memory_order_relaxed);
          if (d != logged[i]) {
            log::Printf("Fanout did not write to channel! output %d lost %d events (%d in all)", i, d - logged[i], d);
            logged[i] = d;
            any = true;
          }
        }
        if (any) last_log = now;
      }
    }
    for (std::size_t i = nblocking; i < outs.size(); ++i) {
      const std::uint64_t d = (*dropped)[i].load(std::memory_order_relaxed);
      if (d != logged[i]) log::Printf("Fanout did not write to channel! output %d lost %d events (%d in all)", i, d - logged[i], d);
    }
    for (const auto& o : outs) o.Close();
  });
  return r;
}

}  // namespace qs::queryagent
