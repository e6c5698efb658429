// The decoder of one connection fed an arbitrary conversation through the real stream
// reassembly: each record of the input is a direction, a flags byte and a payload. No crash, no
// hang, bounded memory (pending operations and cursors are capped), and nothing held of a
// message being discarded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto/mongo/connection.h"
#include "proto/tcp/sniffer/connection.h"

using namespace qs::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Drained after every packet; one packet yields at most a few thousand events.
  mongo::EventQueue events(1 << 14);
  tcp::sniffer::PacketPool pool;
  auto dec = std::make_unique<mongo::MongoDBConnectionState>(events);
  dec->OnClear();
  tcp::sniffer::tcpConnection conn(1, std::move(dec), &pool);
  tcp::sniffer::ReassemblyConfig cfg;
  // A short stream limit, chosen by the input's last byte, makes messages of a few hundred
  // bytes too long to hold: they are decoded from their beginning and the rest discarded as it
  // arrives, across gaps and restarts.
  if (size > 0 && (data[size - 1] & 0x80) != 0) cfg.streamLimit = 1 + (data[size - 1] & 7);
  std::uint32_t cseq = 1000, sseq = 50000;
  std::int64_t ms = 0;
  std::size_t off = 0;
  while (off + 3 <= size) {
    const std::uint8_t ctl = data[off];
    const std::size_t len = std::min<std::size_t>(data[off + 1] | (data[off + 2] << 8), size - off - 3);
    off += 3;
    const bool request = (ctl & 1) != 0;
    pcap::pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.SrcAddr0 = request ? 0x0100007f : 0x0200007f;
    p.DstAddr0 = request ? 0x0200007f : 0x0100007f;
    p.Source = request ? 40000 : 27017;
    p.Dest = request ? 27017 : 40000;
    p.IsRequest = request;
    p.Flags = (ctl & 2) != 0 ? 0x02 : 0x18;
    // Now and then a sequence number that does not follow: gaps and restarts.
    std::uint32_t& seq = request ? cseq : sseq;
    if ((ctl & 4) != 0) seq += ctl;
    p.Seq = seq;
    p.AckSeq = request ? sseq : cseq;
    p.Timestamp = tcp::sniffer::Timestamp(std::chrono::milliseconds(ms += 1 + (ctl >> 4)));
    p.Payload = std::span<const std::byte>(reinterpret_cast<const std::byte*>(data + off), len);
    seq += static_cast<std::uint32_t>(len) + ((p.Flags & 0x02) != 0 ? 1 : 0);
    off += len;
    // The table hands a connection no segment without payload unless it carries SYN or FIN.
    if (len == 0 && (p.Flags & 0x02) == 0) continue;
    const bool stop = conn.pushPacket(p, cfg).stop;
    // What a direction discards is never buffered: while it skips, it holds nothing before
    // the end of the skipped part.
    for (const tcp::sniffer::tcpStream* st : {&conn.request, &conn.response}) {
      if (st->skipping && !st->Empty() && tcp::sniffer::SeqLess(st->At(0).Seq, st->skipUntil) &&
          st->skipUntil - st->At(0).Seq <= tcp::sniffer::kSeqWindow) {
        std::abort();
      }
    }
    while (events.TryGet()) {
    }
    if (stop) break;
  }
  conn.closeInline();
  while (events.TryGet()) {
  }
  return 0;
}
