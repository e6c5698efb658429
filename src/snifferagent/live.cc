/*
 * Runs live capture: it lists the capture devices for the binding, keeps the usable ones and
 * builds one connection table per device. The first device also starts the Pcap check-in, the
 * watchdog and, on a retried pass, an IPv6 failure event; each device gets a packet-statistics
 * task. Each device but the last runs its capture loop on a task of its own, which ends the
 * process once that loop returns. The last runs on the calling task, beside the drop log. If the
 * first table fails over IPv6, the whole pass restarts with IPv6 off.
 */
#include "snifferagent/live.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "checkin/checkin.h"
#include "common/exitstatus.h"
#include "common/identity.h"
#include "core/polytick/polytick.h"
#include "core/task.h"
#include "core/telemetry/scrub.h"
#include "core/uuid/uuid.h"
#include "dbstatus/dbstatus.h"
#include "format/format.h"
#include "log/log.h"
#include "proto/mongo/connection.h"
#include "proto/tcp/sniffer/devices.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/watchdog.h"
#include "queryagent/samplers.h"
#include "snifferagent/derived.h"
#include "snifferagent/opts/options.h"
#include "steadyrun/steadyrun.h"

namespace qs::snifferagent {

namespace {

namespace sniffer = proto::tcp::sniffer;
using core::polytick::Subscription;

constexpr auto kNoDevicePause = std::chrono::seconds(60);
// The wait, after a non-last device's loop returns, before that task ends the whole process.
constexpr auto kForcedExitPause = std::chrono::seconds(10);
constexpr int kNoTrafficMinutes = sniffer::kInactivityLimitMinutes;
// Only every 60th tick of the ticker logs the drop counters.
constexpr int kDropsEveryTicks = 60;

// Wall-clock seconds since the epoch, truncated to 32 bits for an event's start.
std::uint32_t NowSeconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each event gets a fresh random UUID; NoTraffic passes it on as the Pcap check-in error.
apiclient::Event NewEvent(std::uint64_t host, std::string type, std::string level, std::string message) {
  apiclient::Event e;
  e.Start = NowSeconds();
  e.UUID = core::uuid::Rand();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

// Called by the watchdog when it gives up on a silent capture.
void NoTraffic(const std::shared_ptr<apiclient::Client>& client, std::uint64_t host, bool dry_run,
               const std::shared_ptr<checkin::State>& pcap) {
  // Dry-run sends no event and leaves the check-in untouched.
  if (dry_run) return;
  apiclient::Event e =
      NewEvent(host, "No TCP Captured", "info",
               format::Sprintf("%s has not sniffed traffic for the past %d minutes; restarting", common::Name,
                               kNoTrafficMinutes));
  const std::string id = e.UUID;
  // The check-in error is the event's UUID only when the API accepted the event, otherwise an
  // empty string. A check-in is sent either way.
  const bool sent = client->Events.Create(std::move(e)).has_value();
  pcap->Error(sent ? id : "");
  checkin::Send(host);
}

// The decoders' and tables' drop counters, once a minute while the capture runs.
void StartDropsLog(const Runtime& rt, std::vector<std::shared_ptr<sniffer::TcpConnectionSniffer>> tables) {
  // The task holds shared ownership of every table and of the ticker for as long as it runs.
  core::Go("CaptureDrops", [ticker = rt.ticker, tables = std::move(tables)] {
    Subscription sub(*ticker, "CaptureDrops");
    int n = 0;
    for (core::WallTime t : sub.C()) {
      (void)t;
      // The decoder counters are process-wide, while the evicted and failed counts are summed over
      // all tables of this pass.
      if (++n % kDropsEveryTicks != 0) continue;
      std::uint64_t evicted = 0, failed = 0;
      for (const auto& t2 : tables) {
        evicted += t2->EvictedConnections();
        failed += t2->DecoderFailures();
      }
      log::Printf("%s", DropsLine(proto::mongo::DecoderDropCounts(), evicted, failed));
      log::Printf("%s", ShapeCacheLine());
      for (const auto& t2 : tables) {
        if (auto st = t2->GetPacketStats()) log::Println(t2->Device(), *st);
      }
    }
  });
}

sniffer::SnifferSettings TableSettings(const LiveCapture& live) {
  // The live path uses the same shared table settings, taken from the live capture's settings and
  // its connection-state queue.
  return snifferagent::TableSettings(*live.capture, live.connection_states);
}

}  // namespace

std::vector<sniffer::Netdevice> ChooseCaptureDevices(const std::vector<sniffer::Netdevice>& listed,
                                                    const std::string& binding) {
  // Every listed device is logged. The second line appears only when filtering removed some, so a
  // fully usable list is logged once.
  std::vector<std::string> texts;
  for (const auto& d : listed) texts.push_back(d.String());
  log::Printf("Capture devices (%d) can be: %v", listed.size(), texts);
  std::vector<sniffer::Netdevice> kept;
  for (const auto& d : listed) {
    if (!d.Err && !d.Binds.empty()) kept.push_back(d);
  }
  if (kept.size() != listed.size()) {
    if (!kept.empty()) {
      texts.clear();
      for (const auto& d : kept) texts.push_back(d.String());
      log::Printf("Capture devices (%d) will be: %v", kept.size(), texts);
    } else {
      log::Printf("No capture device matched binding=%s", binding);
    }
  }
  return kept;
}

namespace {

// One attempt over the capture devices; false when the first device asked for a retry without
// IPv6 (the setting is off by then).
bool RunLiveDevicesOnce(LiveCapture& live, std::optional<std::string>& ipv6Error) {
  const opts::Options& o = opts::Get();
  Runtime& rt = *live.rt;
  const bool dry_run = rt.settings.dry_run;
  const std::vector<sniffer::Netdevice> listed =
      sniffer::GetCaptureDevices(o.capture_device, live.binding, live.capture->supportIPv6, false);
  const std::vector<sniffer::Netdevice> devices = ChooseCaptureDevices(listed, live.binding);
  if (devices.empty()) {
    // Only devices that matched nothing pause the end (an empty list ends at once).
    if (!listed.empty() && !dry_run) std::this_thread::sleep_for(kNoDevicePause);
    return true;
  }

  std::vector<std::shared_ptr<sniffer::TcpConnectionSniffer>> tables;
  std::shared_ptr<checkin::State> pcap;
  const std::size_t n = devices.size();
  for (std::size_t i = 0; i < n; ++i) {
    const sniffer::Netdevice& dev = devices[i];
    const bool first = i == 0;
    log::Printf("creating %s sniffer agent for device %d of %d: %s", common::Name, i + 1, n, dev.String());
    auto table = sniffer::NewTcpConnectionSniffer(
        dev, static_cast<int>(o.capture_buflen), static_cast<int>(o.capture_snaplen),
        static_cast<int>(o.capture_timeout), live.capture->supportIPv6, static_cast<int>(o.vlan_level),
        static_cast<int>(o.vlan_id), true, static_cast<unsigned>(o.capture_subsampling), TableSettings(live),
        live.factory);
    if (!table) {
      // Only the first device retries, and only while IPv6 is on. Because this clears supportIPv6,
      // a second pass can only fail fatally here, so RunLiveCapture runs at most two passes.
      if (table.error().ipv6issue && live.capture->supportIPv6 && first) {
        log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: %s", table.error().String());
        live.capture->supportIPv6 = false;
        ipv6Error = table.error().String();
        return false;
      }
      // Any other failure, or an IPv6 failure on a later device, ends the process.
      log::Fatalf("error creating sniffer: %s", table.error().String());
    }
    tables.push_back(*table);
    // The board makes the table visible to the operator view's capture metrics.
    if (live.board) live.board->Add(*table);

    if (first) {
      // One Pcap check-in is shared by the watchdog callbacks and NoTraffic, and it is mirrored
      // into the query metrics when they exist.
      pcap = checkin::StartWithTimeout("Pcap", core::Duration::zero());
      if (rt.query_metrics) rt.query_metrics->MirrorCheckin(*pcap);
      std::vector<std::string> watched;
      if (!o.capture_device.empty()) watched.push_back(o.capture_device);
      sniffer::WatchdogState state{.ok = [pcap] { pcap->Ok(); },
                                   .error = [pcap](std::string_view text) { pcap->Error(text); }};
      // Everything the watchdog needs is captured by value, so it does not depend on this pass's
      // locals after the pass returns.
      core::Go("Watchdog", [watched, binding = live.binding_as_written, ipv6 = live.capture->supportIPv6,
                            stop = live.watchdog_stop, state, client = rt.client, host = rt.settings.host_id,
                            dry_run, pcap] {
        // Runs until the process ends: it holds what it needs, not the run loop's frame.
        sniffer::Watchdog(watched, binding, ipv6, stop, state,
                          [client, host, dry_run, pcap] { NoTraffic(client, host, dry_run, pcap); });
      });
      // ipv6Error is set only by an earlier pass, so this event goes out only on the retried pass.
      // It is sent from its own task, so the capture does not wait for it.
      if (ipv6Error) {
        apiclient::Event e = NewEvent(rt.settings.host_id, "IPv6 capture failed", "warn",
                                      format::Sprintf("could not sniff IPv6 traffic on %s: %s", common::Name, *ipv6Error));
        core::Go("IPv6 event", [client = rt.client, e = std::move(e)]() mutable {
          if (auto r = client->Events.Create(std::move(e)); !r) log::Warnln("could not send IPv6 event:", r.error());
        });
      }
    }

    // Packet statistics of this device.
    const std::string name = "SamplePacketStats-" + core::telemetry::ScrubMetricNameComponent(dev.Name);
    queryagent::PacketStatsSettings ps;
    ps.device = dev.Name;
    ps.host_id = rt.settings.host_id;
    ps.host_totals = first;
    ps.dry_run = dry_run;
    ps.scale = SubsamplingScale(o);
    ps.global_bytes = [] { return sniffer::GetGlobalStats(); };
    ps.alive = [] { return dbstatus::IsAlive(); };
    // The check-in updates bracket the subscription's scope, so "exited" is reported only after
    // the sampler has unsubscribed.
    steadyrun::GoRobust(name, [name, ps, ticker = rt.ticker, samples = live.samples, t = *table] {
      checkin::Update(name, checkin::kStarted, "");
      {
        Subscription sub(*ticker, name);
        queryagent::SamplePacketStats(ps, [t] { return t->GetPacketStats(); }, sub.C(), samples);
      }
      checkin::Update(name, checkin::kExited, "");
    });

    if (first) checkin::Update("sniffer.Run", checkin::kStarted, "");
    const std::string runName = "sniffer.Run." + dev.Name;
    // Each device but the last runs on its own task. When its loop returns, it unsubscribes, waits
    // kForcedExitPause, flushes stdio (which _exit skips) and ends the whole process with status
    // OK.
    if (i + 1 < n) {
      core::Go(runName, [runName, t = *table, ticker = rt.ticker, maxConn = live.capture->maxConn, device = dev.Name] {
        auto sub = ticker->DrySubscribe(runName);
        if (auto r = t->Run(maxConn); !r) log::Warnf("capture on %s ended: %s", device, r.error().String());
        sub->Unsubscribe();
        std::this_thread::sleep_for(kForcedExitPause);
        log::Println("Forcing exit from", device, "sniffer");
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(common::kExitOK);
      });
      continue;
    }
    // The drop log starts only here, when tables holds every device of this pass.
    StartDropsLog(rt, tables);
    auto sub = rt.ticker->DrySubscribe(runName);
    // The last device's loop runs on the calling task; an error is only a warning.
    if (auto r = (*table)->Run(live.capture->maxConn); !r) {
      log::Warnf("capture on %s ended: %s", dev.Name, r.error().String());
    }
    checkin::Update("sniffer.Run", checkin::kExited, "");
    sub->Unsubscribe();
  }
  // Reached once the last device's loop has returned; the final statistics of every table made in
  // this pass are logged.
  for (const auto& t : tables) {
    if (auto st = t->FinalStats()) log::Println(*st);
  }
  return true;
}

}  // namespace

void RunLiveCapture(LiveCapture& live) {
  // The first device's filter failing over IPv6 starts the device choice again without it.
  std::optional<std::string> ipv6Error;
  // Repeats while a pass asks for the IPv6 retry, which can happen only once.
  while (!RunLiveDevicesOnce(live, ipv6Error)) {
  }
}

}  // namespace qs::snifferagent
