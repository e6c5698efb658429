// Query tags to the API: ProcessTags filters the per-query tags by name, suppresses triples
// already sent with a set sketch, and sends the rest about once a minute with a budget that
// grows over time. The tag-rate detector counts distinct tag pairs per second, and
// HandleHighTagRate decides what to stop tracking when that rate stays high.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/records.h"
#include "core/aggregator/sample.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/queue.h"
#include "dbagent/metrics.h"
#include "ratedetector/ratedetector.h"
#include "sketch/set.h"

namespace qs::dbagent {

// The tag-rate detector: a pair counts as new when not certainly seen in the last
// time_threshold seconds.
class TagRate final : public TagRateDetector {
 public:
  // A sketch of max(capacity, 2 * rate * time_threshold) pairs; rate is the threshold.
  static std::expected<std::unique_ptr<TagRate>, core::Error> New(std::uint64_t capacity, std::uint32_t time_threshold,
                                                                 double rate, ratedetector::NowFunc now = ratedetector::WallSeconds);
  void AddTag(std::string_view name, std::string_view value, core::aggregator::Ts ts) override;
  void AddTagAt(std::string_view name, std::string_view value, std::uint32_t t);
  // The CRC-64 of "name=value".
  std::uint64_t TagKey(std::string_view name, std::string_view value) const override;
  void AddTagKey(std::uint64_t key, core::aggregator::Ts ts) override { AddKeyAt(key, ts.Seconds()); }
  void AddKeyAt(std::uint64_t key, std::uint32_t t);
  double PrevAverage() const override { return rate_.RealRate(); }
  bool High() const override { return rate_.HighRate(); }
  bool Primed() const override { return rate_.Primed(); }

 private:
  TagRate(sketch::lastseen32p::Sketch s, std::uint32_t time_threshold, ratedetector::Detector d)
      : sketch_(std::move(s)), rate_(std::move(d)), time_threshold_(time_threshold) {}
  sketch::lastseen32p::Sketch sketch_;
  ratedetector::Detector rate_;
  std::uint32_t time_threshold_;
  std::string key_;  // scratch: name=value
};

using SendTagsFunc = std::function<std::expected<void, core::Error>(const std::vector<apiclient::Query>&)>;

struct TagSettings {
  std::uint64_t host_id = 0;
  bool dry_run = false;
  std::int64_t max_tag_slots = 1000000;  // "max-tag-slots"
  std::function<core::WallTime()> now = [] { return core::WallClock::now(); };
  std::function<double()> random;  // uniform in [0, 1); default: a seeded generator
  SendTagsFunc send;               // absent: no API client
  std::function<void(const std::vector<apiclient::Query>&)> report;  // told what is sent
};

struct TagQueues {
  core::Queue<QueryTags> tags;
  core::Queue<core::WallTime> ticks;
  core::Queue<core::aggregator::Sample> samples;  // nil: none
};

inline constexpr std::uint32_t kFirstTagBudget = 300;
inline constexpr std::uint32_t kLastTagBudget = 3000;

// The task body: ends when either queue is closed.
void ProcessTags(const TagQueues& q, TagSettings s);

// Sends the records; a failed report is tried once more before its tags count as sent.
void SendTags(const std::vector<apiclient::Query>& records, const SendTagsFunc& send);

struct HighTagRateSettings {
  std::uint64_t host_id = 0;
  double max_avg_digest_rate = 10;
  // The hook: stop tracking this tag name.
  std::function<void(const std::string&, bool& tagging)> hook;
  // Reports an event to the API; absent: no client.
  std::function<void(apiclient::Event)> send_event;
};

// families: the per-tag families as "name.value". True when it acted.
bool HandleHighTagRate(const std::vector<std::string>& families, bool& tagging, const HighTagRateSettings& s);

}  // namespace qs::dbagent
