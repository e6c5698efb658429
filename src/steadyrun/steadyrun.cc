#include "steadyrun/steadyrun.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "format/format.h"
#include "log/log.h"

namespace qs::steadyrun {

namespace {

std::mutex g_mu;
double g_rate = 1;                                  // guarded by g_mu
core::Duration g_timeout = std::chrono::seconds(5);  // guarded by g_mu

void WriteStderr(const std::string& s) {
  std::string_view v = s;
  if (v.empty() || v.back() != '\n') {
    std::string line = s + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  (void)!::write(STDERR_FILENO, v.data(), v.size());
}

}  // namespace

std::string TimeString(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    std::string f = format::Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  char zone[16];
  strftime(zone, sizeof zone, "%z", &tm);
  out += " ";
  out += zone;
  out += " ";
  out += tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

Policy::Policy(RunOptions opts) : opts_(std::move(opts)) {
  if (opts_.RateLimit == 0) opts_.RateLimit = 1;
  if (opts_.Timeout == core::Duration::zero()) opts_.Timeout = std::chrono::seconds(1);
  if (!opts_.Now) opts_.Now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.Sleep) opts_.Sleep = [](core::Duration d) { std::this_thread::sleep_for(d); };
  if (!opts_.Log) opts_.Log = WriteStderr;
  const double t = std::chrono::duration<double>(opts_.Timeout).count();
  if (t == 30) {
    avg_ = std::make_unique<ewma::SimpleEWMA>();
  } else {
    // Below a 1-s time-out the textbook decay 2/(1+T) exceeds 1, and the average then swings
    // around (even below zero) with every uneven gap between failures, restarting the excess
    // clock each time: a task failing thousands of times a second would never give up. A decay
    // of 1 (the latest rate alone) is the sound limit.
    avg_ = std::make_unique<ewma::VariableEWMA>(std::min(1.0, 2 / (1 + t)));
  }
  last_ = opts_.Now();
}

std::optional<std::string> Policy::OnFailure() {
  ++count_;
  const auto now = opts_.Now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed > 0) {
    avg_->Add(1 / elapsed);
    if (avg_->Value() > opts_.RateLimit) {
      if (below_limit_) excess_start_ = now;
      within_timeout_ = now < excess_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(opts_.Timeout);
      below_limit_ = false;
    } else {
      below_limit_ = true;
    }
  }
  last_ = now;
  if (!below_limit_ && !within_timeout_) {
    return format::Sprintf("giving up after %d errors at %.2f/sec since %s", count_, avg_->Value(),
                           TimeString(excess_start_));
  }
  return std::nullopt;
}

void Policy::BeforeRestart(const core::Failure& f) const {
  if (opts_.PrintStack) opts_.Log(format::Sprintf("[steadyrun] %v\n%s", f.what, f.stack));
  if (opts_.RetryDelay > core::Duration::zero()) opts_.Sleep(opts_.RetryDelay);
}

core::Boundary MakeBoundary(RunOptions opts) {
  auto policy = std::make_shared<Policy>(std::move(opts));
  return [policy](const core::Failure& f) {
    if (auto give_up = policy->OnFailure()) {
      core::Failure uncontained = f;
      uncontained.what = *give_up;
      core::Crash(uncontained);
    }
    policy->BeforeRestart(f);
    return core::Recovery::kRestart;
  };
}

int Run(const std::function<void()>& f, RunOptions opts) {
  const bool print_stack = opts.PrintStack;
  Policy policy(std::move(opts));
  std::string name(core::CurrentTaskName());
  for (;;) {
    core::Failure failure;
    try {
      f();
      return policy.Failures();
    } catch (const core::Panic& p) {
      failure = core::Failure{name, p.Message(), p.Stack(), std::current_exception()};
    } catch (...) {
      // Where it was caught is only worth the cost of a stack walk when it will be printed.
      if (print_stack) {
        failure = core::CurrentFailure(name);
      } else {
        failure = core::Failure{name, core::ExceptionText(std::current_exception()), "", std::current_exception()};
      }
    }
    if (auto give_up = policy.OnFailure()) {
      failure.what = *give_up;
      core::Crash(failure);
    }
    policy.BeforeRestart(failure);
  }
}

void SetRobustPolicy(double rate, core::Duration timeout) {
  std::lock_guard lk(g_mu);
  g_rate = rate;
  g_timeout = timeout;
}

RunOptions RobustOptions() {
  RunOptions o;
  {
    std::lock_guard lk(g_mu);
    o.RateLimit = g_rate;
    o.Timeout = g_timeout;
  }
  o.PrintStack = true;
  o.Log = [](const std::string& s) { log::Warnf("%s", s); };
  return o;
}

core::Task GoRobust(std::string name, std::function<void()> fn) {
  return core::Go(std::move(name), MakeBoundary(RobustOptions()), [fn = std::move(fn)] { fn(); });
}

}  // namespace qs::steadyrun
