// Arbitrary bytes, cut into packets, framed message after message in both directions: GetMsg
// must answer a message, end-of-data or an error without reading out of bounds, and leave the
// reader where it was on every answer but a message or a message passed over. With a hold
// limit (the first byte's second bit) long messages are decoded from their beginning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/mongo/wire.h"
#include "proto/tcp/sniffer/reader.h"

using namespace qs::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const bool request = (mode & 1) != 0;
  const std::size_t cut = 1 + data[1];  // packet size
  data += 2;
  size -= 2;
  tcp::sniffer::PacketPool pool;
  tcp::sniffer::tcpStream s(&pool);
  std::uint32_t seq = 1;
  for (std::size_t off = 0; off < size; off += cut) {
    pcap::pkt::TcpPacket p;
    p.Seq = seq;
    p.AckSeq = 7;
    const std::size_t n = std::min(cut, size - off);
    p.Payload = std::span<const std::byte>(reinterpret_cast<const std::byte*>(data + off), n);
    s.InsertAt(s.Count(), p);
    s.SaveAt(s.Count() - 1);
    seq += static_cast<std::uint32_t>(n);
  }
  if ((mode & 2) != 0) s.holdPackets = 1 + ((mode >> 2) & 7);
  tcp::sniffer::TcpReader r(&s);
  mongo::MsgBuffers buf;
  for (int i = 0; i < 64; ++i) {
    const auto before = r.Tell();
    auto m = mongo::GetMsg(r, request, buf);
    if (!m && m.error().Kind() == mongo::FrameFault::kSkipped) {
      // Passed over: the reader moved on, and whatever did not arrive yet is left to discard.
      if (r.Tell() == before) __builtin_trap();
      continue;
    }
    if (!m) {
      if (!(r.Tell() == before)) __builtin_trap();
      break;
    }
  }
  return 0;
}
