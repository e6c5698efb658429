#include "snifferagent/snifferagent.h"

#include <chrono>
#include <set>
#include <string_view>
#include <thread>

#include "common/identity.h"
#include "format/format.h"
#include "log/log.h"
#include "snifferagent/capturefile.h"
#include "snifferagent/opts/options.h"
#include "snifferagent/runtime.h"
#include "sys/ps/ps.h"

namespace qs::snifferagent {
namespace {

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

// Capture source A: the capture file, through a connection table.
CaptureSummary RunCaptureFile(const Settings& settings) {
  const FileRunResult r = RunCaptureFileTable(settings.dump_file, settings.binding);
  CaptureSummary summary;
  summary.file = settings.dump_file;
  summary.link_type = r.linkType;
  summary.frames = r.frames;
  std::uint64_t rejected = 0;
  for (const auto& [name, n] : r.decodeErrors) {
    summary.results[name] = n;
    rejected += n;
  }
  summary.segments = r.frames - rejected;
  if (summary.segments > 0) summary.results["ok"] = summary.segments;
  summary.payload_bytes = r.requestBytes + r.replyBytes;
  summary.ports = BoundPorts(settings.binding);
  summary.connections = r.connectionsOpened;
  summary.connections_closed = r.connectionsClosed;
  summary.requests = r.requests;
  summary.replies = r.replies;
  return summary;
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
  format::Appendf(out, "wire messages:       %d requests, %d replies (%d bytes)\n", requests, replies, payload_bytes);
  return out;
}

CaptureSummary RunSnifferAgent(const Settings& settings, bool syn_responses) {
  (void)syn_responses;  // no SYN-response statistics yet
  // Steps 1-2: instance lock and ticker; then the signal task, check-in, start-up event, the
  // check-in loop and the features.
  Runtime rt = BeginRuntime(RuntimeSettingsFrom(opts::Get()));
  StartRuntimeTasks(rt);
  CaptureSummary summary;
  if (!settings.dump_file.empty()) {
    summary = RunCaptureFile(settings);
  } else {
    log::Fatalf("no capture source: only --dump-file is supported so far");
  }
  // Shutdown sequence: the ticker's periodic tasks end, under the exit guard.
  const core::Timer guard = StopTicker(rt);
  log::Printf("%s version %s exiting main", common::Name, common::Version);
  return summary;
}

}  // namespace qs::snifferagent
