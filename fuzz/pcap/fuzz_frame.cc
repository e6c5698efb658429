// One frame's bytes decoded under every link type the decoder knows (and one it does not),
// with the captured and wire lengths in each relation the length check distinguishes. The first
// input byte picks that relation; the rest is the frame. Any answer is fine as long as nothing
// is read outside the frame and a decoded payload lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/pcap/pkt/pkt.h"

namespace pkt = qs::proto::pcap::pkt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::byte> frame(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const auto caplen = static_cast<std::uint32_t>(frame.size());
  static constexpr std::int32_t kLinkTypes[] = {pkt::kLinkTypeNull, pkt::kLinkTypeEthernet, pkt::kLinkTypeLinuxSll,
                                                pkt::kLinkTypeLinuxSll2, 101};
  for (std::int32_t dlt : kLinkTypes) {
    pkt::FrameHeader h{static_cast<std::int64_t>(mode) * 1000003, mode, caplen, caplen};
    switch (mode % 5) {
      case 1: h.len = caplen + mode; break;                 // snapped
      case 2: h.len = caplen > 16 ? caplen - 16 : 0; break;  // the cooked-capture exception
      case 3: h.len = 2 * caplen - 4; break;                 // the null-link exception
      case 4: h.len = caplen > 0 ? caplen - 1 : 0; break;    // captured above wire
      default: break;
    }
    pkt::TcpPacket p;
    const pkt::Result r = pkt::NewPacketAllocless(h, frame, dlt, p);
    if (static_cast<std::size_t>(r) >= pkt::kResultCount) std::abort();
    if (r != pkt::Result::kOk) continue;
    if (!p.Payload.empty() &&
        (p.Payload.data() < frame.data() || p.Payload.data() + p.Payload.size() > frame.data() + frame.size())) {
      std::abort();
    }
    if (p.HeaderLen < 40) std::abort();
    (void)p.GetSrc();
    (void)p.GetDst();
    pkt::TcpPacket kept = p;
    kept.Save();
    if (kept.Payload.size() != p.Payload.size()) std::abort();
  }
  return 0;
}
