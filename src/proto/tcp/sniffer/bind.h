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
std::uint64_t SrcKey(const pcap::pkt::TcpPacket& p);
std::uint64_t DstKey(const pcap::pkt::TcpPacket& p);

}  // namespace qs::proto::tcp::sniffer
