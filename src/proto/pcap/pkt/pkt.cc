#include "proto/pcap/pkt/pkt.h"

#include <bit>
#include <charconv>
#include <cstring>

namespace qs::proto::pcap::pkt {
namespace {

constexpr std::array<std::string_view, kResultCount> kResultNames = {
    "ok",      "long",   "short", "sll",     "eth",  "bsd",  "unkdlt",
    "invip4",  "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown",
};

constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;      // 802.1Q
constexpr std::uint16_t kEtherTypeQinQ = 0x88A8;      // 802.1ad
constexpr std::uint16_t kEtherTypeQinQOld = 0x9100;   // pre-standard stacked tag
constexpr std::uint8_t kIpProtoTcp = 6;

// Header sizes of the Linux cooked captures: the wire length of their frames leaves the
// cooked header out on some capture paths, hence the length-check exception below.
constexpr std::uint32_t kSllHeaderLen = 16;
constexpr std::uint32_t kSll2HeaderLen = 20;

// Header fields are read with memcpy so each compiles to one load (plus a byte swap), whatever
// the frame's alignment.
inline std::uint16_t Be16(const std::byte* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}
inline std::uint32_t Be32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}
// Four address bytes in wire order, the first in the least significant position.
inline std::uint32_t Wire32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? v : std::byteswap(v);
}
// The null link's family word is in the capturing host's order; captures we read come from
// little-endian hosts.
inline std::uint32_t Le32(const std::byte* p) { return Wire32(p); }

inline bool IsVlanTag(std::uint16_t t) {
  return t == kEtherTypeVlan || t == kEtherTypeQinQOld || t == kEtherTypeQinQ;
}

bool LengthAccepted(const FrameHeader& h, std::int32_t link_type) {
  if (h.caplen == h.len) return true;
  switch (link_type) {
    case kLinkTypeNull:
      return static_cast<std::uint64_t>(h.len) + 4 == 2 * static_cast<std::uint64_t>(h.caplen);
    case kLinkTypeLinuxSll:
      return static_cast<std::uint64_t>(h.caplen) == static_cast<std::uint64_t>(h.len) + kSllHeaderLen;
    case kLinkTypeLinuxSll2:
      return static_cast<std::uint64_t>(h.caplen) == static_cast<std::uint64_t>(h.len) + kSll2HeaderLen;
    default:
      return false;
  }
}

// Fills the TCP fields from the header at tcp (at least 20 readable bytes) and returns its length.
inline std::uint32_t ReadTcp(const std::byte* tcp, TcpPacket& p) {
  p.Source = Be16(tcp);
  p.Dest = Be16(tcp + 2);
  p.Seq = Be32(tcp + 4);
  p.AckSeq = Be32(tcp + 8);
  const std::uint16_t off_flags = Be16(tcp + 12);
  p.Flags = off_flags & 0x1FF;
  return 4u * (off_flags >> 12);
}

void AppendUint(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex(std::string& out, unsigned v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

std::array<std::uint8_t, 16> Words16(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
  std::array<std::uint8_t, 16> a{};
  const std::uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) a[4 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
  }
  return a;
}

std::string Endpoint(bool ipv4, std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3,
                     std::uint16_t port) {
  std::string out;
  if (ipv4) {
    out = IPv4Text({static_cast<std::uint8_t>(w0), static_cast<std::uint8_t>(w0 >> 8),
                    static_cast<std::uint8_t>(w0 >> 16), static_cast<std::uint8_t>(w0 >> 24)});
  } else {
    out += '[';
    out += IPv6Text(Words16(w0, w1, w2, w3));
    out += ']';
  }
  out += ':';
  AppendUint(out, port);
  return out;
}

}  // namespace

std::string_view ResultName(Result r) {
  const auto i = static_cast<std::size_t>(r);
  return i < kResultCount ? kResultNames[i] : kResultNames[static_cast<std::size_t>(Result::kUnknown)];
}

namespace {

inline std::chrono::system_clock::time_point FrameTime(const FrameHeader& h) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(h.sec) + std::chrono::microseconds(h.usec)));
}

}  // namespace

