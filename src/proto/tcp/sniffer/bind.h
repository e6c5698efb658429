// Binds (a concrete address and port a table watches) and the 64-bit keys that identify
// connections by their client endpoint.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "proto/pcap/pkt/pkt.h"
#include "sys/ps/ps.h"

namespace qs::proto::tcp::sniffer {

struct Bind {
  sys::ps::IP ip;
  std::uint16_t port = 0;

  bool IsIPv6() const { return !ip.is_v4; }
  // The bind-string form: "a.b.c.d:p" or "[v6]:p".
  std::string String() const { return sys::ps::BindString(ip, port); }
  friend bool operator==(const Bind& a, const Bind& b) { return a.ip == b.ip && a.port == b.port; }
};

// 48 bits folded from a 16-byte address; distinct addresses may collide.
std::uint64_t ipv6hash48(const std::array<std::uint8_t, 16>& b);

// Key of an endpoint: address in bits 16..63 (IPv4: the wire bytes read little-endian; IPv6:
// ipv6hash48), port in bits 0..15.
std::uint64_t BindKey(const Bind& b);
// Keys of a packet's endpoints; the table takes both for every packet, and nearly every one is
// IPv4, so that case stays inline.
std::uint64_t V6Key(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, std::uint16_t port);
inline std::uint64_t SrcKey(const pcap::pkt::TcpPacket& p) {
  return p.IsIPv4 ? static_cast<std::uint64_t>(p.SrcAddr0) << 16 | p.Source
                  : V6Key(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source);
}
inline std::uint64_t DstKey(const pcap::pkt::TcpPacket& p) {
  return p.IsIPv4 ? static_cast<std::uint64_t>(p.DstAddr0) << 16 | p.Dest
                  : V6Key(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest);
}

}  // namespace qs::proto::tcp::sniffer
