// The agent's stop-signal handler: on SIGINT or SIGTERM it sends the shutdown event, waits at
// most 5.5 s for it (and for an optional cleanup), writes the exit report line and ends the
// process with status 0:
//
//   qs-durid-odido version 1.9.178 exiting on interrupt [event:sent] <extra token>
//
// The event token is "[event:sent]" or "[event:timeout]"; the extra token reports the cleanup
// ("[extra:clean]", "[extra:dirty]", "[extra:panic]", "[extra:timeout:<info>]") and is empty
// without one, leaving a trailing space.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apiclient/client.h"

namespace qs::signals {

inline constexpr std::chrono::milliseconds kExitWait{5500};
// After the wait above: how long outputs may take to write what they hold, and how long the
// exit line may take after that before the process ends without it.
inline constexpr std::chrono::milliseconds kLastWriteWait{1000};
inline constexpr std::chrono::milliseconds kExitLineWait{1000};

// Where a cleanup leaves what it got to, for the report when it does not finish in time.
class ExtraInfo {
 public:
  void Set(std::string text) {
    std::lock_guard lk(mu_);
    text_ = std::move(text);
  }
  std::string String() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A cleanup run on the way out; returns whether it ended cleanly.
using Cleanup = std::function<bool(int sig, ExtraInfo& extra)>;

// Registers for the stop signals and handles the first one as above; never returns. SIGHUP
// reopens the log file (the log rotators' convention) instead of ending the process.
[[noreturn]] void HandleStandardSignals(std::shared_ptr<apiclient::Client> client, uint64_t host_id,
                                        std::string name, std::string version, Cleanup cleanup = {});

// The handling of one signal: the event, the cleanup, the report line and the exit.
[[noreturn]] void ExitOnSignal(int sig, const std::shared_ptr<apiclient::Client>& client, uint64_t host_id,
                               const std::string& name, const std::string& version, const Cleanup& cleanup,
                               std::chrono::milliseconds wait = kExitWait);

}  // namespace qs::signals