Result NewPacketAllocless(const FrameHeader& header, std::span<const std::byte> frame, std::int32_t link_type,
                          TcpPacket& p) {
  // Nearly every frame is untagged Ethernet carrying IPv4 without options and TCP, captured
  // whole: read straight, with the general decoder's checks in the order that case needs them.
  // Anything else, or anything that check would refuse, goes the general way.
  constexpr std::size_t kIp = 14, kTcp = kIp + 20;
  const std::size_t avail = std::min<std::size_t>(frame.size(), header.caplen);
  if (link_type == kLinkTypeEthernet && header.caplen == header.len && avail >= kTcp + 20) {
    const std::byte* const f = frame.data();
    const std::byte* const h = f + kIp;
    if (Be16(f + 12) == kEtherTypeIPv4 && std::to_integer<std::uint8_t>(h[0]) == 0x45 &&
        std::to_integer<std::uint8_t>(h[9]) == kIpProtoTcp) {
      const std::size_t total = Be16(h + 2);
      const std::size_t thl = 4u * (std::to_integer<unsigned>(f[kTcp + 12]) >> 4);
      if (thl >= 20 && total >= 20 + thl && kIp + total <= avail) {
        p.Timestamp = FrameTime(header);
        p.IsIPv4 = true;
        p.DstAddr0 = Wire32(h + 16);
        p.SrcAddr0 = Wire32(h + 12);
        p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
        p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
        (void)ReadTcp(f + kTcp, p);
        p.HeaderLen = static_cast<std::uint16_t>(20 + thl);
        p.Payload = std::span<const std::byte>(f + kTcp + thl, total - 20 - thl);
        return Result::kOk;
      }
    }
  }
  return internal::NewPacketGeneral(header, frame, link_type, p);
}

Result internal::NewPacketGeneral(const FrameHeader& header, std::span<const std::byte> frame, std::int32_t link_type,
                                  TcpPacket& p) {
  if (!LengthAccepted(header, link_type)) {
    return header.caplen < header.len ? Result::kShort : Result::kLong;
  }
  p.Timestamp = FrameTime(header);
  p.IsIPv4 = true;

  // Never read past what was captured, whatever the header claims.
  const std::size_t avail = std::min<std::size_t>(frame.size(), header.caplen);
  const std::byte* const f = frame.data();

  std::size_t ip = 0;  // offset of the IP header
  switch (link_type) {
    case kLinkTypeEthernet:
    case kLinkTypeLinuxSll:
    case kLinkTypeLinuxSll2: {
      // Each link header ends in a protocol word followed by the IP header; a VLAN tag inserts
      // four bytes (tag control word, then the next protocol word) before the IP header.
      std::size_t type_at = 12, ip_at = 14;
      Result not_ip = Result::kEth;
      if (link_type == kLinkTypeLinuxSll) {
        type_at = 14, ip_at = kSllHeaderLen, not_ip = Result::kSll;
      } else if (link_type == kLinkTypeLinuxSll2) {
        type_at = 0, ip_at = kSll2HeaderLen, not_ip = Result::kSll;
      }
      const bool cooked = link_type != kLinkTypeEthernet;
      for (;;) {
        if (type_at + 2 > avail) return Result::kUnknown;
        const std::uint16_t type = Be16(f + type_at);
        if (type == kEtherTypeIPv4) {
          ip = ip_at;
          break;
        }
        if (type == kEtherTypeIPv6) {
          p.IsIPv4 = false;
          ip = ip_at;
          break;
        }
        if (!cooked && type == 0x0000) {
          ip = ip_at + 2;
          break;
        }
        bool tag = IsVlanTag(type);
        if (!tag && cooked) {
          // A tag whose type we do not know still shows itself by IP behind it.
          if (ip_at + 4 > avail) return Result::kUnknown;
          const std::uint16_t inner = Be16(f + ip_at + 2);
          tag = inner == kEtherTypeIPv4 || inner == kEtherTypeIPv6;
        }
        if (!tag) return not_ip;
        type_at = ip_at + 2;
        ip_at += 4;
      }
      break;
    }
    case kLinkTypeNull: {
      if (avail < 4) return Result::kUnknown;
      switch (Le32(f)) {
        case 2:
          break;
        case 24:
        case 28:
        case 30:
          p.IsIPv4 = false;
          break;
        default:
          return Result::kBsd;
      }
      ip = 4;
      break;
    }
    default:
      return Result::kUnkDlt;
  }

  std::size_t payload_len = 0;
  std::size_t tcp = 0;
  if (p.IsIPv4) {
    if (ip + 20 > avail) return Result::kUnknown;
    const std::byte* h = f + ip;
    if ((std::to_integer<unsigned>(h[0]) >> 4) != 4 || std::to_integer<std::uint8_t>(h[9]) != kIpProtoTcp) {
      return Result::kInvIp4;
    }
    p.DstAddr0 = Wire32(h + 16);
    p.SrcAddr0 = Wire32(h + 12);
    p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0;
    p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0;
    const std::size_t ihl = 4u * (std::to_integer<unsigned>(h[0]) & 0x0F);
    if (ihl < 20) return Result::kInvIp4;
    tcp = ip + ihl;
    if (tcp + 20 > avail) return Result::kUnknown;
    const std::size_t thl = ReadTcp(f + tcp, p);
    if (thl < 20) return Result::kInvTcp4;
    const std::size_t total = Be16(h + 2);
    if (total < ihl + thl) return Result::kInv4;
    if (ip + total > avail) return Result::kUnknown;
    p.HeaderLen = static_cast<std::uint16_t>(ihl + thl);
    payload_len = total - ihl - thl;
    tcp += thl;
  } else {
    if (ip + 40 > avail) return Result::kUnknown;
    const std::byte* h = f + ip;
    if ((std::to_integer<unsigned>(h[0]) >> 4) != 6 || std::to_integer<std::uint8_t>(h[6]) != kIpProtoTcp) {
      return Result::kInvIp6;
    }
    p.SrcAddr0 = Wire32(h + 8);
    p.SrcAddr1 = Wire32(h + 12);
    p.SrcAddr2 = Wire32(h + 16);
    p.SrcAddr3 = Wire32(h + 20);
    p.DstAddr0 = Wire32(h + 24);
    p.DstAddr1 = Wire32(h + 28);
    p.DstAddr2 = Wire32(h + 32);
    p.DstAddr3 = Wire32(h + 36);
    tcp = ip + 40;
    if (tcp + 20 > avail) return Result::kUnknown;
    const std::size_t thl = ReadTcp(f + tcp, p);
    if (thl < 20) return Result::kInvTcp6;
    const std::size_t plen = Be16(h + 4);
    if (plen < thl) return Result::kInv6;
    if (tcp + plen > avail) return Result::kUnknown;
    p.HeaderLen = static_cast<std::uint16_t>(40 + thl);
    payload_len = plen - thl;
    tcp += thl;
  }
  p.Payload = std::span<const std::byte>(f + tcp, payload_len);
  return Result::kOk;
}

