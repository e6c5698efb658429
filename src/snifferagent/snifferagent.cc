#include "snifferagent/snifferagent.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "apiclient/records.h"
#include "checkin/checkin.h"
#include "common/aggregator/aggregator.h"
#include "common/identity.h"
#include "core/aggregator/sample.h"
#include "core/aggregator/sender.h"
#include "core/polytick/polytick.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/task.h"
#include "format/format.h"
#include "log/log.h"
#include "prof/prof.h"
#include "proto/mongo/pipeline.h"
#include "snifferagent/analytics.h"
#include "snifferagent/capturefile.h"
#include "snifferagent/derived.h"
#include "snifferagent/helper.h"
#include "snifferagent/live.h"
#include "snifferagent/opts/options.h"
#include "snifferagent/runtime.h"
#include "steadyrun/steadyrun.h"
#include "sys/ps/ps.h"
#include "xnet/apitraffic/apitraffic.h"

namespace qs::snifferagent {
namespace {

namespace mongo = proto::mongo;
using core::aggregator::Sample;

constexpr std::size_t kEventsQueueSize = 1024;
constexpr std::size_t kTopFamilies = 10;

// Server ports of the bind strings ("a.b.c.d:p", "[v6]:p").
std::string BoundPorts(const std::string& binding) {
  std::set<std::uint16_t> ports;
  std::string_view rest = binding;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t colon = element.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto port = sys::ps::ParsePort(element.substr(colon + 1))) ports.insert(*port);
  }
  std::string out;
  for (std::uint16_t p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

// The run's summary from what a table saw; the rest is filled in by the run loop.
CaptureSummary TableSummary(const std::string& source, const FileRunResult& r) {
  CaptureSummary summary;
  summary.file = source;
  summary.link_type = r.linkType;
  summary.frames = r.frames;
  std::uint64_t rejected = 0;
  for (const auto& [name, n] : r.decodeErrors) {
    summary.results[name] = n;
    rejected += n;
  }
  summary.segments = r.frames > rejected ? r.frames - rejected : 0;
  if (summary.segments > 0) summary.results["ok"] = summary.segments;
  summary.decoder_drops = r.decoderDrops;
  summary.evicted_connections = r.evictedConnections;
  summary.failed_decoders = r.failedDecoders;
  return summary;
}

// Capture source A: the capture file, through a connection table whose connections are decoded
// into the events queue.
CaptureSummary RunCaptureFile(const Settings& settings, const CaptureSettings& capture,
                              const mongo::EventQueue& decoders, const Analytics& analytics) {
  const FileRunResult r = RunCaptureFileTable(settings.dump_file, settings.binding, capture,
                                              mongo::NewHandlerFactory(decoders), analytics.connection_states);
  CaptureSummary summary = TableSummary(settings.dump_file, r);
  summary.ports = BoundPorts(settings.binding);
  return summary;
}

// The effective configuration back to the API: every option with its value, the source that set
// it and whether it is sensitive (sensitive values travel as "<sensitive>").
void ReportConfiguration(const Runtime& rt) {
  std::map<std::string, apiclient::ConfigElem> report;
  for (const auto& [name, current] : opts::Cfg().CurrentConfig()) {
    report[name] = apiclient::ConfigElem{.Value = current.value, .Source = current.source, .Sensitive = current.sensitive};
  }
  if (auto r = rt.client->Agents.ReportConfig(rt.settings.host_id, common::Name, report); !r) {
    log::Warnf("can't report config to API: %s", r.error().String());
  }
}

std::string Shorten(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n - 3)) + "...";
}

}  // namespace

std::string CaptureSummary::Text() const {
  std::string out;
  format::Appendf(out, "capture file:        %s (link type %d)\n", file, link_type);
  format::Appendf(out, "frames captured:     %d\n", frames);
  format::Appendf(out, "TCP segments:        %d\n", segments);
  out += "decoder results:    ";
  for (const auto& [name, n] : results) format::Appendf(out, " %s=%d", name, n);
  out += '\n';
  format::Appendf(out, "server ports:        %s\n", ports.empty() ? std::string("none") : ports);
  format::Appendf(out, "client connections:  %d opened, %d closed\n", connections, connections_closed);
  format::Appendf(out, "decoder drops:       %s\n", decoder_drops.Text());
  format::Appendf(out, "table drops:         evicted-connections=%d failed-decoders=%d\n", evicted_connections,
                  failed_decoders);
  format::Appendf(out, "query events:        %d (%d with errors, %d slow)\n", events, events_with_errors, slow_events);
  format::Appendf(out, "query families:      %d\n", families);
  if (!top.empty()) {
    out += "busiest families:\n";
    format::Appendf(out, "  %6s %6s %9s %9s  %-16s %-12s %-24s %s\n", "events", "errors", "mean", "max", "query id",
                    "verb", "database", "digest");
    for (const dbagent::FamilyTotal& f : top) {
      const std::chrono::nanoseconds mean(f.count > 0 ? f.duration_ns / static_cast<std::int64_t>(f.count) : 0);
      const std::chrono::nanoseconds longest(f.max_ns);
      format::Appendf(out, "  %6d %6d %9v %9v  %016x %-12s %-24s %s\n", f.count, f.errors,
                      std::chrono::duration_cast<std::chrono::microseconds>(mean),
                      std::chrono::duration_cast<std::chrono::microseconds>(longest), f.query, Shorten(f.verb, 12),
                      Shorten(f.database, 24), Shorten(f.digest, 72));
    }
  }
  return out;
}

