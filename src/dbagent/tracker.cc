#include "dbagent/tracker.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/identity.h"
#include "core/batch.h"
#include "core/select.h"
#include "core/task.h"
#include "core/uuid/uuid.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::dbagent {

namespace {

// States taken from the queue between two looks at the ticks.
constexpr std::size_t kStateBurst = 512;
// States let gather between bursts (see core::Gatherer): the statistics task hands them over
// in runs, and this task is woken once per this many (or per full queue) in full flow.
constexpr std::size_t kStateGather = 256;
constexpr auto kStateLinger = std::chrono::milliseconds(3);

using core::aggregator::kTypeGauge;
using core::aggregator::kTypeTotal;

constexpr std::array<std::string_view, 8> kSuffixes = {
    ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput",   ".samples_important.tput",
    ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",    ".digests_discarded.tput",
};

std::string Prefix() { return "agents." + std::string(common::AgentMetricName); }

std::int64_t UnixSeconds(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Tracker::Tracker(TrackerSettings s)
    : s_(std::move(s)), detector_(s_.max_avg_digest_rate, [now = s_.now] { return UnixSeconds(now()); }) {}

void Tracker::Add(SampleDigestState v, core::WallTime now) { AddAll(std::span<const SampleDigestState>(&v, 1), now); }

void Tracker::AddAll(std::span<const SampleDigestState> states, core::WallTime now) {
  if (states.empty()) return;
  std::array<std::uint64_t, 8> counts{};
  for (const SampleDigestState v : states) {
    if (v > kStateDigestQueueFull) {
      log::Warnln("Unknown Sample status sent to TrackSamplesDigests", static_cast<int>(v));
    } else {
      ++counts[v];
    }
  }
  for (std::size_t i = 0; i < counts.size(); ++i) counters_[i] += counts[i];
  // Within one second the detector only sums what it is told: one call with the sum is the
  // same as one per state.
  detector_.Inc(UnixSeconds(now), static_cast<double>(counts[kStateDigestQueued]));
}

core::aggregator::Sample Tracker::Tick(core::WallTime t) {
  const std::string a = Prefix();
  core::aggregator::Sample sample;
  sample.Host = s_.host_id;
  sample.Timestamp = core::aggregator::Ts::FromTime(t);
  for (std::size_t i = 0; i < kSuffixes.size(); ++i) {
    sample.Add(a + std::string(kSuffixes[i]), static_cast<double>(counters_[i]), kTypeTotal);
  }
  const double rate = detector_.Rate();
  sample.Add(a + ".digests.avg_tput", rate, kTypeGauge);
  if (detector_.HighRate()) {
    sample.Add(a + ".digests.high_rate", 1, kTypeGauge);
    if (s_.autolimit_digest_rate && s_.increase_level && s_.increase_level()) {
      apiclient::Event ev;
      ev.Start = static_cast<std::uint32_t>(UnixSeconds(s_.now()));
      ev.UUID = core::uuid::Rand();
      ev.Host = s_.host_id;
      ev.Type = "High Distinct Query Rate";
      ev.Metric = a + ".digests.avg_tput";
      ev.Level = "warn";
      ev.Message = format::Sprintf(
          "High distinct query rate detected at ~%.1f new queries / sec. The digest level has been increased in the "
          "agent to limit the number of distinct queries. Please contact Quillstream for support.",
          rate);
      if (s_.send_event) s_.send_event(std::move(ev));
      detector_ = ratedetector::Detector(s_.max_avg_digest_rate, [now = s_.now] { return UnixSeconds(now()); });
    }
  }
  return sample;
}

void TrackSamplesDigests(const TrackerQueues& q, TrackerSettings s) {
  const bool dry_run = s.dry_run;
  Tracker tracker(std::move(s));
  std::vector<SampleDigestState> burst;
  core::Gatherer<SampleDigestState> gather(q.states, kStateBurst, std::min(kStateGather, q.states.Cap() / 2),
                                           kStateLinger);
  for (;;) {
    auto ready = gather.Ready();
    auto tick = core::Recv(q.ticks);
    if (const std::size_t i = core::Select(ready, gather.Linger(), tick); i != 2) {
      if (i == 0 && !ready.HasItems()) return;
      // What gathered, under one lock; counted at one time, read once for the burst (the rate
      // detector counts whole seconds).
      burst.clear();
      if (gather.Take(burst) == 0) continue;
      const core::WallTime now = tracker.Now();
      tracker.AddAll(burst, now);
      continue;
    }
    if (!tick.Value()) return;
    core::aggregator::Sample sample = tracker.Tick(*tick.Value());
    if (!dry_run) (void)q.samples.Put(std::move(sample));
  }
}

std::function<void(apiclient::Event)> DetachedEventSender(
    std::function<std::expected<void, core::Error>(const apiclient::Event&)> create,
    std::function<void(const apiclient::Event&, const core::Error&)> on_failure) {
  return [create = std::move(create), on_failure = std::move(on_failure)](apiclient::Event ev) {
    core::Go("high rate event", [create, on_failure, ev = std::move(ev)] {
      if (auto r = create(ev); !r && on_failure) on_failure(ev, r.error());
    });
  };
}

void QueryRateEventFailed(const apiclient::Event& ev, const core::Error& err) {
  log::Warnf("Failed to send high distinct query rate event:%s", err.String());
  log::Printf("%s", ev.Message);
}

}  // namespace qs::dbagent
