// Facts about how the process was started.
#pragma once

#include <string_view>

namespace qs::options {

// The supervising agent marks the children it starts with this variable.
inline constexpr std::string_view kSupervisorVariable = "__QS_SUPERVISOR";

// True when "__QS_SUPERVISOR" is set to a non-empty value. Read once; the first call logs the
// answer at debug level.
bool IsSupervisorChild();

namespace internal {
// The uncached test, for tests.
bool ReadSupervisorVariable();
}  // namespace internal

}  // namespace qs::options
