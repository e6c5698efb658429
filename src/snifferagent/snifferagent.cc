#include "snifferagent/snifferagent.h"

#include <chrono>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/identity.h"
#include "format/format.h"
#include "log/log.h"
#include "proto/pcap/generator.h"
#include "proto/pcap/pcap.h"
#include "snifferagent/opts/options.h"
#include "snifferagent/runtime.h"
#include "sys/ps/ps.h"

namespace qs::snifferagent {
namespace {

using proto::pcap::pkt::TcpPacket;

// Server ports of the bind strings ("a.b.c.d:p", "[v6]:p").
std::set<std::uint16_t> BoundPorts(const std::string& binding) {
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
  return ports;
}

// A client endpoint: address words, port and family.
struct Client {
  std::uint32_t a0, a1, a2, a3;
  std::uint16_t port;
  bool ipv4;
  bool operator==(const Client&) const = default;
};
struct ClientHash {
  std::size_t operator()(const Client& c) const {
    std::uint64_t h = (static_cast<std::uint64_t>(c.a0) << 32 | c.a3) ^ (static_cast<std::uint64_t>(c.a1) << 17) ^
                      c.a2 ^ (static_cast<std::uint64_t>(c.port) << 48) ^ c.ipv4;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

// Capture source A: the capture file.
CaptureSummary RunCaptureFile(const Settings& settings) {
  log::Printf("creating %s sniffer agent for file: %s", common::Name, settings.dump_file);
  auto opened = proto::pcap::Pcap::OpenOffline(settings.dump_file);
  if (!opened) {
    log::Fatalf("error creating sniffer: %s",
                format::Sprintf("OpenOffline(%s,nil) failed: %s", settings.dump_file, opened.error()));
  }
  proto::pcap::LibpcapTcpPacketGenerator source(std::move(*opened));

  CaptureSummary summary;
  summary.file = settings.dump_file;
  summary.link_type = source.Datalink();
  const std::set<std::uint16_t> ports = BoundPorts(settings.binding);
  for (std::uint16_t p : ports) summary.ports += (summary.ports.empty() ? "" : ",") + std::to_string(p);
  // Bound ports as a bitmap, so the per-packet test is one load.
  std::vector<bool> bound(65536, false);
  for (std::uint16_t p : ports) bound[p] = true;
  std::unordered_set<Client, ClientHash> clients;
  clients.reserve(4096);

  source.LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    ++summary.segments;
    summary.payload_bytes += p.Payload.size();
    if (bound[p.Dest]) clients.insert({p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source, p.IsIPv4});
    return false;
  });

  auto stats = source.GetStats();
  if (stats) {
    log::Println(*stats);
    summary.frames = stats->Captured;
    for (const auto& [name, n] : stats->DecodeErr) summary.results[name] = n;
  } else {
    log::Warnf("capture statistics unavailable: %s", stats.error());
  }
  if (summary.segments > 0) summary.results["ok"] = summary.segments;
  summary.connections = clients.size();
  for (const Client& c : clients) summary.connections_ipv6 += c.ipv4 ? 0 : 1;
  source.Close();
  // Lets what the capture handed on settle before the wind-down, as after every capture run.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return summary;
}

}  // namespace

std::string CaptureSummary::Text() const {
  std::string out;
  format::Appendf(out, "capture file:        %s (link type %d)\n", file, link_type);
  format::Appendf(out, "frames captured:     %d\n", frames);
  format::Appendf(out, "TCP segments:        %d (%d payload bytes)\n", segments, payload_bytes);
  out += "decoder results:    ";
  for (const auto& [name, n] : results) format::Appendf(out, " %s=%d", name, n);
  out += '\n';
  format::Appendf(out, "server ports:        %s\n", ports.empty() ? std::string("none") : ports);
  format::Appendf(out, "client connections:  %d (%d IPv4, %d IPv6)\n", connections, connections - connections_ipv6,
                  connections_ipv6);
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
