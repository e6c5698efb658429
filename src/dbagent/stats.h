// SampleStats: hands every query's digest to the digest queue, writes the query log, runs the
// sample filter chain and turns chosen events into query samples, reporting each decision to
// the digest tracker as a digest state.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "apiclient/records.h"
#include "core/clock.h"
#include "core/queue.h"
#include "dbagent/querylog.h"
#include "proto/mongo/query_event.h"
#include "queryagent/filter/filter.h"

namespace qs::dbagent {

// Answers of QueueQueryDigest.
inline constexpr int kDigestQueued = 1;  // new: queued for the API
inline constexpr int kDigestKnown = 2;   // already known
inline constexpr int kDigestFull = 3;    // queue full: lost for now, queued again next time

// Where new digests go (the digest queue sends them to the API in batches).
class DigestQueue {
 public:
  virtual ~DigestQueue() = default;
  virtual int QueueQueryDigest(std::uint64_t query_id, std::string_view digest) = 0;
};

// The outcome of one decision, for the digest tracker.
using SampleDigestState = std::uint8_t;
inline constexpr SampleDigestState kStateSampleSent = 0;
inline constexpr SampleDigestState kStateSampleLost = 1;
inline constexpr SampleDigestState kStateAudit = 2;
inline constexpr SampleDigestState kStateImportant = 3;
inline constexpr SampleDigestState kStateRateLimited = 4;
inline constexpr SampleDigestState kStateDropped = 5;
inline constexpr SampleDigestState kStateDigestQueued = 6;
inline constexpr SampleDigestState kStateDigestQueueFull = 7;

using QuerySamplePtr = std::shared_ptr<const apiclient::QuerySample>;

// How many decisions of each state the statistics task made, readable from any task.
struct DecisionCounts {
  std::array<std::atomic<std::uint64_t>, 8> by_state{};
  std::uint64_t Of(SampleDigestState st) const { return by_state[st].load(std::memory_order_relaxed); }
};

struct StatsSettings {
  std::uint64_t host_id = 0;
  bool dry_run = false;
  std::int64_t max_sample_length = 4096;
  std::int64_t max_important_sample_length = 16384;
  // A truncated digest marks the sample truncated too.
  bool truncated_digest_truncates = false;
  // The time the filter chain is run with.
  std::function<core::WallTime()> now = [] { return core::WallClock::now(); };
};

struct StatsQueues {
  core::Queue<proto::mongo::QueryEventPtr> events;
  std::shared_ptr<DigestQueue> digests;         // null: none
  core::Queue<QuerySamplePtr> samples;          // nil: sampling is off
  core::Queue<SampleDigestState> digest_states;  // nil: none
  std::shared_ptr<QueryLog> query_log;          // null: no query log
  std::shared_ptr<DecisionCounts> decisions = nullptr;  // null: not counted
};

// The chain of this agent's filters that need no shared state: eligibility, long-running
// (when min_family_time > 0), errors, drop-unsampled, own queries. The probability, rate-limit,
// audit, debug and pattern filters plug in between, in the order the chain documents.
queryagent::filter::FilterChain DefaultChain(double min_family_time);

// The text cut to at most limit bytes, never inside a UTF-8 character.
std::string_view CutText(std::string_view text, std::size_t limit);

class Stats {
 public:
  Stats(StatsQueues q, StatsSettings s, queryagent::filter::FilterChain chain);
  void Add(const queryagent::filter::Event& e) { Add(e, s_.now()); }
  // The same, with the filters run at now: a batch of events taken at once shares one reading
  // of the clock.
  void Add(const queryagent::filter::Event& e, core::WallTime now);
  core::WallTime Now() const { return s_.now(); }

 private:
  void SendState(SampleDigestState st);
  QuerySamplePtr BuildSample(const queryagent::filter::Event& e, queryagent::filter::Result r);

  StatsQueues q_;
  StatsSettings s_;
  queryagent::filter::FilterChain chain_;
};

// The task: runs until the event queue is closed.
void SampleStats(const StatsQueues& q, StatsSettings s, queryagent::filter::FilterChain chain);

}  // namespace qs::dbagent
