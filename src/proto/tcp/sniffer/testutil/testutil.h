// Test helpers for code that drives connection tables: packet builders and decoders that
// record what they are given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/pcap/generator.h"
#include "proto/pcap/pkt/pkt.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/reader.h"

namespace qs::proto::tcp::sniffer::testutil {

using pcap::pkt::TcpPacket;

// A packet with its payload held by the builder, so tests can write packets as values.
struct Segment {
  bool request = true;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::string payload;
  std::uint16_t flags = 0x018;  // PSH|ACK
  std::int64_t ts_ms = 0;
};

// Fills p from s for a client 10.0.0.1:client_port and a server 10.0.0.5:27017; p refers to
// s.payload (unsaved), as a freshly captured packet refers to the capture buffer.
void Fill(const Segment& s, TcpPacket& p, std::uint16_t client_port = 40000);

// A capture source that replays packets built from segments, one reused record per frame as a
// real source does.
struct Frame {
  Segment seg;
  std::uint16_t client_port = 40000;
};
class FakeGenerator : public pcap::TcpPacketGenerator {
 public:
  explicit FakeGenerator(std::vector<Frame> frames, std::int32_t dlt = 1) : frames_(std::move(frames)), dlt_(dlt) {}
  void BreakLoop() override { broken_ = true; }
  void Close() override { *closed_ = true; }
  std::int32_t Datalink() override { return dlt_; }
  std::expected<pcap::stat::Stat, common::Error> GetStats() override {
    pcap::stat::Stat s;
    s.Captured = static_cast<std::uint32_t>(frames_.size());
    return s;
  }
  void LoopWithCallbackAllocless(int, pcap::LoopCallback cb) override;
  std::expected<std::uint32_t, common::Error> Setfilter(std::string_view f) override {
    filters.emplace_back(f);
    if (fail_filter) return std::unexpected(pcap::FilterError(*fail_filter));
    return 7;
  }
  std::vector<std::string> filters;
  std::optional<std::string> fail_filter;
  // Called between frames (after frame i was handed over), e.g. to wait for workers.
  std::function<void(std::size_t)> after_frame;
  bool closed() const { return *closed_; }
  // Stays readable after the table has let go of (and destroyed) the generator.
  std::shared_ptr<std::atomic<bool>> ClosedFlag() const { return closed_; }

 private:
  std::vector<Frame> frames_;
  std::int32_t dlt_;
  std::atomic<bool> broken_{false};
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// Every call a decoder received, as text: "REQ@ts:bytes", "REQ@ts:<nil>", "RSP@...", "RESET",
// "CLEAR", where bytes are the readable bytes from the reader's start.
class RecordingHandler : public TcpConnectionHandler {
 public:
  // Decides the answer to a call with a reader; default DecoderDone.
  using Script = std::function<DecoderResponse(bool request, TcpReader& r)>;
  explicit RecordingHandler(std::shared_ptr<std::vector<std::string>> log, Script script = {})
      : log_(std::move(log)), script_(std::move(script)) {}

  DecoderResponse OnRequest(Timestamp ts, TcpReader* r) override { return Call(true, ts, r); }
  DecoderResponse OnResponse(Timestamp ts, TcpReader* r) override { return Call(false, ts, r); }
  void OnReset() override { Add("RESET"); }
  void OnClear() override { Add("CLEAR"); }

 private:
  DecoderResponse Call(bool request, Timestamp ts, TcpReader* r);
  void Add(std::string line);
  std::shared_ptr<std::vector<std::string>> log_;
  Script script_;
};

// Guards the logs RecordingHandlers write, for tests that read them while workers run.
std::mutex& LogMutex();
std::vector<std::string> Snapshot(const std::vector<std::string>& log);

// What a framing decoder saw of one connection.
struct StreamRecord {
  std::uint64_t requestBytes = 0;   // bytes of whole messages delivered, client to server
  std::uint64_t responseBytes = 0;  // server to client
  std::uint64_t requestMessages = 0;
  std::uint64_t responseMessages = 0;
  std::uint64_t lost = 0;           // calls without a reader that cut a message short
  std::uint64_t corrupt = 0;        // impossible message lengths
  std::string requestData;          // the bytes themselves, when kept
  std::string responseData;
  // (requestID, length) of each whole message, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> requestMsgs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> responseMsgs;
};

// Cuts each direction into MongoDB wire messages (4-byte little-endian length first) the way
// the wire decoder does: NeedMore while a message is incomplete, dropping whole packets already
// consumed and keeping its place in an Offset; Done once everything buffered was consumed.
class FramingRecorder : public TcpConnectionHandler {
 public:
  FramingRecorder(StreamRecord* rec, bool keep_data) : rec_(rec), keep_(keep_data) {}

  DecoderResponse OnRequest(Timestamp, TcpReader* r) override { return Frame(true, r); }
  DecoderResponse OnResponse(Timestamp, TcpReader* r) override { return Frame(false, r); }
  void OnReset() override { start_.Reset(); }
  void OnClear() override { start_.Reset(); }

 private:
  DecoderResponse Frame(bool request, TcpReader* r);
  StreamRecord* rec_;
  bool keep_;
  Offset start_;
  bool have_start_ = false;
};

}  // namespace qs::proto::tcp::sniffer::testutil
