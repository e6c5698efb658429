// Test and benchmark helper: runs a capture file through a connection table that watches the
// given server port on 127.0.0.1 and ::1, with one MongoDB decoder per connection, as the agent
// does with "dump-file".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "proto/mongo/pipeline.h"
#include "proto/pcap/generator.h"
#include "proto/pcap/pcap.h"
#include "proto/tcp/sniffer/sniffer.h"

namespace qs::proto::mongo::testutil {

inline std::vector<tcp::sniffer::Bind> LoopbackBinds(std::uint16_t port) {
  return {tcp::sniffer::Bind{sys::ps::IP::V4(127, 0, 0, 1), port},
          tcp::sniffer::Bind{*sys::ps::IP::Parse("::1"), port}};
}

// Replays file to the end; the events go to events (which stays open).
inline std::expected<void, common::Error> Replay(const std::string& file, std::uint16_t port, EventQueue events,
                                                 tcp::sniffer::CapSyncMode mode = tcp::sniffer::CapSyncModeSync,
                                                 std::int64_t max_conn = 4000) {
  auto p = pcap::Pcap::OpenOffline(file);
  if (!p) return std::unexpected(p.error());
  tcp::sniffer::SnifferSettings settings;
  settings.reportIncompletePayload = true;
  settings.syncMode = mode;
  auto table = tcp::sniffer::TcpConnectionSniffer::New(std::make_unique<pcap::LibpcapTcpPacketGenerator>(std::move(*p)),
                                                       std::move(settings));
  table->SetupForTest(std::string("QStestDEV"), LoopbackBinds(port), NewHandlerFactory(events));
  return table->Run(max_conn);
}

}  // namespace qs::proto::mongo::testutil
