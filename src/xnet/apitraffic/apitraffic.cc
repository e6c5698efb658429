/*
 * Turns the API client's cumulative counters into one metrics sample per tick. GetApiTraffic waits
 * on the tick queue, reads the current client stats, builds a sample with TrafficSample and puts
 * it on the output queue. A Counters value local to the loop carries the last reported totals
 * between ticks, so the shared "agents.all" counts hold only increases. The loop ends when the
 * tick queue yields nothing or the sample queue refuses a put.
 */
#include "xnet/apitraffic/apitraffic.h"

#include <string>

#include "core/telemetry/scrub.h"

namespace qs::xnet::apitraffic {

using core::aggregator::kTypeCount;
using core::aggregator::kTypeTotal;
using core::aggregator::Sample;

Sample TrafficSample(const apiclient::ClientStats& stats, uint64_t host_id, std::string_view agent,
                     core::WallTime t, Counters& last) {
  // The agent name is scrubbed before it becomes part of a metric name.
  const std::string prefix = "agents." + core::telemetry::ScrubMetricNameComponent(agent) + ".api.";
  Sample s;
  s.Host = host_id;
  s.Timestamp = core::aggregator::Ts::FromTime(t);
  // Total-type points carry the running totals on every tick, even when nothing changed.
  s.Add(prefix + "total.req_count", static_cast<double>(stats.requests), kTypeTotal);
  s.Add(prefix + "total.bytes_sent", static_cast<double>(stats.bytes_sent), kTypeTotal);
  // An increase only: with last.bytes 100 and bytes_sent 250, the count is 150 and last becomes
  // 250. An equal or smaller value adds no point and leaves last as it is.
  if (stats.bytes_sent > last.bytes) {
    s.Add("agents.all.api.total.bytes_sent", static_cast<double>(stats.bytes_sent - last.bytes), kTypeCount);
    last.bytes = stats.bytes_sent;
  }
  if (stats.requests > last.requests) {
    s.Add("agents.all.api.total.req_count", static_cast<double>(stats.requests - last.requests), kTypeCount);
    last.requests = stats.requests;
  }
  // Segment names are scrubbed too, giving one total point per segment.
  for (const auto& [segment, bytes] : stats.bytes_by_segment) {
    s.Add(prefix + core::telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes),
          kTypeTotal);
  }
  return s;
}

void GetApiTraffic(const core::Queue<Sample>& samples, uint64_t host_id, std::string_view agent,
                   const core::Queue<core::WallTime>& ticks, const std::shared_ptr<checkin::State>& state) {
  // Starts at zero, so the first sample reports the whole totals as the increase.
  Counters last;
  while (auto t = ticks.Get()) {
    // A refused put ends the task without marking the state Ok.
    if (!samples.Put(TrafficSample(apiclient::GetStats(), host_id, agent, *t, last))) return;
    // The state is optional; when it is null, no health is reported.
    if (state) state->Ok();
  }
}

}  // namespace qs::xnet::apitraffic
