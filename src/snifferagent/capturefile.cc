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
#include "proto/tcp/sniffer/reader.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "qsdump/client/client.h"

namespace qs::snifferagent {

namespace sniffer = proto::tcp::sniffer;

namespace {

// Counts of what the provisional decoders framed, shared by all connections of the run.
struct Tally {
  std::atomic<std::uint64_t> requests{0}, replies{0}, requestBytes{0}, replyBytes{0};
};

// Cuts each direction into wire messages (four-byte little-endian length first) and counts
// them; keeps its place across calls the way the wire decoder does.
class MessageCounter : public sniffer::TcpConnectionHandler {
 public:
  explicit MessageCounter(std::shared_ptr<Tally> t) : tally_(std::move(t)) {}
  sniffer::DecoderResponse OnRequest(sniffer::Timestamp, sniffer::TcpReader* r) override { return Frame(true, r); }
  sniffer::DecoderResponse OnResponse(sniffer::Timestamp, sniffer::TcpReader* r) override { return Frame(false, r); }
  void OnReset() override { start_.Reset(); }
  void OnClear() override { start_.Reset(); }

 private:
  sniffer::DecoderResponse Frame(bool request, sniffer::TcpReader* r) {
    if (r == nullptr) {
      start_.Reset();
      return sniffer::DecoderDone;
    }
    r->Restore(start_);
    for (;;) {
      const sniffer::Offset at = r->Tell();
      std::byte hdr[4];
      const auto got = r->Read(hdr);
      if (got.n == 0 && got.eof) break;
      std::uint32_t len = 0;
      for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<std::uint32_t>(hdr[i]);
      if (!got.eof && (len < 16 || len > 48'000'000)) break;  // not a wire message: drop the rest
      r->Restore(at);
      if (got.eof || r->PayloadStats().readableBytes < len) {
        r->DropConsumed();
        start_ = r->Tell();
        return sniffer::DecoderNeedMore;
      }
      (void)r->Seek(len, 1);
      (request ? tally_->requests : tally_->replies).fetch_add(1, std::memory_order_relaxed);
      (request ? tally_->requestBytes : tally_->replyBytes).fetch_add(len, std::memory_order_relaxed);
    }
    start_.Reset();
    return sniffer::DecoderDone;
  }
  std::shared_ptr<Tally> tally_;
  sniffer::Offset start_;
};

}  // namespace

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

FileRunResult RunCaptureFileTable(const std::string& file, const std::string& binding,
                                  sniffer::TcpConnectionHandlerFactory factory) {
  const opts::Options& o = opts::Get();
  const CaptureSettings cs = DeriveCaptureSettings(o, binding);
  auto tally = std::make_shared<Tally>();
  if (!factory) factory = [tally] { return std::make_unique<MessageCounter>(tally); };

  log::Printf("creating %s sniffer agent for file: %s", common::Name, file);
  auto table = qsdump::client::NewTcpDumpSniffer(file, binding, cs.supportIPv6, static_cast<int>(o.vlan_level),
                                                 static_cast<int>(o.vlan_id), true,
                                                 static_cast<unsigned>(o.capture_subsampling), {}, std::move(factory));
  if (!table) log::Fatalf("error creating sniffer: %s", table.error().String());

  // Step E: configure the table. Its connection events go to the connection-states queue; the
  // connection statistics task that consumes it comes later, so a counting drain stands in.
  core::Queue<sniffer::ConnectionState> connectionStates(64);
  std::atomic<std::uint64_t> opened{0}, closed{0};
  core::Task drain = core::Go("SampleSnifferEvents", [connectionStates, &opened, &closed] {
    for (sniffer::ConnectionState s : connectionStates) {
      if (s == sniffer::ConnOpenSyn || s == sniffer::ConnOpenNoSyn) ++opened;
      if (s == sniffer::ConnCloseFin || s == sniffer::ConnCloseRst || s == sniffer::ConnCloseLru) ++closed;
    }
  });
  (*table)->reportIncompletePayload = true;
  (*table)->syncMode = cs.mode;
  (*table)->ConnectionEvent = connectionStates;
  (*table)->reassembly.streamLimit = static_cast<std::uint32_t>(std::max<std::int64_t>(o.stream_length_limit, 0));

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
  out.connectionsOpened = opened;
  out.connectionsClosed = closed;
  out.requests = tally->requests;
  out.replies = tally->replies;
  out.requestBytes = tally->requestBytes;
  out.replyBytes = tally->replyBytes;
  // Lets what the capture handed on settle before the wind-down.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return out;
}

}  // namespace qs::snifferagent
