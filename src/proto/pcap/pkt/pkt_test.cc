#include "proto/pcap/pkt/pkt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

namespace qs::proto::pcap::pkt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Link-layer headers -------------------------------------------------------------------

constexpr std::uint8_t kEthIPv4[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // destination MAC
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source MAC
    0x08, 0x00,                          // EtherType IPv4
};
constexpr std::uint8_t kEthIPv6[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // destination MAC
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source MAC
    0x86, 0xDD,                          // EtherType IPv6
};
constexpr std::uint8_t kEthTwoDot1Q[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // destination MAC
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source MAC
    0x81, 0x00, 0x00, 0x64,              // 802.1Q tag, VLAN 100
    0x81, 0x00, 0x00, 0xC8,              // 802.1Q tag, VLAN 200
    0x08, 0x00,                          // EtherType IPv4
};
constexpr std::uint8_t kEthQinQ[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // destination MAC
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source MAC
    0x88, 0xA8, 0x00, 0x0A,              // 802.1ad service tag, VLAN 10
    0x81, 0x00, 0x00, 0x14,              // 802.1Q customer tag, VLAN 20
    0x08, 0x00,                          // EtherType IPv4
};
constexpr std::uint8_t kEth9100[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // destination MAC
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source MAC
    0x91, 0x00, 0x00, 0x0A,              // pre-standard stacked tag, VLAN 10
    0x86, 0xDD,                          // EtherType IPv6
};
constexpr std::uint8_t kEthTypeZero[] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02,  // destination MAC
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source MAC
    0x00, 0x00,                          // type 0: the IP header follows two more bytes
    0x00, 0x00,                          // skipped
};
constexpr std::uint8_t kEthArp[] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // destination MAC (broadcast)
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source MAC
    0x08, 0x06,                          // EtherType ARP
};
constexpr std::uint8_t kSllIPv4[] = {
    0x00, 0x00,                                      // packet type: to us
    0x03, 0x04,                                      // ARPHRD_LOOPBACK
    0x00, 0x06,                                      // link-layer address length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // link-layer address (padded to 8)
    0x08, 0x00,                                      // protocol IPv4
};
constexpr std::uint8_t kSllIPv6[] = {
    0x00, 0x04, 0x03, 0x04, 0x00, 0x06,              // packet type outgoing, ARPHRD, address length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // link-layer address
    0x86, 0xDD,                                      // protocol IPv6
};
constexpr std::uint8_t kSllVlan[] = {
    0x00, 0x00, 0x00, 0x01, 0x00, 0x06,              // packet type, ARPHRD_ETHER, address length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // link-layer address
    0x81, 0x00,                                      // protocol 802.1Q
    0x00, 0x64,                                      // tag control: VLAN 100
    0x08, 0x00,                                      // protocol IPv4
};
constexpr std::uint8_t kSllOddTag[] = {
    0x00, 0x00, 0x00, 0x01, 0x00, 0x06,              // packet type, ARPHRD_ETHER, address length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // link-layer address
    0x12, 0x34,                                      // unknown tag type
    0x00, 0x64,                                      // tag control
    0x08, 0x00,                                      // protocol IPv4 behind the tag
};
constexpr std::uint8_t kSllArp[] = {
    0x00, 0x01, 0x00, 0x01, 0x00, 0x06,              // broadcast, ARPHRD_ETHER, address length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // link-layer address
    0x08, 0x06,                                      // protocol ARP
    0x00, 0x01,                                      // (ARP hardware type, not an IP protocol)
};
constexpr std::uint8_t kSll2IPv4[] = {
    0x08, 0x00,                                      // protocol IPv4
    0x00, 0x00,                                      // reserved
    0x00, 0x00, 0x00, 0x01,                          // interface index 1
    0x03, 0x04,                                      // ARPHRD_LOOPBACK
    0x00,                                            // packet type: to us
    0x06,                                            // link-layer address length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // link-layer address
};
constexpr std::uint8_t kSll2Vlan[] = {
    0x81, 0x00,                                      // protocol 802.1Q
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02,              // reserved, interface index 2
    0x00, 0x01, 0x00, 0x06,                          // ARPHRD_ETHER, packet type, address length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // link-layer address
    0x00, 0x64,                                      // tag control: VLAN 100
    0x86, 0xDD,                                      // protocol IPv6
};
constexpr std::uint8_t kSll2Arp[] = {
    0x08, 0x06,                                      // protocol ARP
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02,              // reserved, interface index
    0x00, 0x01, 0x01, 0x06,                          // ARPHRD_ETHER, broadcast, address length
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // link-layer address
};
constexpr std::uint8_t kNullIPv4[] = {0x02, 0x00, 0x00, 0x00};  // AF_INET, host (little-endian) order
constexpr std::uint8_t kNull24[] = {0x18, 0x00, 0x00, 0x00};    // AF_INET6 as NetBSD/OpenBSD write it
constexpr std::uint8_t kNull28[] = {0x1C, 0x00, 0x00, 0x00};    // AF_INET6 as FreeBSD writes it
constexpr std::uint8_t kNull30[] = {0x1E, 0x00, 0x00, 0x00};    // AF_INET6 as macOS writes it
constexpr std::uint8_t kNull23[] = {0x17, 0x00, 0x00, 0x00};    // 23: not a family the decoder takes