// Everything but the payload, which copy and move hand over differently.
void TcpPacket::CopyHeader(const TcpPacket& other) {
  DstAddr0 = other.DstAddr0, DstAddr1 = other.DstAddr1, DstAddr2 = other.DstAddr2, DstAddr3 = other.DstAddr3;
  SrcAddr0 = other.SrcAddr0, SrcAddr1 = other.SrcAddr1, SrcAddr2 = other.SrcAddr2, SrcAddr3 = other.SrcAddr3;
  AckSeq = other.AckSeq;
  Seq = other.Seq;
  Source = other.Source;
  Dest = other.Dest;
  Flags = other.Flags;
  HeaderLen = other.HeaderLen;
  IsRequest = other.IsRequest;
  Saved = other.Saved;
  IsIPv4 = other.IsIPv4;
  Timestamp = other.Timestamp;
}

TcpPacket::TcpPacket(const TcpPacket& other) { *this = other; }

TcpPacket& TcpPacket::operator=(const TcpPacket& other) {
  if (this == &other) return *this;
  CopyHeader(other);
  if (other.Saved) {
    owned_.assign(other.Payload.begin(), other.Payload.end());
    Payload = std::span<const std::byte>(owned_.data(), owned_.size());
  } else {
    owned_.clear();
    Payload = other.Payload;
  }
  return *this;
}

TcpPacket::TcpPacket(TcpPacket&& other) noexcept { *this = std::move(other); }

TcpPacket& TcpPacket::operator=(TcpPacket&& other) noexcept {
  if (this == &other) return *this;
  CopyHeader(other);
  if (other.Saved) {
    // The moved buffer keeps its storage, so point at it explicitly rather than rely on that.
    owned_ = std::move(other.owned_);
    Payload = std::span<const std::byte>(owned_.data(), owned_.size());
    other.Payload = {};
    other.Saved = false;
  } else {
    owned_.clear();
    Payload = other.Payload;
  }
  return *this;
}

void TcpPacket::Save() {
  if (Saved) return;
  owned_.assign(Payload.begin(), Payload.end());
  Payload = std::span<const std::byte>(owned_.data(), owned_.size());
  Saved = true;
}

std::string TcpPacket::GetSrc() const { return Endpoint(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source); }
std::string TcpPacket::GetDst() const { return Endpoint(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest); }

std::string IPv4Text(const std::array<std::uint8_t, 4>& a) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    AppendUint(out, a[i]);
  }
  return out;
}

std::string IPv6Text(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return IPv4Text({a[12], a[13], a[14], a[15]});
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (static_cast<unsigned>(a[2 * i]) << 8) | a[2 * i + 1];
  // The longest run of zero groups, the first one on a tie; a lone zero group stays.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) out += ':';
    AppendHex(out, groups[i]);
  }
  return out;
}

}  // namespace qs::proto::pcap::pkt
