// Start-up checks and derived settings of the query analytics: the sample filters (patterns
// compiled, debug query ids parsed) and the capacities of the sketches and queues that the
// analytics build from options. What cannot be built ends start-up here, with its reason,
// rather than failing a task once the agent runs.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/error.h"
#include "queryagent/filter/filter.h"
#include "snifferagent/opts/options.h"

namespace qs::snifferagent {

// The sample-filter settings from the options; unreadable "debug-queries" ids go to warn.
queryagent::filter::ChainSettings ChainSettingsFrom(const opts::Options& o,
                                                    const std::function<void(const std::string&)>& warn = {});

// Whether every capacity and filter the options name can be built; the error says which and why.
std::expected<void, core::Error> CheckAnalyticsSettings(const opts::Options& o);

// The start-up step: logs the "debug-queries" warnings and makes a failed check fatal.
void ConfigureAnalytics(const opts::Options& o);

}  // namespace qs::snifferagent
