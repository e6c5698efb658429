// Program identity: the names this agent reports itself under.
#pragma once

#include <string_view>

namespace qs::common {

inline constexpr std::string_view Name = "qs-durid-odido";
inline constexpr std::string_view Version = "1.9.178";
// The middle component of the agent's own metric names ("agents.qs_durid_odido.").
inline constexpr std::string_view AgentMetricName = "qs_durid_odido";

}  // namespace qs::common
