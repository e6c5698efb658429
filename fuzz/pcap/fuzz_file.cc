// Bytes read as a whole capture file through the capture binding: libpcap's file reader, the
// per-packet handler and the decoder. Every frame handed over is either delivered or counted
// under a decode error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "proto/pcap/pcap.h"

using qs::proto::pcap::Pcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  auto p = Pcap::OpenOffline("fuzz", f);
  if (!p) return 0;
  std::uint64_t delivered = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](qs::proto::pcap::pkt::TcpPacket& pk) {
    ++delivered;
    (void)pk.GetSrc();
    return false;
  });
  auto st = (*p)->Getstats();
  if (!st) std::abort();
  if (st->Captured != delivered + st->DecodeErrTotal()) std::abort();
  (*p)->Close();
  return 0;
}