// ---- Network and transport headers --------------------------------------------------------

constexpr std::uint8_t kIPv4[] = {
    0x45,                    // version 4, header length 5 words
    0x00,                    // DSCP/ECN
    0x00, 0x00,              // total length: patched by Build
    0x12, 0x34,              // identification
    0x40, 0x00,              // don't fragment
    0x40,                    // TTL 64
    0x06,                    // protocol TCP
    0x00, 0x00,              // header checksum (not checked)
    0x0A, 0x00, 0x00, 0x01,  // source 10.0.0.1
    0x0A, 0x00, 0x00, 0x02,  // destination 10.0.0.2
};
constexpr std::uint8_t kIPv4Udp[] = {
    0x45, 0x00, 0x00, 0x00, 0x12, 0x34, 0x40, 0x00, 0x40,
    0x11,                                            // protocol UDP
    0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02,
};
constexpr std::uint8_t kIPv6[] = {
    0x60, 0x00, 0x00, 0x00,  // version 6, traffic class, flow label
    0x00, 0x00,              // payload length: patched by Build
    0x06,                    // next header TCP
    0x40,                    // hop limit
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // source ::1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,  // destination 2001:db8::2
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
};
constexpr std::uint8_t kIPv6HopByHop[] = {
    0x60, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00,                                            // next header: hop-by-hop options
    0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
};
constexpr std::uint8_t kTcp32[] = {
    0x9C, 0x40,              // source port 40000
    0x69, 0x89,              // destination port 27017
    0x01, 0x02, 0x03, 0x04,  // sequence number
    0x0A, 0x0B, 0x0C, 0x0D,  // acknowledgement number
    0x80, 0x18,              // data offset 8 words (32 bytes), flags PSH|ACK
    0x01, 0xF5,              // window
    0x00, 0x00,              // checksum (not checked)
    0x00, 0x00,              // urgent pointer
    0x01, 0x01,              // NOP NOP
    0x08, 0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // time stamps
};
constexpr std::uint8_t kTcp20SynAck[] = {
    0x69, 0x89, 0x9C, 0x40,  // ports 27017 -> 40000
    0x00, 0x00, 0x00, 0x01,  // sequence number
    0x00, 0x00, 0x00, 0x02,  // acknowledgement number
    0x50, 0x12,              // data offset 5 words, flags SYN|ACK
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
};
constexpr std::uint8_t kTcpNs[] = {
    0x69, 0x89, 0x9C, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
    0x51, 0x10,              // data offset 5 words, NS bit, ACK
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
};
constexpr std::uint8_t kTcpShortOffset[] = {
    0x69, 0x89, 0x9C, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
    0x40, 0x10,              // data offset 4 words: below the 20-byte minimum
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
};

