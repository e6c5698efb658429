// Text that is already someone's log output (a child program's standard error), passed to the
// log's output as it is: no time, level or pid prefix, no escaping.
#pragma once

#include <string_view>

namespace qs::log {

// Writes text to the current output (log file, standard error or a test's sink) under the log's
// lock, so it never lands inside another line. text should end with a line end.
void WriteUnformatted(std::string_view text);

}  // namespace qs::log
