// The network watchdog of a live capture: once a minute it recomputes which devices and binds
// the binding list means now and whether request and response payloads are still captured.
// When the bindings changed, stayed unresolvable for 15 minutes, or nothing was captured for 61
// minutes, it breaks every capture loop so that the agent ends and its supervisor starts it
// afresh. It keeps the capture's check-in state up to date on the way.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/signal.h"
#include "core/wallclock/wallclock.h"

namespace qs::proto::tcp::sniffer {

// Minutes without captured traffic after which the watchdog restarts the agent.
inline constexpr int kInactivityLimitMinutes = 61;
// Consecutive minutes of unresolvable bindings after which it does.
inline constexpr int kUnresolvableLimitMinutes = 15;

// For each device with binds, in device order, "device-" followed by each bind and "-"; empty
// when the binding text cannot be parsed or no device has binds. An empty device list means
// the libpcap capture devices, sorted by name.
std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view binding, bool ipv6);

// How the watchdog reports on the capture's check-in state.
struct WatchdogState {
  std::function<void()> ok;
  std::function<void(std::string_view)> error;
};

// What the watchdog works with; the defaults are the real ones, tests replace them.
struct WatchdogEnv {
  core::wallclock::Clock* clock = nullptr;       // nullptr: the system clock
  std::function<std::string()> bindings;         // nullptr: computeCurrentBindings
  std::function<void()> nuke;                    // nullptr: nukeAllSniffers
  std::function<void(core::Duration)> armExit;   // nullptr: end the process with status 0 after d
  std::function<void()> waitForever;             // nullptr: block this task for good
};

// Runs until the process ends (returns only through env.waitForever returning). devices holds
// "capture-device" or nothing; binding is the binding as the user wrote it; noTraffic, when
// given, is called once when the capture has been silent for 61 minutes.
void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool ipv6, core::Signal stop,
              WatchdogState state, std::function<void()> noTraffic, WatchdogEnv env = {});

}  // namespace qs::proto::tcp::sniffer
