#include "proto/tcp/sniffer/testutil/testutil.h"

#include <cstring>

namespace qs::proto::tcp::sniffer::testutil {

void Fill(const Segment& s, TcpPacket& p, std::uint16_t client_port) {
  p = TcpPacket();
  const std::uint32_t client = 0x0100000A;  // 10.0.0.1, first byte lowest
  const std::uint32_t server = 0x0500000A;  // 10.0.0.5
  p.IsIPv4 = true;
  p.SrcAddr0 = s.request ? client : server;
  p.DstAddr0 = s.request ? server : client;
  p.Source = s.request ? client_port : 27017;
  p.Dest = s.request ? 27017 : client_port;
  p.Seq = s.seq;
  p.AckSeq = s.ack;
  p.Flags = s.flags;
  p.HeaderLen = 40;
  p.IsRequest = s.request;
  p.Timestamp = Timestamp(std::chrono::milliseconds(s.ts_ms));
  p.Payload = std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.payload.data()), s.payload.size());
}

void FakeGenerator::LoopWithCallbackAllocless(int, pcap::LoopCallback cb) {
  TcpPacket p;
  for (std::size_t i = 0; i < frames_.size() && !broken_; ++i) {
    Fill(frames_[i].seg, p, frames_[i].client_port);
    if (cb(p)) break;
    if (after_frame) after_frame(i);
  }
}

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string> Snapshot(const std::vector<std::string>& log) {
  std::lock_guard lk(LogMutex());
  return log;
}

void RecordingHandler::Add(std::string line) {
  std::lock_guard lk(LogMutex());
  log_->push_back(std::move(line));
}

DecoderResponse RecordingHandler::Call(bool request, Timestamp ts, TcpReader* r) {
  std::string line = request ? "REQ@" : "RSP@";
  line += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ts.time_since_epoch()).count());
  line += ':';
  if (r == nullptr) {
    Add(line + "<nil>");
    return DecoderDone;
  }
  const Offset start = r->Tell();
  std::string bytes(r->PayloadStats().readableBytes, '\0');
  (void)r->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(bytes.data()), bytes.size()));
  r->Restore(start);
  Add(line + bytes);
  return script_ ? script_(request, *r) : DecoderDone;
}

DecoderResponse FramingRecorder::Frame(bool request, TcpReader* r) {
  if (r == nullptr) {
    if (have_start_) rec_->lost++;
    start_.Reset();
    have_start_ = false;
    return DecoderDone;
  }
  r->Restore(start_);
  for (;;) {
    const Offset at = r->Tell();
    std::uint8_t hdr[4];
    auto got = r->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(hdr), 4));
    if (got.n == 0 && got.eof) {
      // Everything buffered was consumed.
      start_.Reset();
      have_start_ = false;
      return DecoderDone;
    }
    std::uint32_t len = 0;
    if (!got.eof) len = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | static_cast<std::uint32_t>(hdr[3]) << 24;
    if (!got.eof && (len < 16 || len > 48'000'000)) {
      rec_->corrupt++;
      start_.Reset();
      have_start_ = false;
      return DecoderDone;
    }
    r->Restore(at);
    if (got.eof || r->PayloadStats().readableBytes < len) {
      r->DropConsumed();
      start_ = r->Tell();
      have_start_ = true;
      return DecoderNeedMore;
    }
    std::string msg(len, '\0');
    (void)r->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(msg.data()), len));
    (request ? rec_->requestBytes : rec_->responseBytes) += len;
    (request ? rec_->requestMessages : rec_->responseMessages) += 1;
    if (keep_) (request ? rec_->requestData : rec_->responseData) += msg;
    const auto* m = reinterpret_cast<const std::uint8_t*>(msg.data());
    const std::uint32_t id = m[4] | m[5] << 8 | m[6] << 16 | static_cast<std::uint32_t>(m[7]) << 24;
    (request ? rec_->requestMsgs : rec_->responseMsgs).emplace_back(id, len);
  }
}

}  // namespace qs::proto::tcp::sniffer::testutil
