// Capture source A of the run loop: a capture file read once through a connection table.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/queue.h"
#include "proto/mongo/connection.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "snifferagent/opts/options.h"

namespace qs::snifferagent {

// The capture settings the start-up validation derives from the options.
struct CaptureSettings {
  bool supportIPv6 = false;
  proto::tcp::sniffer::CapSyncMode mode = proto::tcp::sniffer::CapSyncModeSync;
  std::int64_t maxConn = 4000;
};
// "support-ipv6": "true" on, "false" off, "auto" on exactly when some bind string is an IPv6
// literal. "capture-mode" lowered: sync, async or auto; anything else is fatal ("Unknown
// capture mode"), as is a "max-conn" the table cannot hold.
CaptureSettings DeriveCaptureSettings(const opts::Options& o, const std::string& binding);

// What a capture-file run saw.
struct FileRunResult {
  std::int32_t linkType = -1;
  bool statsKnown = false;                     // the capture handle gave its final statistics
  std::uint32_t frames = 0;                    // frames the capture filter let through
  std::map<std::string, std::uint64_t> decodeErrors;
  proto::mongo::DecoderDrops decoderDrops;  // as they stood when the file ended
  std::uint64_t evictedConnections = 0;     // closed early to make room in the full table
  std::uint64_t failedDecoders = 0;         // connections dropped because their decoder failed
};

// The drop counters as one log line: "drops: corrupted-streams=%d ... evicted-connections=%d
// failed-decoders=%d". The run loop logs it with the capture statistics at the end, and may log
// it from a periodic task while a capture runs.
// "digest shape cache: hits=%d misses=%d": requests whose digest came from a shape seen before,
// and those digested in full.
std::string ShapeCacheLine();
std::string DropsLine(const proto::mongo::DecoderDrops& decoder, std::uint64_t evictedConnections,
                      std::uint64_t failedDecoders);

// The table settings every capture source shares: incomplete payloads reported, the capture
// mode of cs, connection events to connection_states, and the reassembly limits from the options.
proto::tcp::sniffer::SnifferSettings TableSettings(const CaptureSettings& cs,
                                                   const core::Queue<proto::tcp::sniffer::ConnectionState>& connection_states);

// What a table saw once its run ended: its final capture statistics and its drop counters, both
// logged.
FileRunResult TableRunResult(const proto::tcp::sniffer::TcpConnectionSniffer& table);

// "creating %s sniffer agent for file: %s", the table over the file with factory's decoders
// (fatal "error creating sniffer: %s" when it cannot be made), configured from cs and the
// options, its connection events going to connection_states, run with "max-conn" on this task
// until the file ends, then a 1-s pause.
FileRunResult RunCaptureFileTable(const std::string& file, const std::string& binding, const CaptureSettings& cs,
                                  proto::tcp::sniffer::TcpConnectionHandlerFactory factory,
                                  const core::Queue<proto::tcp::sniffer::ConnectionState>& connection_states);

}  // namespace qs::snifferagent