template <std::size_t N>
Bytes B(const std::uint8_t (&a)[N]) {
  return Bytes(a, a + N);
}

// Concatenates link header, IP header, TCP header and payload, filling in the IP length field
// from what follows it.
Bytes Build(const Bytes& link, const Bytes& ip, const Bytes& tcp, std::size_t payload) {
  Bytes f = link;
  const std::size_t ip_at = f.size();
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), tcp.begin(), tcp.end());
  for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<std::uint8_t>('a' + i % 26));
  const bool v6 = (ip[0] >> 4) == 6;
  const std::size_t len = v6 ? f.size() - ip_at - 40 : f.size() - ip_at;
  f[ip_at + (v6 ? 4 : 2)] = static_cast<std::uint8_t>(len >> 8);
  f[ip_at + (v6 ? 5 : 3)] = static_cast<std::uint8_t>(len);
  return f;
}

struct Decoded {
  Result result;
  TcpPacket packet;
};

Decoded Decode(const Bytes& f, std::int32_t dlt, std::uint32_t caplen, std::uint32_t len) {
  Decoded d{Result::kOk, {}};
  FrameHeader h{1797308384, 376678, caplen, len};
  d.result = NewPacketAllocless(h, std::as_bytes(std::span(f.data(), std::min<std::size_t>(caplen, f.size()))), dlt,
                                d.packet);
  return d;
}
Decoded Decode(const Bytes& f, std::int32_t dlt) {
  return Decode(f, dlt, static_cast<std::uint32_t>(f.size()), static_cast<std::uint32_t>(f.size()));
}

struct Case {
  const char* name;
  std::int32_t dlt;
  Bytes frame;
  Result want;
  // For decoded frames: what the packet must hold.
  bool ipv4 = true;
  std::uint16_t header_len = 0;
  std::size_t payload = 0;
  std::uint16_t flags = 0;
  const char* src = "";
  const char* dst = "";
};

