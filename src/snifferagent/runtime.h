// The agent's own life around the capture: the instance lock, the shared ticker, the stop-signal
// task, check-in with the start-up event, the check-in loop and the features, and the ticker's
// part of the wind-down. The run loop calls these in its fixed order:
//
//   Runtime rt = BeginRuntime(RuntimeSettingsFrom(opts::Get()));   // lock, ticker
//   ... start-up line ...
//   StartRuntimeTasks(rt);          // signal task, check-in, start-up event, loops, features
//   ... queues, tasks, capture, draining ...
//   auto guard = StopTicker(rt);    // every periodic task ends; a 4-s guard names stragglers
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "core/polytick/polytick.h"
#include "core/timer.h"
#include "features/features.h"
#include "snifferagent/opts/options.h"

namespace qs::snifferagent {

struct RuntimeSettings {
  uint64_t host_id = 0;
  std::string lock_dir;
  std::string api_token;
  std::string api_uri;
  bool skip_certs = false;
  bool dry_run = false;
  bool disable_sampling = false;
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
};

struct Runtime {
  RuntimeSettings settings;
  std::shared_ptr<core::polytick::Ticker> ticker;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<features::Feature> query_metrics;  // mirrors the first capture device's "Pcap" state
  std::shared_ptr<features::Feature> query_samples;
};

// The settings above, from the agent's options.
RuntimeSettings RuntimeSettingsFrom(const opts::Options& o);

// The API client of the process, made once from the settings (base URI, token, dry-run as
// read-only, warnings to the log).
std::shared_ptr<apiclient::Client> ApiClient(const RuntimeSettings& s);

// Run-loop steps 1 and 2: the instance lock unless the process is a supervisor's child
// (failure: "another instance appears to be running" on standard error, status 5), then the
// one-second ticker.
Runtime BeginRuntime(RuntimeSettings s);

// The signal task, check-in Setup, unless dry-run one check-in and the start-up event (both
// complete before it returns) and the check-in loop, then the features and their send loop.
// Warns first when the API token would travel unprotected.
void StartRuntimeTasks(Runtime& rt);

// Stops the ticker, starts the exit guard and waits for every subscriber to unsubscribe. If the
// rest of the wind-down takes more than 4 s, the guard logs who is left ("%s version %s exiting
// main. Some tickers didn't exit: %v", or that the aggregator sender did not) and ends the
// process with status 0. The guard is returned still armed: the process normally ends first.
core::Timer StopTicker(Runtime& rt);

}  // namespace qs::snifferagent
