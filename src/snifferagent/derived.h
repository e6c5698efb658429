// Settings derived from the parsed options before the run loop starts: the placeholder of the
// aggregator addresses, the sample-length bounds, and what the MongoDB decoder and the digester
// read process-wide (digest levels and limits, tag rules, the slow-query threshold).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "snifferagent/opts/options.h"

namespace qs::snifferagent {

// Longest request text kept for samples, whatever the options ask for.
inline constexpr std::int64_t kMaxSampleLengthCeiling = 63488;

// The slash-separated path p with repeated separators, "." elements and ".." elements (with the
// element before them) removed; "" becomes ".", a rooted path stays rooted.
std::string CleanPath(std::string_view p);

// Each element with its first "{RUNDIR}" replaced by run_dir, joined as a path with the text
// around it and cleaned; elements without the placeholder are kept as they are.
std::vector<std::string> SubstituteRunDir(const std::vector<std::string>& elements, std::string_view run_dir);

// The scale factor of statistics under capture subsampling: 2 to the power
// "capture-subsampling" with "subsample-scaling" (0 once the power reaches 64), else 1.
std::uint64_t SubsamplingScale(const opts::Options& o);

// Clamps "max-sample-length", "max-important-sample-length" (at least "max-sample-length") and
// "max-digest-length" in o, applies "tag-denylist" to the disable-*-metrics options, then
// configures the decoder, the digester and the tag parser from o. Runs once, on the start-up
// task, after logging is set up and before any task starts.
void ApplyDerivedSettings(opts::Options& o);

}  // namespace qs::snifferagent