TEST(NewPacketAlloclessTest, EveryLinkTypeAndResultCode) {
  const Bytes v4 = B(kIPv4), v6 = B(kIPv6), t32 = B(kTcp32), t20 = B(kTcp20SynAck);
  Bytes inv4 = Build(B(kEthIPv4), v4, t32, 10);
  inv4[14 + 3] = 51;  // total length 51 < 20 + 32
  Bytes inv6 = Build(B(kEthIPv6), v6, t32, 10);
  inv6[14 + 4] = 0, inv6[14 + 5] = 31;  // payload length 31 < 32
  Bytes ihl4 = Build(B(kEthIPv4), v4, t32, 0);
  ihl4[14] = 0x44;  // IPv4 header length 4 words
  Bytes ver6in4 = Build(B(kEthIPv4), v6, t32, 0);  // EtherType says IPv4, header says 6
  Bytes v4ext = Build(B(kEthIPv6), v4, t32, 0);    // EtherType says IPv6, header says 4

  const std::vector<Case> cases = {
      // Ethernet.
      {"eth/ipv4", 1, Build(B(kEthIPv4), v4, t32, 100), Result::kOk, true, 52, 100, 0x018, "10.0.0.1:40000",
       "10.0.0.2:27017"},
      {"eth/ipv6", 1, Build(B(kEthIPv6), v6, t20, 7), Result::kOk, false, 60, 7, 0x012, "[::1]:27017",
       "[2001:db8::2]:40000"},
      {"eth/2x802.1Q", 1, Build(B(kEthTwoDot1Q), v4, t32, 100), Result::kOk, true, 52, 100, 0x018, "10.0.0.1:40000",
       "10.0.0.2:27017"},
      {"eth/802.1ad+802.1Q", 1, Build(B(kEthQinQ), v4, t32, 100), Result::kOk, true, 52, 100, 0x018,
       "10.0.0.1:40000", "10.0.0.2:27017"},
      {"eth/0x9100/ipv6", 1, Build(B(kEth9100), v6, t32, 1), Result::kOk, false, 72, 1, 0x018, "[::1]:40000",
       "[2001:db8::2]:27017"},
      {"eth/type0", 1, Build(B(kEthTypeZero), v4, t20, 0), Result::kOk, true, 40, 0, 0x012, "10.0.0.1:27017",
       "10.0.0.2:40000"},
      {"eth/ns", 1, Build(B(kEthIPv4), v4, B(kTcpNs), 0), Result::kOk, true, 40, 0, 0x110},
      {"eth/arp", 1, Build(B(kEthArp), v4, t20, 0), Result::kEth},
      {"eth/udp", 1, Build(B(kEthIPv4), B(kIPv4Udp), t20, 0), Result::kInvIp4},
      {"eth/ihl<20", 1, ihl4, Result::kInvIp4},
      {"eth/v6-behind-0800", 1, ver6in4, Result::kInvIp4},
      {"eth/tcp4-offset<20", 1, Build(B(kEthIPv4), v4, B(kTcpShortOffset), 0), Result::kInvTcp4},
      {"eth/total<headers", 1, inv4, Result::kInv4},
      {"eth/hop-by-hop", 1, Build(B(kEthIPv6), B(kIPv6HopByHop), t20, 0), Result::kInvIp6},
      {"eth/v4-behind-86dd", 1, v4ext, Result::kInvIp6},
      {"eth/tcp6-offset<20", 1, Build(B(kEthIPv6), v6, B(kTcpShortOffset), 0), Result::kInvTcp6},
      {"eth/plen<tcp", 1, inv6, Result::kInv6},
      // Linux cooked capture.
      {"sll/ipv4", 113, Build(B(kSllIPv4), v4, t32, 5), Result::kOk, true, 52, 5, 0x018, "10.0.0.1:40000",
       "10.0.0.2:27017"},
      {"sll/ipv6", 113, Build(B(kSllIPv6), v6, t32, 5), Result::kOk, false, 72, 5, 0x018},
      {"sll/802.1Q", 113, Build(B(kSllVlan), v4, t32, 5), Result::kOk, true, 52, 5, 0x018},
      {"sll/unknown-tag", 113, Build(B(kSllOddTag), v4, t32, 5), Result::kOk, true, 52, 5, 0x018},
      {"sll/arp", 113, Build(B(kSllArp), v4, t20, 0), Result::kSll},
      // Linux cooked capture v2.
      {"sll2/ipv4", 276, Build(B(kSll2IPv4), v4, t32, 5), Result::kOk, true, 52, 5, 0x018, "10.0.0.1:40000",
       "10.0.0.2:27017"},
      {"sll2/802.1Q/ipv6", 276, Build(B(kSll2Vlan), v6, t20, 3), Result::kOk, false, 60, 3, 0x012},
      {"sll2/arp", 276, Build(B(kSll2Arp), v4, t20, 0), Result::kSll},
      // Null link.
      {"null/2", 0, Build(B(kNullIPv4), v4, t32, 9), Result::kOk, true, 52, 9, 0x018},
      {"null/24", 0, Build(B(kNull24), v6, t32, 9), Result::kOk, false, 72, 9, 0x018},
      {"null/28", 0, Build(B(kNull28), v6, t32, 9), Result::kOk, false, 72, 9, 0x018},
      {"null/30", 0, Build(B(kNull30), v6, t32, 9), Result::kOk, false, 72, 9, 0x018},
      {"null/23", 0, Build(B(kNull23), v6, t32, 9), Result::kBsd},
      // Other link types.
      {"raw-ip", 101, Build({}, v4, t32, 0), Result::kUnkDlt},
      {"802.11", 105, Build(B(kEthIPv4), v4, t32, 0), Result::kUnkDlt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = Decode(c.frame, c.dlt);
    ASSERT_EQ(d.result, c.want) << ResultName(d.result);
    if (c.want != Result::kOk) continue;
    const TcpPacket& p = d.packet;
    EXPECT_EQ(p.IsIPv4, c.ipv4);
    EXPECT_EQ(p.HeaderLen, c.header_len);
    EXPECT_EQ(p.Flags, c.flags);
    ASSERT_EQ(p.Payload.size(), c.payload);
    // The payload is a view into the frame, right after the TCP header, never a copy.
    const auto* frame = reinterpret_cast<const std::byte*>(c.frame.data());
    if (c.payload > 0) {
      EXPECT_EQ(p.Payload.data(), frame + c.frame.size() - c.payload);
    }
    EXPECT_FALSE(p.Saved);
    if (*c.src) {
      EXPECT_EQ(p.GetSrc(), c.src);
    }
    if (*c.dst) {
      EXPECT_EQ(p.GetDst(), c.dst);
    }
  }
}

TEST(NewPacketAlloclessTest, FieldsInHostOrderAndAddressWordsInWireOrder) {
  const Bytes f = Build(B(kEthIPv4), B(kIPv4), B(kTcp32), 0);
  Decoded d = Decode(f, 1);
  ASSERT_EQ(d.result, Result::kOk);
  EXPECT_EQ(d.packet.Source, 40000);
  EXPECT_EQ(d.packet.Dest, 27017);
  EXPECT_EQ(d.packet.Seq, 0x01020304u);
  EXPECT_EQ(d.packet.AckSeq, 0x0A0B0C0Du);
  EXPECT_EQ(d.packet.SrcAddr0, 0x0100000Au);  // 10.0.0.1: first byte least significant
  EXPECT_EQ(d.packet.DstAddr0, 0x0200000Au);
  EXPECT_EQ(d.packet.SrcAddr1 | d.packet.SrcAddr2 | d.packet.SrcAddr3, 0u);
  EXPECT_EQ(d.packet.Timestamp.time_since_epoch(), std::chrono::seconds(1797308384) + std::chrono::microseconds(376678));

  const Bytes f6 = Build(B(kEthIPv6), B(kIPv6), B(kTcp32), 0);
  d = Decode(f6, 1);
  ASSERT_EQ(d.result, Result::kOk);
  EXPECT_EQ(d.packet.SrcAddr0, 0u);
  EXPECT_EQ(d.packet.SrcAddr3, 0x01000000u);
  EXPECT_EQ(d.packet.DstAddr0, 0xb80d0120u);
  EXPECT_EQ(d.packet.DstAddr3, 0x02000000u);
}

// The shortcut for untagged Ethernet with IPv4 must answer exactly what the general decoder
// answers, for the frames it takes and for every near miss it must leave alone: each header byte
// the two read set to values either side of what the shortcut accepts, every cut of the frame,
// and every relation of the captured to the wire length. The records start out dirty, so a field
// the shortcut forgets to set shows too.
TEST(NewPacketAlloclessTest, ShortcutAgreesWithGeneralDecoder) {
  const Bytes bases[] = {
      Build(B(kEthIPv4), B(kIPv4), B(kTcp32), 10),
      Build(B(kEthIPv4), B(kIPv4), B(kTcp20SynAck), 0),
      Build(B(kEthIPv4), B(kIPv4), B(kTcpNs), 3),
  };
  auto dirty = [] {
    TcpPacket p;
    p.DstAddr1 = p.DstAddr2 = p.DstAddr3 = 0xdeadbeef;
    p.SrcAddr1 = p.SrcAddr2 = p.SrcAddr3 = 0xfeedface;
    p.Source = p.Dest = p.Flags = p.HeaderLen = 0x7777;
    p.Seq = p.AckSeq = 0x55555555;
    p.Timestamp = std::chrono::system_clock::time_point(std::chrono::hours(1));
    return p;
  };
  int compared = 0, shortcut = 0;
  auto check = [&](const Bytes& f, std::uint32_t caplen, std::uint32_t len, std::int32_t dlt) {
    const FrameHeader h{1797308384, 376678, caplen, len};
    const auto bytes = std::as_bytes(std::span(f.data(), std::min<std::size_t>(caplen, f.size())));
    TcpPacket got = dirty(), want = dirty();
    const Result r = NewPacketAllocless(h, bytes, dlt, got);
    const Result w = internal::NewPacketGeneral(h, bytes, dlt, want);
    ++compared;
    ASSERT_EQ(r, w);
    if (w != Result::kOk) return;
    if (dlt == kLinkTypeEthernet && f[12] == 0x08 && f[13] == 0x00 && f[14] == 0x45) ++shortcut;
    EXPECT_EQ(got.Timestamp, want.Timestamp);
    EXPECT_EQ(got.IsIPv4, want.IsIPv4);
    EXPECT_EQ(std::tie(got.DstAddr0, got.DstAddr1, got.DstAddr2, got.DstAddr3),
              std::tie(want.DstAddr0, want.DstAddr1, want.DstAddr2, want.DstAddr3));
    EXPECT_EQ(std::tie(got.SrcAddr0, got.SrcAddr1, got.SrcAddr2, got.SrcAddr3),
              std::tie(want.SrcAddr0, want.SrcAddr1, want.SrcAddr2, want.SrcAddr3));
    EXPECT_EQ(std::tie(got.Source, got.Dest, got.Seq, got.AckSeq, got.Flags, got.HeaderLen),
              std::tie(want.Source, want.Dest, want.Seq, want.AckSeq, want.Flags, want.HeaderLen));
    EXPECT_EQ(got.Payload.data(), want.Payload.data());
    EXPECT_EQ(got.Payload.size(), want.Payload.size());
  };
  for (const Bytes& base : bases) {
    SCOPED_TRACE(base.size());
    const auto n = static_cast<std::uint32_t>(base.size());
    // The bytes the shortcut decides on: EtherType, version and header length, IP total length,
    // protocol, TCP data offset; and a few the general decoder reads besides.
    const std::size_t positions[] = {12, 13, 14, 15, 16, 17, 20, 21, 23, 34 + 12, 34 + 13};
    const int values[] = {0x00, 0x01, 0x04, 0x05, 0x06, 0x08, 0x3F, 0x40, 0x44, 0x45, 0x46, 0x4F,
                          0x50, 0x60, 0x81, 0x86, 0xDD, 0xF0, 0xFF};
    for (std::size_t at : positions) {
      for (int v : values) {
        Bytes f = base;
        f[at] = static_cast<std::uint8_t>(v);
        for (std::int32_t dlt : {kLinkTypeEthernet, kLinkTypeNull, kLinkTypeLinuxSll}) check(f, n, n, dlt);
      }
    }
    for (std::uint32_t cut = 0; cut <= n; ++cut) {
      check(base, cut, cut, kLinkTypeEthernet);  // captured whole, but shorter than its headers say
      check(base, cut, n, kLinkTypeEthernet);    // cut by the snapshot length
    }
    check(base, n, n + 1, kLinkTypeEthernet);
    check(base, n, n - 1, kLinkTypeEthernet);
    // Bytes behind the IP packet (Ethernet padding) are not payload.
    Bytes padded = base;
    padded.resize(base.size() + 6, 0);
    check(padded, n + 6, n + 6, kLinkTypeEthernet);
  }
  EXPECT_GT(shortcut, 100);
  EXPECT_GT(compared, 1000);
}

TEST(NewPacketAlloclessTest, LengthChecks) {
  const Bytes f = Build(B(kEthIPv4), B(kIPv4), B(kTcp32), 100);
  const auto n = static_cast<std::uint32_t>(f.size());
  struct LenCase {
    const char* name;
    std::int32_t dlt;
    Bytes frame;
    std::uint32_t caplen, len;
    Result want;
  };
  const Bytes null4 = Build(B(kNullIPv4), B(kIPv4), B(kTcp32), 0);
  const auto nn = static_cast<std::uint32_t>(null4.size());
  const Bytes sll = Build(B(kSllIPv4), B(kIPv4), B(kTcp32), 0);
  const auto ns = static_cast<std::uint32_t>(sll.size());
  const Bytes sll2 = Build(B(kSll2IPv4), B(kIPv4), B(kTcp32), 0);
  const auto ns2 = static_cast<std::uint32_t>(sll2.size());
  const std::vector<LenCase> cases = {
      {"snapped", 1, f, 60, n, Result::kShort},  // snapshot length shorter than the frame
      {"caplen>len", 1, f, n, n - 1, Result::kLong},
      {"null len=2*caplen-4", 0, null4, nn, 2 * nn - 4, Result::kOk},
      {"null other short", 0, null4, nn, 2 * nn - 3, Result::kShort},
      {"sll caplen=len+16", 113, sll, ns, ns - 16, Result::kOk},
      {"sll caplen=len+15", 113, sll, ns, ns - 15, Result::kLong},
      {"sll2 caplen=len+20", 276, sll2, ns2, ns2 - 20, Result::kOk},
      {"eth caplen=len+16", 1, f, n, n - 16, Result::kLong},
  };
  for (const LenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.frame, c.dlt, c.caplen, c.len).result, c.want);
  }
}

