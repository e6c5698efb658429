// The API-traffic statistics task: the API client's counters (requests, request body bytes, per
// first path segment) turned into metrics on every tick.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "apiclient/client.h"
#include "checkin/checkin.h"
#include "core/aggregator/sample.h"
#include "core/clock.h"
#include "core/queue.h"

namespace qs::xnet::apitraffic {

// The totals as remembered between ticks; the first tick reports the increase since 0.
struct Counters {
  uint64_t requests = 0;
  uint64_t bytes = 0;
};

// One tick's sample from the summed counters (exposed for tests): the running totals per agent
// and per path segment, and the increases since last under "agents.all.api.total.*".
core::aggregator::Sample TrafficSample(const apiclient::ClientStats& stats, uint64_t host_id, std::string_view agent,
                                       core::WallTime t, Counters& last);

// Reports on every tick until the tick queue is closed; the state says Ok after each sample.
void GetApiTraffic(const core::Queue<core::aggregator::Sample>& samples, uint64_t host_id, std::string_view agent,
                   const core::Queue<core::WallTime>& ticks, const std::shared_ptr<checkin::State>& state);

}  // namespace qs::xnet::apitraffic
