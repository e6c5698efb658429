#include "snifferagent/capturefile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

#include "common/identity.h"
#include "core/queue.h"
#include "core/task.h"
#include "format/format.h"
#include "log/log.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "qsdump/client/client.h"

namespace qs::snifferagent {

namespace sniffer = proto::tcp::sniffer;

CaptureSettings DeriveCaptureSettings(const opts::Options& o, const std::string& binding) {
  CaptureSettings s;
  if (o.support_ipv6.Is("true")) {
    s.supportIPv6 = true;
  } else if (o.support_ipv6.Is("auto")) {
    s.supportIPv6 = binding.starts_with('[') || binding.find(",[") != std::string::npos;
  }
  std::string mode = o.capture_mode;
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mode == "sync") {
    s.mode = sniffer::CapSyncModeSync;
  } else if (mode == "async") {
    s.mode = sniffer::CapSyncModeAsync;
  } else if (mode == "auto") {
    s.mode = sniffer::CapSyncModeAuto;
  } else {
    log::Fatalf("Unknown capture mode");
  }
  // Refused here, before anything is reserved for it.
  if (auto limit = sniffer::CheckMaxConn(o.max_conn); !limit) log::Fatalf("%s", limit.error().String());
  s.maxConn = o.max_conn;
  return s;
}

std::string DropsLine(const proto::mongo::DecoderDrops& decoder, std::uint64_t evictedConnections,
                      std::uint64_t failedDecoders) {
  return format::Sprintf("drops: %s evicted-connections=%d failed-decoders=%d", decoder.Text(), evictedConnections,
                         failedDecoders);
}

FileRunResult RunCaptureFileTable(const std::string& file, const std::string& binding, const CaptureSettings& cs,
                                  sniffer::TcpConnectionHandlerFactory factory) {
  const opts::Options& o = opts::Get();

  // The table's connection events go to the connection-states queue; the connection statistics
  // task that consumes it comes later, so a counting drain stands in.
  core::Queue<sniffer::ConnectionState> connectionStates(64);
  sniffer::SnifferSettings settings;
  settings.reportIncompletePayload = true;
  settings.syncMode = cs.mode;
  settings.ConnectionEvent = connectionStates;
  settings.reassembly.streamLimit = static_cast<std::uint32_t>(std::max<std::int64_t>(o.stream_length_limit, 0));
  settings.reassembly.bufferBudget = static_cast<std::size_t>(std::max<std::int64_t>(o.stream_buffer_budget, 0));

  log::Printf("creating %s sniffer agent for file: %s", common::Name, file);
  auto table = qsdump::client::NewTcpDumpSniffer(file, binding, cs.supportIPv6, static_cast<int>(o.vlan_level),
                                                 static_cast<int>(o.vlan_id), true,
                                                 static_cast<unsigned>(o.capture_subsampling), std::move(settings),
                                                 std::move(factory));
  if (!table) log::Fatalf("error creating sniffer: %s", table.error().String());

  std::atomic<std::uint64_t> opened{0}, closed{0};
  core::Task drain = core::Go("SampleSnifferEvents", [connectionStates, &opened, &closed] {
    for (sniffer::ConnectionState s : connectionStates) {
      if (s == sniffer::ConnOpenSyn || s == sniffer::ConnOpenNoSyn) ++opened;
      if (s == sniffer::ConnCloseFin || s == sniffer::ConnCloseRst || s == sniffer::ConnCloseLru) ++closed;
    }
  });

  if (auto r = (*table)->Run(cs.maxConn); !r) log::Warnf("capture of %s ended early: %s", file, r.error().String());
  connectionStates.Close();
  drain.Join();

  FileRunResult out;
  out.linkType = (*table)->LinkType();
  if (auto st = (*table)->FinalStats()) {
    log::Println(*st);
    out.frames = st->Captured;
    for (const auto& [name, n] : st->DecodeErr) out.decodeErrors[name] = n;
  }
  out.decoderDrops = proto::mongo::DecoderDropCounts();
  out.evictedConnections = (*table)->EvictedConnections();
  out.failedDecoders = (*table)->DecoderFailures();
  log::Printf("%s", DropsLine(out.decoderDrops, out.evictedConnections, out.failedDecoders));
  {
    const sniffer::BufferBudget& b = (*table)->Buffered();
    log::Printf("reassembly: peak-buffered-bytes=%d buffer-budget-gaps=%d buffer-budget-dropped-bytes=%d late-after-reset=%d",
                b.peak.load(), b.gaps.load(), b.droppedBytes.load(), (*table)->LateAfterReset());
  }
  out.connectionsOpened = opened;
  out.connectionsClosed = closed;
  // Lets what the capture handed on settle before the wind-down.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return out;
}

}  // namespace qs::snifferagent