// Frames whose headers or announced payload reach past the captured bytes are counted under
// "unknown" and never read beyond the buffer (the sanitizer builds check the latter).
TEST(NewPacketAlloclessTest, TruncatedInsideIsUnknown) {
  struct Trunc {
    const char* name;
    std::int32_t dlt;
    Bytes frame;
  };
  std::vector<Trunc> cases;
  for (auto [name, dlt, link] : {std::tuple{"eth", 1, B(kEthIPv4)}, std::tuple{"eth6", 1, B(kEthIPv6)},
                                 std::tuple{"qinq", 1, B(kEthQinQ)}, std::tuple{"sll", 113, B(kSllVlan)},
                                 std::tuple{"sll2", 276, B(kSll2Vlan)}, std::tuple{"null", 0, B(kNullIPv4)}}) {
    const bool v6 = link == B(kEthIPv6) || link == B(kSll2Vlan);
    const Bytes full = Build(link, v6 ? B(kIPv6) : B(kIPv4), B(kTcp32), 30);
    // Every cut that ends inside the link header, IP header, TCP header or payload.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      cases.push_back({name, dlt, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut))});
    }
  }
  for (const Trunc& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(c.frame.size()));
    // Copy into a buffer of exactly that size so a read past it is a sanitizer error.
    auto* heap = new std::uint8_t[c.frame.size() + 1];
    std::copy(c.frame.begin(), c.frame.end(), heap);
    TcpPacket p;
    FrameHeader h{0, 0, static_cast<std::uint32_t>(c.frame.size()), static_cast<std::uint32_t>(c.frame.size())};
    const Result r = NewPacketAllocless(h, std::as_bytes(std::span(heap, c.frame.size())), c.dlt, p);
    delete[] heap;
    EXPECT_EQ(r, Result::kUnknown) << ResultName(r);
  }
  // Ethernet padding after a short IP packet is not payload.
  Bytes padded = Build(B(kEthIPv4), B(kIPv4), B(kTcp20SynAck), 0);
  padded.resize(60, 0);
  Decoded d = Decode(padded, 1);
  ASSERT_EQ(d.result, Result::kOk);
  EXPECT_TRUE(d.packet.Payload.empty());
}

