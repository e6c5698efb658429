// Fatal helpers with a chosen exit status, and the last-resort catch on the start-up task.
#pragma once

#include <functional>

#include "common/exitstatus.h"
#include "log/log.h"

namespace qs::common {

// Writes "[FATAL] pid[N] <text>" (when the log level is at least FATAL) and ends the process
// with status. A task started first ends the process with the same status after 5 s, in case
// the write hangs. Other tasks are not waited for.
template <class... A>
[[noreturn]] void Fatalf(int status, log::Fmt f, const A&... a) {
  log::FatalfWithStatus(status, f, a...);
}
template <class... A>
[[noreturn]] void Fatalln(int status, log::Located first, const A&... rest) {
  log::FatallnWithStatus(status, first, rest...);
}

// Runs the program's main body. A failure (panic) that escapes it is written as a FATAL line
// "PANIC: <value> <stack>" and ends the process with status 125 (within 5 s even if the write
// hangs). Without a failure it returns normally.
void CatchPanic(const std::function<void()>& main_body);

}  // namespace qs::common
