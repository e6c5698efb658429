// Containment of failures (panics) inside long-running tasks, with a bounded restart rate.
//
// A failed task is restarted from its start, again and again, unless failures keep coming
// faster than RateLimit per second for longer than Timeout; then the task gives up and the
// process ends with exit status 2 ("giving up after %d errors at %.2f/sec since %s").
//
// The restart unit is the whole task body: whatever a task sets up (check-in state, ticker
// subscription) belongs inside the function handed to GoRobust, so that a restart starts with
// fresh ones instead of reporting on the ones the failed run left exited.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/panic.h"
#include "core/task.h"
#include "ewma/ewma.h"

namespace qs::steadyrun {

struct RunOptions {
  double RateLimit = 0;                    // failures per second tolerated; 0 means 1
  core::Duration Timeout{0};               // how long the rate may stay above the limit; 0 means 1 s
  core::Duration RetryDelay{0};            // wait before a restart; 0 means none
  bool PrintStack = false;                 // log the failure with its stack
  std::function<void(const std::string&)> Log;  // absent: standard error

  // For tests: the clock the rate is measured on, and how a retry delay is waited.
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<void(core::Duration)> Sleep;
};

// The restart decision for one task; each failure goes through OnFailure.
class Policy {
 public:
  explicit Policy(RunOptions opts);

  // Counts a failure. Empty when the task may run again; else the give-up text.
  std::optional<std::string> OnFailure();
  // Logs the failure (when PrintStack) and waits the retry delay.
  void BeforeRestart(const core::Failure& f) const;

  int Failures() const { return count_; }
  double Rate() const { return avg_->Value(); }

 private:
  RunOptions opts_;
  std::unique_ptr<ewma::MovingAverage> avg_;
  int count_ = 0;
  std::chrono::system_clock::time_point last_;
  bool below_limit_ = true;
  bool within_timeout_ = true;
  std::chrono::system_clock::time_point excess_start_{};
};

// Runs f until it returns, restarting it after each failure within the limits. Returns the
// number of failures. Giving up ends the process (status 2).
int Run(const std::function<void()>& f, RunOptions opts);

// A task boundary applying the policy (fresh state per call), for core::Go.
core::Boundary MakeBoundary(RunOptions opts);

// The process-wide restart policy of robust tasks: "robust-rate" and "robust-timeout", stack
// printing on, logging at warning level. Set by the configuration step before tasks start.
void SetRobustPolicy(double rate, core::Duration timeout);
RunOptions RobustOptions();

// Starts fn as a named task under the robust policy. A task that returns is not restarted.
core::Task GoRobust(std::string name, std::function<void()> fn);

// A time the way the give-up text shows it: "2006-01-02 15:04:05.999999999 -0700 MST", local.
std::string TimeString(std::chrono::system_clock::time_point t);

}  // namespace qs::steadyrun