TEST(ResultNameTest, FixedNames) {
  const char* want[] = {"ok",     "long",    "short", "sll",    "eth",     "bsd",  "unkdlt",
                        "invip4", "invtcp4", "inv4",  "invip6", "invtcp6", "inv6", "unknown"};
  for (std::size_t i = 0; i < kResultCount; ++i) EXPECT_EQ(ResultName(static_cast<Result>(i)), want[i]);
  EXPECT_EQ(ResultName(static_cast<Result>(200)), "unknown");
}

TEST(TcpPacketTest, SaveCopiesOnceAndCopiesOfSavedPacketsOwnTheirBytes) {
  Bytes f = Build(B(kEthIPv4), B(kIPv4), B(kTcp32), 10);
  TcpPacket live;
  FrameHeader h{0, 0, static_cast<std::uint32_t>(f.size()), static_cast<std::uint32_t>(f.size())};
  ASSERT_EQ(NewPacketAllocless(h, std::as_bytes(std::span(f)), 1, live), Result::kOk);

  TcpPacket kept = live;  // still refers to the frame buffer
  EXPECT_EQ(kept.Payload.data(), live.Payload.data());
  kept.Save();
  EXPECT_TRUE(kept.Saved);
  EXPECT_NE(kept.Payload.data(), live.Payload.data());
  const std::byte* saved_at = kept.Payload.data();
  kept.Save();  // a second Save keeps the first copy
  EXPECT_EQ(kept.Payload.data(), saved_at);

  std::fill(f.begin(), f.end(), 0);  // the capture buffer is reused for the next frame
  const std::string want = "abcdefghij";
  auto text = [](const TcpPacket& p) { return std::string(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size()); };
  EXPECT_EQ(text(kept), want);

  TcpPacket copy = kept;
  EXPECT_NE(copy.Payload.data(), kept.Payload.data());
  EXPECT_EQ(text(copy), want);
  TcpPacket moved = std::move(copy);
  EXPECT_EQ(text(moved), want);
  {
    TcpPacket tmp = moved;
    moved = tmp;
  }
  EXPECT_EQ(text(moved), want);  // survives the source's destruction

  TcpPacket empty;
  empty.Save();
  EXPECT_TRUE(empty.Saved);
  EXPECT_TRUE(empty.Payload.empty());
}

