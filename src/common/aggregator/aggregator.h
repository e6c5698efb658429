// Choosing the aggregator address: the agent's entry point of metric delivery. Runs as the
// aggregator sender task from the run loop's start until the samples queue is closed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/sample.h"
#include "core/aggregator/sender.h"
#include "core/clock.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/wallclock/wallclock.h"

namespace qs::common::aggregator {

using core::aggregator::Sample;

struct Options {
  // Time for the probes of all addresses together, and the pause between retries of one.
  core::Duration budget = std::chrono::seconds(4);
  core::Duration retry_pause = std::chrono::milliseconds(300);
  // Clock of the probes and of the chosen sender.
  core::aggregator::SenderOptions sender;
};

// Probes the "aggr-uri" elements in order (an empty datagram to each; local socket paths are
// skipped at once) and runs the binary sender (bin_proto, "aggr-bin-proto") or the text sender
// with the first that works, logging "Using aggregator URI %s". An element that keeps failing
// is retried every 300 ms until 4 s have passed since the start, then "Ignoring aggregator URI
// %s: %v". When none works the process ends: fatal "No valid aggregator URIs". Returns when
// the sender returns, i.e. after the samples queue was closed and done (if given) was raised.
void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto, std::string_view name,
                      core::Queue<Sample> samples, std::optional<core::Signal> done, const Options& opts = {});

}  // namespace qs::common::aggregator
