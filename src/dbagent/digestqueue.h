// The digest queue: remembers which query ids were already announced to the API, queues new
// ones without ever making the statistics task wait, and a sender task announces them in
// batches on each tick, growing the batch under a sustained backlog and shrinking it when the
// API fails.
//
//   auto q = NewDigestQueue(settings, send, ticks);   // starts the sender
//   q->QueueQueryDigest(id, digest);                   // from the statistics task
//   q->Close();   // the sender announces what it holds, all at once, and ends; Close waits for it
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "apiclient/records.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/task.h"
#include "dbagent/stats.h"
#include "proto/utils/u64lru/u64lru.h"

namespace qs::dbagent {

struct DigestQueueSettings {
  std::int64_t queue_size = 500;         // "digest-queue-size"
  std::int64_t set_capacity = 20000;     // "max-query-slots"; only the low 32 bits count
  std::int64_t obfuscation = 0;          // "query-obfuscation": above 1 only ids are announced
};

// Announces records to the API (the queries resource); the error is all that is used.
using SendDigestsFunc = std::function<std::expected<void, core::Error>(const std::vector<apiclient::Query>&)>;

// Whether the settings can be built; the error says why not.
std::expected<void, core::Error> CheckDigestQueueSettings(const DigestQueueSettings& s);

class ApiDigestQueue final : public DigestQueue {
 public:
  static constexpr std::size_t kFirstBatch = 64;

  ApiDigestQueue(const DigestQueueSettings& s, SendDigestsFunc send, core::Queue<core::WallTime> ticks,
                 std::function<void()> quit);
  ~ApiDigestQueue() override;

  // 1 newly queued, 2 ignored (id 0, empty digest, already announced), 3 discarded (full).
  int QueueQueryDigest(std::uint64_t query_id, std::string_view digest) override;

  // Closes the input; the sender announces every record it holds or finds queued in one call
  // and ends. Returns once it has. Idempotent.
  void Close();

  // For tests: the batch size the next tick sends at most, and how many ticks were handled.
  std::size_t BatchSize() const;
  std::uint64_t TicksHandled() const { return ticks_handled_.load(); }

 private:
  void Run();
  // The final announcement: everything pending plus everything still queued.
  void FlushAll(std::vector<apiclient::Query>& pending);
  bool Flush(const std::vector<apiclient::Query>& records, std::size_t n);

  std::size_t queue_size_;
  std::int64_t obfuscation_;
  SendDigestsFunc send_;
  core::Queue<core::WallTime> ticks_;
  std::function<void()> quit_;
  core::Queue<apiclient::Query> digests_;
  core::Signal closing_;

  std::mutex dict_mu_;
  proto::utils::u64lru::Lru dict_;

  mutable std::mutex batch_mu_;
  std::size_t batch_ = kFirstBatch;

  std::atomic<std::uint64_t> ticks_handled_{0};
  std::once_flag close_once_;
  core::Task sender_;
};

// Builds the queue and starts its sender on ticks (one a second). An error when the settings
// cannot be built (CheckDigestQueueSettings).
std::expected<std::shared_ptr<ApiDigestQueue>, core::Error> NewDigestQueue(const DigestQueueSettings& s,
                                                                         SendDigestsFunc send,
                                                                         core::Queue<core::WallTime> ticks,
                                                                         std::function<void()> quit = {});

}  // namespace qs::dbagent
