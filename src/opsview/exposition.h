// What the operator's endpoint shows: the published statistics snapshot and the agent's own
// health figures, as the Prometheus text format, as JSON and as a small status page. Pure
// functions of their inputs; the listener (server.h) calls them per request.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbagent/snapshot.h"

namespace qs::opsview {

// Label values are cut to this many bytes (never inside a character).
inline constexpr std::size_t kLabelLimit = 128;

// One figure of the agent's health, read where it already is.
struct HealthPoint {
  enum class Kind { kCounter, kGauge };
  std::string name;  // full metric name, with "_total" for counters
  std::string help;
  Kind kind = Kind::kCounter;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};
// Adds its points; called on the listener's threads, so it may only read what is safe to read
// from any task (atomics, locked tallies, queue lengths).
using HealthSource = std::function<void(std::vector<HealthPoint>&)>;

// The process's own CPU time and resident memory, from /proc/self.
void ProcessHealth(std::vector<HealthPoint>& out);

// A label value that is valid UTF-8, holds no control characters, and is at most kLabelLimit
// bytes long.
std::string BoundLabel(std::string_view v);

// The text exposition format (version 0.0.4).
std::string RenderMetrics(const dbagent::StatsSnapshot& s, const std::vector<HealthPoint>& health);
// The families as JSON: {"at":..., "families":[...], "histogram":[...]}.
std::string RenderFamiliesJson(const dbagent::StatsSnapshot& s);
// A self-contained HTML page that reloads itself every refresh_seconds.
std::string RenderStatusPage(const dbagent::StatsSnapshot& s, const std::vector<HealthPoint>& health,
                             int refresh_seconds = 5);

}  // namespace qs::opsview
