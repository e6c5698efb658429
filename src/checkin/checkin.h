// Check-in: every task records its status under a name, and once a minute, at a second fixed
// per agent, the agent posts its identity and every task status to the API. A check-in State is
// a task's handle for reporting OK, warnings and errors. The start-up and shutdown events of the
// agent live here too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "core/clock.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/ts/ts.h"
#include "core/wallclock/wallclock.h"

namespace qs::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";
inline constexpr std::string_view kUnfinished = "Unfinished";

// Fills the agent status (pid, version, start time, the commit after the last space of the
// build version) and remembers the client and agent name for Send.
void Setup(std::string_view agent, std::string_view version, std::string_view build_version,
           std::shared_ptr<apiclient::Client> client);

// Records a task's status now and returns the status stored ("Exited" is refined from the
// task's previous status: "ExitedOK", "ExitedWarn" or "Exited").
std::string Update(std::string_view task, std::string_view status, std::string_view event);

// One check-in now; the outcome is logged.
void Send(uint64_t host_id);

// The spreading offset of an agent: bytes 4..7 (big-endian) of MD5("<token>:<host id>").
uint32_t SpreadOffset(std::string_view token, uint64_t host_id);
// When the check-in after one made at `now` is due: the next whole minute (now itself when on
// one) plus this agent's second for that minute.
core::ts::Ts NextCheckin(core::ts::Ts now, uint32_t offset);

// The periodic check-in task: checks in at the first tick, then once a minute as NextCheckin
// says. Ends when the tick queue is closed.
void SendLoop(std::string_view token, uint64_t host_id, const core::Queue<core::WallTime>& ticks);

// A task's reporting handle.
class State {
 public:
  virtual ~State() = default;
  virtual void Ok() = 0;
  virtual void Warn(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  // Reports "Exited"; while a failure unwinds through the caller, "Error" first.
  virtual void Exit() = 0;
  virtual const std::string& Name() const = 0;
  // Replaces the callback that receives the stored status after every report.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  // Reports "OK" when ok, else nothing.
  virtual void CondOk(bool ok) = 0;
  // The last stored status.
  virtual std::string Get() = 0;
  virtual void Unfinished(std::string_view text) = 0;
};

// Calls Exit on the state when the scope ends, however it ends.
class ScopedExit {
 public:
  explicit ScopedExit(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~ScopedExit() noexcept(false) {
    if (s_) s_->Exit();
  }
  ScopedExit(const ScopedExit&) = delete;
  ScopedExit& operator=(const ScopedExit&) = delete;

 private:
  std::shared_ptr<State> s_;
};

// Logs "checkin start for", records "Started" and returns the state. With a time-out above 0 a
// watcher reports "Timeout" when no report came for that long.
std::shared_ptr<State> StartWithTimeout(std::string name, core::Duration timeout);

void SendStartupEvent(apiclient::Client& client, uint64_t host_id, std::string_view agent, std::string_view version);
void SendShutdownEvent(apiclient::Client& client, uint64_t host_id, std::string_view message);

// For tests.
namespace internal {
// The agent status and a copy of the task table (tasks sorted by name).
apiclient::AgentStatus Snapshot();
// Forgets every task, the agent status and the client.
void Reset();
// The clock for time stamps and schedules; the system clock unless set.
void SetClock(core::wallclock::Clock* clock);
core::ts::Ts Now();
}  // namespace internal

}  // namespace qs::checkin
