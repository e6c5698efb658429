#include "proto/mongo/server_vars.h"

#include <charconv>
#include <chrono>

#include "log/log.h"
#include "proto/mongo/query_event.h"

namespace qs::proto::mongo {

void ApplyServerVariable(std::uint8_t type, std::string_view name, std::string_view value) {
  if (type != kMetricAgentServerVariable) {
    log::Warnf("MetricAgentData Type=%d [%s]=[%s]", type, name, value);
    return;
  }
  if (name != "slowOpThresholdMs") {
    log::Printf("MetricAgentVariable [%s]=[%s]", name, value);
    return;
  }
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // Beyond a year the value is nonsense, and the nanosecond count would overflow.
  constexpr std::int64_t kMaxMs = 366LL * 24 * 3600 * 1000;
  if (ec != std::errc() || end != value.data() + value.size() || ms <= 0 || ms > kMaxMs) {
    log::Warnf("MetricAgentVariable [%s]=[%s]", name, value);
    return;
  }
  const std::chrono::nanoseconds next = std::chrono::milliseconds(ms);
  const std::chrono::nanoseconds before = SlowQueryThreshold();
  if (next == before) return;
  SetSlowQueryThreshold(next);
  log::Printf("SlowQueryDuration changed from %v to %v", before, next);
}

}  // namespace qs::proto::mongo
