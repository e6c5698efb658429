#include "snifferagent/runtime.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "checkin/checkin.h"
#include "common/exitstatus.h"
#include "common/identity.h"
#include "core/lastwrite.h"
#include "core/task.h"
#include "core/timer.h"
#include "format/format.h"
#include "log/log.h"
#include "options/options.h"
#include "signals/signals.h"
#include "steadyrun/steadyrun.h"
#include "sys/locking/locking.h"

namespace qs::snifferagent {

namespace {

constexpr auto kExitGuard = std::chrono::seconds(4);
constexpr auto kLastWriteWait = std::chrono::seconds(1);

using core::polytick::Subscription;

}  // namespace

RuntimeSettings RuntimeSettingsFrom(const opts::Options& o) {
  RuntimeSettings s;
  s.host_id = o.host_id;
  s.lock_dir = o.lock_dir;
  s.api_token = o.api_token;
  s.api_uri = o.api_uri;
  s.skip_certs = o.skip_certs;
  // Start-up validation ends the process before the run loop when the token is missing; should
  // the run loop ever see an empty one, no request goes out with it.
  s.dry_run = o.dry_run || o.api_token.empty();
  s.disable_sampling = o.disable_sampling;
  s.robust_rate = o.robust_rate;
  s.robust_timeout = o.robust_timeout;
  return s;
}

std::shared_ptr<apiclient::Client> ApiClient(const RuntimeSettings& s) {
  static std::mutex mu;
  static std::shared_ptr<apiclient::Client> client;
  std::lock_guard lk(mu);
  if (!client) {
    apiclient::SetBaseURI(s.api_uri);
    apiclient::SetTransportOptions({.skip_certs = s.skip_certs});
    client = apiclient::NewClient(s.api_token);
    client->SetReadOnly(s.dry_run);
    client->SetLog([](const std::string& text) { log::Warnf("%s", text); });
  }
  return client;
}

Runtime BeginRuntime(RuntimeSettings s) {
  if (!options::IsSupervisorChild()) {
    sys::locking::LockProcessOrExit(s.lock_dir, format::Sprintf("%s_%d", common::Name, s.host_id));
  }
  Runtime rt;
  rt.settings = std::move(s);
  rt.ticker = core::polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  return rt;
}

void StartRuntimeTasks(Runtime& rt) {
  const RuntimeSettings& s = rt.settings;
  if (const std::string w = apiclient::UnprotectedTokenWarning(s.api_uri, s.skip_certs); !w.empty()) {
    log::Warnln(w);
  }
  steadyrun::SetRobustPolicy(s.robust_rate, s.robust_timeout);
  rt.client = ApiClient(s);

  core::Go("signals", [client = rt.client, host = s.host_id] {
    signals::HandleStandardSignals(client, host, std::string(common::Name), std::string(common::Version));
  });

  checkin::Setup(common::Name, common::Version, "", rt.client);
  if (!s.dry_run) {
    checkin::Send(s.host_id);
    checkin::SendStartupEvent(*rt.client, s.host_id, common::Name, common::Version);

    // The whole body is the unit a restart repeats: a fresh subscription each time.
    steadyrun::GoRobust("SendLoop", [ticker = rt.ticker, token = s.api_token, host = s.host_id] {
      Subscription sub(*ticker, "SendLoop");
      checkin::SendLoop(token, host, sub.C());
    });
  }

  // initFeatures
  rt.query_metrics = features::Register("Query Metrics", "On-host query metrics");
  rt.query_metrics->SetState(features::ServiceState::kInitializing);
  rt.query_samples = features::Register("Query Samples", "Query samples");
  rt.query_samples->SetState(s.disable_sampling ? features::ServiceState::kDisabled : features::ServiceState::kOk);
  steadyrun::GoRobust("FeatureSendLoop", [ticker = rt.ticker, client = rt.client, host = s.host_id] {
    Subscription sub(*ticker, "FeatureSendLoop");
    features::SendLoop(common::Name, host, features::Publisher(client->Agents), sub.C());
  });
}

core::Timer StopTicker(Runtime& rt) {
  if (!rt.ticker) return {};
  rt.ticker->Stop();
  auto ticker = rt.ticker;
  core::Timer guard = core::AfterFunc(kExitGuard, [ticker] {
    // The guard's own writes may block like the tasks it gives up on.
    core::ExitAfter(common::kExitOK, 2 * kLastWriteWait);
    (void)core::RunLastWrites(kLastWriteWait);
    std::vector<std::string> left;
    for (const auto& [name, dropped] : ticker->DroppedDetails()) {
      if (name != "ticker") left.push_back(name);
    }
    if (!left.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", common::Name, common::Version, left);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", common::Name, common::Version);
    }
    // Only the standard streams: fflush(nullptr) would also wait for the lock of a capture
    // stream another task is blocked reading.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(common::kExitOK);
  });
  ticker->FinishCh().Wait();
  return guard;
}

}  // namespace qs::snifferagent
