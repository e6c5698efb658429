// Program identity: the names this agent reports itself under.
#pragma once

#include <string_view>

namespace qs::common {

inline constexpr std::string_view Name = "qs-durid-odido";
inline constexpr std::string_view Version = "1.9.178";

}  // namespace qs::common
