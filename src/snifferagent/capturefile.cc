/*
 * Runs the capture from a tcpdump file. DeriveCaptureSettings turns options and the binding into a
 * mode, IPv6 support and a connection limit. RunCaptureFileTable builds a sniffer table with
 * TableSettings, runs it to the end, and gathers its counters through TableRunResult. It logs the
 * drop, shape-cache and reassembly lines and warns when frames went unused.
 */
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
#include "proto/mongo/parsebson/parsebson.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "qsdump/client/client.h"

namespace qs::snifferagent {

namespace sniffer = proto::tcp::sniffer;

// "auto" turns IPv6 on when the binding has a bracketed address first or after a comma, e.g.
// "[::1]:27017" or "h:1,[::1]:2". Any other support_ipv6 value leaves the default. The mode is
// matched case-insensitively, and an unknown mode ends start-up.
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

namespace {

// What a frame the decoder rejected says about the capture, by result name.
std::string_view RejectionReason(std::string_view result) {
  if (result == "short") return "cut by the capture's snapshot length";
  if (result == "long") return "longer than captured";
  if (result == "unkdlt") return "a link type the decoder does not read";
  if (result == "eth" || result == "sll" || result == "bsd") return "a link-layer header that does not match the link type";
  if (result.starts_with("inv")) return "not a valid IPv4/IPv6 TCP packet";
  return "undecodable";
}

// An empty or partial result must not pass for a quiet capture: the operator learns that the
// capture gave nothing, or lost payloads, and why.
void WarnAboutUnusableFrames(const std::string& file, const std::string& binding, const FileRunResult& r) {
  const opts::Options& o = opts::Get();
  // No frame at all points at the filter, so no decode summary follows.
  if (r.frames == 0) {
    log::Warnf("no frame of %s matched the capture filter for binding %s (link type %d, vlan-level %d): the binding, "
               "the link type or the VLAN depth does not match the capture",
               file, binding, r.linkType, o.vlan_level);
    return;
  }
  std::uint64_t rejected = 0;
  std::string reasons;
  for (const auto& [name, n] : r.decodeErrors) {
    rejected += n;
    // Builds e.g. "3 short (cut by …), 2 eth (…)" across every decoder result.
    format::Appendf(reasons, "%s%d %s (%s)", reasons.empty() ? "" : ", ", n, name, RejectionReason(name));
  }
  // With 100 frames and 100 rejected, nothing decoded and every reason is listed. With 100 frames
  // and 3 "short", only the snapshot-length loss is reported.
  if (rejected >= r.frames) {
    log::Warnf("no TCP segment could be decoded from the %d frames of %s (link type %d): %s", r.frames, file,
               r.linkType, reasons);
  } else if (auto cut = r.decodeErrors.find("short"); cut != r.decodeErrors.end()) {
    log::Warnf("%d of the %d frames of %s were cut by the capture's snapshot length: their payloads are lost",
               cut->second, r.frames, file);
  }
}

}  // namespace

std::string ShapeCacheLine() {
  const auto c = proto::mongo::parsebson::ShapeCacheStats();
  return format::Sprintf("digest shape cache: hits=%d misses=%d", c.hits, c.misses);
}

std::string DropsLine(const proto::mongo::DecoderDrops& decoder, std::uint64_t evictedConnections,
                      std::uint64_t failedDecoders) {
  return format::Sprintf("drops: %s evicted-connections=%d failed-decoders=%d", decoder.Text(), evictedConnections,
                         failedDecoders);
}

// Negative limit options clamp to 0, and incomplete payloads are reported rather than silently
// kept back.
sniffer::SnifferSettings TableSettings(const CaptureSettings& cs,
                                       const core::Queue<sniffer::ConnectionState>& connection_states) {
  const opts::Options& o = opts::Get();
  sniffer::SnifferSettings settings;
  settings.reportIncompletePayload = true;
  settings.syncMode = cs.mode;
  // The table's connection events go to the connection statistics.
  settings.ConnectionEvent = connection_states;
  settings.reassembly.streamLimit = static_cast<std::uint32_t>(std::max<std::int64_t>(o.stream_length_limit, 0));
  settings.reassembly.bufferBudget = static_cast<std::size_t>(std::max<std::int64_t>(o.stream_buffer_budget, 0));
  return settings;
}

// Frames and decode errors are filled, with statsKnown set, only when the table has final stats;
// drops, evictions and decoder failures are always read.
FileRunResult TableRunResult(const sniffer::TcpConnectionSniffer& table) {
  FileRunResult out;
  out.linkType = table.LinkType();
  if (auto st = table.FinalStats()) {
    log::Println(*st);
    out.statsKnown = true;
    out.frames = st->Captured;
    for (const auto& [name, n] : st->DecodeErr) out.decodeErrors[name] = n;
  }
  out.decoderDrops = proto::mongo::DecoderDropCounts();
  out.evictedConnections = table.EvictedConnections();
  out.failedDecoders = table.DecoderFailures();
  log::Printf("%s", DropsLine(out.decoderDrops, out.evictedConnections, out.failedDecoders));
  log::Printf("%s", ShapeCacheLine());
  return out;
}

// A table that cannot be created ends the process. A failing run only warns, and its counters are
// still gathered and returned.
FileRunResult RunCaptureFileTable(const std::string& file, const std::string& binding, const CaptureSettings& cs,
                                  sniffer::TcpConnectionHandlerFactory factory,
                                  const core::Queue<sniffer::ConnectionState>& connection_states) {
  const opts::Options& o = opts::Get();

  sniffer::SnifferSettings settings = TableSettings(cs, connection_states);

  log::Printf("creating %s sniffer agent for file: %s", common::Name, file);
  auto table = qsdump::client::NewTcpDumpSniffer(file, binding, cs.supportIPv6, static_cast<int>(o.vlan_level),
                                                 static_cast<int>(o.vlan_id), true,
                                                 static_cast<unsigned>(o.capture_subsampling), std::move(settings),
                                                 std::move(factory));
  if (!table) log::Fatalf("error creating sniffer: %s", table.error().String());


  if (auto r = (*table)->Run(cs.maxConn); !r) log::Warnf("capture of %s ended early: %s", file, r.error().String());

  const FileRunResult out = TableRunResult(**table);
  // Skips the unusable-frame warnings when the frame count is unknown.
  if (out.statsKnown) WarnAboutUnusableFrames(file, binding, out);
  {
    const sniffer::BufferBudget& b = (*table)->Buffered();
    log::Printf("reassembly: peak-buffered-bytes=%d buffer-budget-gaps=%d buffer-budget-dropped-bytes=%d late-after-reset=%d "
                "skipped-long-messages=%d skipped-long-bytes=%d undecoded-long-messages=%d",
                b.peak.load(), b.gaps.load(), b.droppedBytes.load(), (*table)->LateAfterReset(), b.skippedMessages.load(),
                b.skippedBytes.load(), b.undecodedMessages.load());
  }
  // Lets what the capture handed on settle before the wind-down.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return out;
}

}  // namespace qs::snifferagent
