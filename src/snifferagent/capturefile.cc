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

FileRunResult RunCaptureFileTable(const std::string& file, const std::string& binding, const CaptureSettings& cs,
                                  sniffer::TcpConnectionHandlerFactory factory,
                                  const core::Queue<sniffer::ConnectionState>& connection_states) {
  const opts::Options& o = opts::Get();

  log::Printf("creating %s sniffer agent for file: %s", common::Name, file);
  auto table = qsdump::client::NewTcpDumpSniffer(file, binding, cs.supportIPv6, static_cast<int>(o.vlan_level),
                                                 static_cast<int>(o.vlan_id), true,
                                                 static_cast<unsigned>(o.capture_subsampling), {}, std::move(factory));
  if (!table) log::Fatalf("error creating sniffer: %s", table.error().String());

  // Step E: configure the table; its connection events go to the connection statistics.
  (*table)->reportIncompletePayload = true;
  (*table)->syncMode = cs.mode;
  (*table)->ConnectionEvent = connection_states;
  (*table)->reassembly.streamLimit = static_cast<std::uint32_t>(std::max<std::int64_t>(o.stream_length_limit, 0));

  if (auto r = (*table)->Run(cs.maxConn); !r) log::Warnf("capture of %s ended early: %s", file, r.error().String());

  FileRunResult out;
  out.linkType = (*table)->LinkType();
  if (auto st = (*table)->FinalStats()) {
    log::Println(*st);
    out.frames = st->Captured;
    for (const auto& [name, n] : st->DecodeErr) out.decodeErrors[name] = n;
  }
  // Lets what the capture handed on settle before the wind-down.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return out;
}

}  // namespace qs::snifferagent
