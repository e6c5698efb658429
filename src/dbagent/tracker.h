// TrackSamplesDigests: counts every sample and digest decision of the statistics task, publishes
// the counts each second, and watches the rate of new digests. When that rate stays high the
// digest level is raised (coarser digests, fewer distinct queries) and the API is told with a
// "High Distinct Query Rate" event.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "apiclient/records.h"
#include "core/aggregator/sample.h"
#include "core/clock.h"
#include "core/queue.h"
#include "dbagent/stats.h"
#include "ratedetector/ratedetector.h"

namespace qs::dbagent {

struct TrackerSettings {
  std::uint64_t host_id = 0;
  bool dry_run = false;
  double max_avg_digest_rate = 10;   // "max-avg-digest-rate"
  bool autolimit_digest_rate = true;  // "autolimit-digest-rate"
  // Raises the digest level one step; false when it is already at the top.
  std::function<bool()> increase_level;
  // Reports an event to the API. Called on the tracker's task; it must not wait for the API
  // (the statistics task waits for the tracker when its state queue is full).
  std::function<void(apiclient::Event)> send_event;
  std::function<core::WallTime()> now = [] { return core::WallClock::now(); };
};

struct TrackerQueues {
  core::Queue<SampleDigestState> states;
  core::Queue<core::WallTime> ticks;
  core::Queue<core::aggregator::Sample> samples;
};

class Tracker {
 public:
  explicit Tracker(TrackerSettings s);
  void Add(SampleDigestState v) { Add(v, s_.now()); }
  // The same, counted at now: a burst of states taken at once shares one reading of the clock.
  void Add(SampleDigestState v, core::WallTime now);
  // Every state of states in turn, counted at now: the same as Add of each, for a fraction of
  // its cost (the rate detector is told the burst's new digests once).
  void AddAll(std::span<const SampleDigestState> states, core::WallTime now);
  core::WallTime Now() const { return s_.now(); }
  // The metric sample for the tick at t; also raises the level when the rate is high.
  core::aggregator::Sample Tick(core::WallTime t);
  const std::array<std::uint64_t, 8>& Counters() const { return counters_; }
  const ratedetector::Detector& Detector() const { return detector_; }

 private:
  TrackerSettings s_;
  std::array<std::uint64_t, 8> counters_{};
  ratedetector::Detector detector_;
};

// The task body: ends when either queue is closed.
void TrackSamplesDigests(const TrackerQueues& q, TrackerSettings s);

// An event sender that hands each event to a short task of its own, bounded by the API
// client's time-out, so that a slow API never holds up the caller.
// on_failure is told of an event that could not be sent.
std::function<void(apiclient::Event)> DetachedEventSender(
    std::function<std::expected<void, core::Error>(const apiclient::Event&)> create,
    std::function<void(const apiclient::Event&, const core::Error&)> on_failure);
// The failure report of the "High Distinct Query Rate" event.
void QueryRateEventFailed(const apiclient::Event& ev, const core::Error& err);

}  // namespace qs::dbagent