std::string StartupLine(const Settings& settings, const CaptureSettings& capture,
                        const std::vector<std::string>& aggr_uris) {
  const opts::Options& o = opts::Get();
  const std::string ipv6_text =
      std::string(o.support_ipv6.Is("auto") ? "auto->" : "") + (capture.supportIPv6 ? "enabled" : "disabled");
  const std::string subsampling =
      o.capture_subsampling > 0 ? format::Sprintf("subsampling 2**%d, ", o.capture_subsampling) : std::string();
  return format::Sprintf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %ssending to %v and %s",
      common::Name, common::Version, proto::tcp::sniffer::CapSyncModeName(capture.mode), o.num_procs, o.host_id,
      settings.binding_as_written, ipv6_text, o.max_conn, o.max_query_slots, subsampling, aggr_uris, o.api_uri);
}

CaptureSummary RunSnifferAgent(const Settings& settings, bool syn_responses) {
  (void)syn_responses;  // this agent starts no SYN-response sampler
  const opts::Options& o = opts::Get();
  const std::vector<std::string> aggr_uris = SubstituteRunDir(o.aggr_uri.Items(), o.run_dir);

  // The events queue and, with "events-file", the writer stage in front of it; a file that
  // cannot be written ends the process before anything else was started or reported.
  mongo::EventQueue events(kEventsQueueSize);
  auto path = mongo::EventsPath::Start(o.events_file, events);
  if (!path) log::Fatalf("can't write query events to %s: %s", o.events_file, path.error().String());

  // Steps 1-3: instance lock, ticker, start-up line; then the signal task, check-in, start-up
  // event, the check-in loop and the features.
  Runtime rt = BeginRuntime(RuntimeSettingsFrom(o));
  const bool dry_run = rt.settings.dry_run;
  CaptureSettings capture = DeriveCaptureSettings(o, settings.binding);
  log::Printf("%s", StartupLine(settings, capture, aggr_uris));
  StartRuntimeTasks(rt);
  if (o.fetch_config) ReportConfiguration(rt);
  if (!o.profiling.empty()) {
    core::Go("Profile", [client = rt.client, host = rt.settings.host_id, option = o.profiling] {
      const auto r = prof::Profile(*client, host, common::Name, option);
      log::Println(r ? std::string("prof: profiling ended") : r.error().String());
    });
  }

  core::Queue<Sample> samples(core::aggregator::kSamplesQueueSize);
  core::Signal aggregator_done;
  core::Signal watchdog_stop;

  // The API client's traffic as metrics, beside the check-in loop.
  if (!dry_run) {
    steadyrun::GoRobust("GetApiTraffic", [ticker = rt.ticker, samples, host = rt.settings.host_id] {
      const auto state = checkin::StartWithTimeout("GetApiTraffic", core::Duration::zero());
      const checkin::ScopedExit exit(state);
      core::polytick::Subscription sub(*ticker, state->Name());
      xnet::apitraffic::GetApiTraffic(samples, host, common::Name, sub.C(), state);
    });
  }

  Analytics analytics = StartAnalytics(rt, events, samples);

  if (dry_run) {
    core::Go("samples drain", [samples] {
      for (Sample& s : samples) (void)s;
    });
  } else {
    steadyrun::GoRobust("SendToAggregator", [aggr_uris, bin = o.aggr_bin_proto, samples, aggregator_done] {
      const auto state = checkin::StartWithTimeout("aggregator.SendToAggregator", core::Duration::zero());
      const checkin::ScopedExit exit(state);
      common::aggregator::SendToAggregator(aggr_uris, bin, common::Name, samples, aggregator_done);
    });
  }

  CaptureSummary summary;
  if (!settings.dump_file.empty()) {
    summary = RunCaptureFile(settings, capture, (*path)->Input(), analytics);
  } else if (!o.pcap_helper.empty()) {
    summary = TableSummary(o.pcap_helper, RunHelperTable(settings.binding, capture,
                                                         mongo::NewHandlerFactory((*path)->Input()),
                                                         analytics.connection_states));
  } else {
    LiveCapture live{.rt = &rt,
                     .capture = &capture,
                     .factory = mongo::NewHandlerFactory((*path)->Input()),
                     .connection_states = analytics.connection_states,
                     .samples = samples,
                     .watchdog_stop = watchdog_stop,
                     .binding = settings.binding,
                     .binding_as_written = settings.binding_as_written};
    RunLiveCapture(live);
  }

  // Shutdown sequence: the decoders' queue closes (the events writer drains and closes the
  // events queue; the fan-out then closes its outputs), the analytics run out stage by stage,
  // the ticker's periodic tasks end under the exit guard (the per-query metrics have handed
  // over what they counted last), then the samples queue closes and the aggregator sender
  // delivers what is left.
  (*path)->Close();
  watchdog_stop.Close();
  DrainAnalytics(analytics);
  const core::Timer guard = StopTicker(rt);
  samples.Close();
  if (!dry_run) aggregator_done.Wait();
  log::Printf("%s version %s exiting main", common::Name, common::Version);
  CloseAnalytics(analytics);

  summary.connections = analytics.connections->Opened();
  summary.connections_closed = analytics.connections->Closed();
  {
    std::lock_guard lk(analytics.tally->mu);
    summary.events = analytics.tally->events;
    summary.events_with_errors = analytics.tally->errors;
    summary.slow_events = analytics.tally->slow;
    summary.families = analytics.tally->families.size() + analytics.tally->untracked;
  }
  summary.top = analytics.tally->Top(kTopFamilies);
  return summary;
}

}  // namespace qs::snifferagent