TEST(IPTextTest, Rfc5952) {
  auto v6 = [](std::initializer_list<int> groups) {
    std::array<std::uint8_t, 16> a{};
    int i = 0;
    for (int g : groups) {
      a[2 * i] = static_cast<std::uint8_t>(g >> 8);
      a[2 * i + 1] = static_cast<std::uint8_t>(g);
      ++i;
    }
    return a;
  };
  EXPECT_EQ(IPv6Text(v6({0, 0, 0, 0, 0, 0, 0, 1})), "::1");
  EXPECT_EQ(IPv6Text(v6({0, 0, 0, 0, 0, 0, 0, 0})), "::");
  EXPECT_EQ(IPv6Text(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})), "2001:db8::1");
  EXPECT_EQ(IPv6Text(v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1})), "2001:db8:0:1:1:1:1:1");  // one zero group stays
  EXPECT_EQ(IPv6Text(v6({0x2001, 0, 0, 1, 0, 0, 0, 1})), "2001:0:0:1::1");              // longest run wins
  EXPECT_EQ(IPv6Text(v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})), "2001:db8::1:0:0:1");      // first of equal runs
  EXPECT_EQ(IPv6Text(v6({0xfe80, 0, 0, 0, 0, 0, 0, 0})), "fe80::");
  EXPECT_EQ(IPv6Text(v6({0xABCD, 0xEF01, 0, 0, 0, 0, 0, 0})), "abcd:ef01::");
  EXPECT_EQ(IPv6Text(v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001})), "10.0.0.1");  // IPv4-mapped
  EXPECT_EQ(IPv4Text({127, 0, 0, 1}), "127.0.0.1");
}

TEST(TcpPacketTest, EndpointText) {
  TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = 0x0100000A;  // 10.0.0.1
  p.Source = 27017;
  EXPECT_EQ(p.GetSrc(), "10.0.0.1:27017");
  p.IsIPv4 = false;
  p.SrcAddr0 = p.SrcAddr1 = p.SrcAddr2 = 0;
  p.SrcAddr3 = 0x01000000;  // ::1
  EXPECT_EQ(p.GetSrc(), "[::1]:27017");
  p.DstAddr2 = 0xFFFF0000;  // ::ffff:192.168.1.2
  p.DstAddr3 = 0x0201A8C0;
  p.Dest = 5;
  EXPECT_EQ(p.GetDst(), "[192.168.1.2]:5");
}

}  // namespace
}  // namespace qs::proto::pcap::pkt
