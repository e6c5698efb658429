#include "proto/tcp/sniffer/watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/lastwrite.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"
#include "format/format.h"
#include "log/log.h"
#include "proto/tcp/sniffer/devices.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "sys/ps/ps.h"

namespace qs::proto::tcp::sniffer {

namespace {

constexpr auto kPeriod = std::chrono::seconds(60);
constexpr auto kExitAfterStop = std::chrono::seconds(10);
constexpr auto kExitAfterDecision = std::chrono::seconds(20);

void ExitProcessAfter(core::Duration d) {
  // A plain thread, not a task: whatever is stuck must not hold the exit back.
  core::ExitAfter(0, d);
}

void BlockForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view binding, bool ipv6) {
  std::vector<std::string> names = devices;
  if (names.empty()) {
    if (auto listed = NetworkDevices()) names = *listed;
    std::sort(names.begin(), names.end());
  }
  const auto parsed = sys::ps::ParseBindings(binding, true);
  if (!parsed) return "";
  std::string joined;
  for (const std::string& b : parsed->bind) joined += (joined.empty() ? "" : ",") + b;
  std::string out;
  for (const std::string& name : names) {
    const DeviceBinds d = DenormalizeBindings(joined, ipv6, true, name);
    if (d.err || d.binds.empty()) continue;
    out += name + "-";
    for (const Bind& b : d.binds) out += b.String() + "-";
  }
  return out;
}

void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool ipv6, core::Signal stop,
              WatchdogState state, std::function<void()> noTraffic, WatchdogEnv env) {
  core::wallclock::Clock& clock = env.clock != nullptr ? *env.clock : core::wallclock::System();
  if (!env.bindings) env.bindings = [&] { return computeCurrentBindings(devices, binding, ipv6); };
  if (!env.nuke) env.nuke = nukeAllSniffers;
  if (!env.armExit) env.armExit = ExitProcessAfter;
  if (!env.waitForever) env.waitForever = BlockForever;

  bool exiting = false;
  const auto armExit = [&](core::Duration d) {
    exiting = true;
    env.armExit(d);
  };
  // Breaking the loops may block in the capture library: never on this task.
  const auto nukeAside = [&] {
    core::Go("nukeAllSniffers", [nuke = env.nuke] {
      try {
        nuke();
      } catch (...) {
      }
    });
  };

  try {
    std::string last = env.bindings();
    int unresolvable = 0;
    int inactiveMinutes = 0;
    log::Debugln("Network watchdog started");
    core::WallTime next = clock.Now() + kPeriod;
    for (;;) {
      const core::Queue<core::WallTime> tick = clock.At(next);
      if (core::Select(core::Recv(tick), core::Recv(stop)) == 1) {
        log::Debugln("Network watchdog was asked to quit");
        armExit(kExitAfterStop);
        nukeAside();
        env.waitForever();
        return;
      }
      // A wall clock stepped backwards ends the wait early: only a full period counts.
      if (clock.Now() < next) continue;
      next += kPeriod;

      std::string message;
      bool callbackDue = false;
      const std::string now = env.bindings();
      if (!last.empty()) {
        if (now == last) {
          unresolvable = 0;
        } else if (!now.empty()) {
          message = format::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices, binding, ipv6, last, now);
        } else {
          if (unresolvable == kUnresolvableLimitMinutes - 1) {
            message = format::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices, binding, ipv6, last,
                                      "unresolvable");
          }
          ++unresolvable;
        }
      } else if (now.empty()) {
        if (unresolvable == kUnresolvableLimitMinutes - 1) message = "Could not resolve bindings";
        ++unresolvable;
      } else {
        unresolvable = 0;
      }
      if (message.empty() && !now.empty()) last = now;

      if (noTraffic) {
        std::uint64_t one = 1;
        bool seen = sawResponsePayload.compare_exchange_strong(one, 0);
        if (seen) {
          one = 1;
          seen = sawRequestPayload.compare_exchange_strong(one, 0);
        }
        if (seen) {
          if (state.ok) state.ok();
          inactiveMinutes = 0;
        } else {
          if (inactiveMinutes > 0 && state.error) state.error("");
          ++inactiveMinutes;
          if (inactiveMinutes < kInactivityLimitMinutes) {
            log::Debugln("Network watchdog inactivityMinutes =", inactiveMinutes);
          } else {
            message = format::Sprintf("No sniffer activity in %d minutes, forcing agent exit", inactiveMinutes);
            callbackDue = true;
          }
        }
      }
      if (message.empty()) continue;

      log::Warnln(message);
      armExit(kExitAfterDecision);
      if (callbackDue) noTraffic();
      nukeAside();
      stop.Wait();
      log::Debugln("BreakLoop worked");
      env.waitForever();
      return;
    }
  } catch (...) {
    // Once the exit is decided a failure here must not keep the process alive.
    if (exiting) {
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(0);
    }
    throw;
  }
}

}  // namespace qs::proto::tcp::sniffer
