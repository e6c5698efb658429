// Named tasks: threads with a name, a completion signal and a failure boundary.
//
//   Task t = Go("SampleStats", [&] { ... });   // the handle may also be discarded
//   ... Select(Recv(t.Done()), ...) ...         // or t.Join()
//
// An exception escaping a task's function is that task's failure (a panic). It is handed to
// the task's Boundary, or else to the process-wide one (SetTaskBoundary); the boundary decides
// whether the function runs again or the task ends. With no boundary at all the failure is
// unrecovered: "panic: <what>" and the stack go to standard error and the process ends with
// exit status 2.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/panic.h"
#include "core/signal.h"

namespace qs::core {

enum class Recovery {
  kEnd,      // the failure is contained; the task ends (its Done signal is raised)
  kRestart,  // the task's function runs again from its start
};

// Called on the failed task's own thread, after the stack has unwound. It may log, count, sleep
// before a restart, or end the process itself. An exception escaping the boundary is unrecovered.
using Boundary = std::function<Recovery(const Failure&)>;

// The boundary for tasks started without their own; an empty function restores the default
// (unrecovered). Affects failures that happen after the call.
void SetTaskBoundary(Boundary b);

// The unrecovered end: writes "panic: <what>", the task name and the stack to standard error
// and ends the process with exit status 2, without running exit handlers (other tasks may hold
// locks they would need).
[[noreturn]] void Crash(const Failure& f);

namespace internal {
struct TaskState;
}

// Handle to a started task; copies refer to the same task. Dropping every handle neither stops
// nor detaches a running task: it runs to its end and then releases its thread.
class Task {
 public:
  Task() = default;

  bool Valid() const { return s_ != nullptr; }
  const std::string& Name() const;
  uint64_t Id() const;
  // Raised when the task has ended (its function returned, or a failure ended it).
  Signal Done() const;
  // Waits until the task's thread has finished. Idempotent and safe from several threads; from
  // the task itself it only returns (a thread cannot join itself).
  void Join() const;

 private:
  friend Task Go(std::string name, Boundary boundary, std::move_only_function<void()> fn);
  std::shared_ptr<internal::TaskState> s_;
};

// Starts fn as a task named `name` on a thread of its own.
Task Go(std::string name, std::move_only_function<void()> fn);
// As above, with a boundary of its own that takes precedence over the process-wide one.
Task Go(std::string name, Boundary boundary, std::move_only_function<void()> fn);

// Runs fn on the calling thread under the boundary rules of a task named `name`: restarts it
// while the boundary says so, and returns when it has returned or a failure was contained.
// For work that must run on a thread that already exists (the start-up task).
void RunContained(std::string_view name, const Boundary& boundary, const std::function<void()>& fn);

// Name of the task running on the calling thread; empty on threads not started by Go.
std::string_view CurrentTaskName();

// Names of the tasks currently running, oldest first; for diagnostics (shutdown guards).
std::vector<std::string> LiveTasks();
size_t LiveTaskCount();

}  // namespace qs::core
