// The last writes on the ways out of the process that do not wait for the tasks to end (a stop
// signal, an exit guard): outputs holding lines they accepted but have not yet written register
// a flush here, and the way out runs the flushes, bounded, before its last log line. An output
// that cannot be written (a reader that stopped reading) may hold its flush for ever: the way
// out then goes on without it, and a plain thread ends the process should its own last writes
// block too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace qs::core {

// Registration of one flush; destroying it (or Release) removes the flush. Not copyable.
class LastWrite {
 public:
  LastWrite() = default;
  LastWrite(std::string name, std::function<void()> flush);
  ~LastWrite() { Release(); }
  LastWrite(LastWrite&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  LastWrite& operator=(LastWrite&& o) noexcept;
  LastWrite(const LastWrite&) = delete;
  LastWrite& operator=(const LastWrite&) = delete;
  void Release();

 private:
  std::uint64_t id_ = 0;
};

// Runs every registered flush, each at most once per process, on threads of their own, and
// waits until they have all returned or bound has passed. Returns the names of the flushes that
// had not returned by then (empty: all done).
std::vector<std::string> RunLastWrites(Duration bound);

// Starts a plain thread that ends the process with status after d, whatever else is blocked
// (a log or output write into a pipe nobody reads). Not a task: it must not depend on anything
// that may be what is stuck.
void ExitAfter(int status, Duration d);

}  // namespace qs::core
