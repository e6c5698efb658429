// Test helpers for code that drives connection tables: packet builders and decoders that
// record what they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
  void OnReset() override { log_->push_back("RESET"); }
  void OnClear() override { log_->push_back("CLEAR"); }

 private:
  DecoderResponse Call(bool request, Timestamp ts, TcpReader* r);
  std::shared_ptr<std::vector<std::string>> log_;
  Script script_;
};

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
