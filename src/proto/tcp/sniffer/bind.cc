/*
 * Builds 64-bit endpoint keys with the port in the low 16 bits: an IPv4 address fills bits 16..47
 * directly, while an IPv6 address is folded to 48 bits by XORing byte columns.
 */
#include "proto/tcp/sniffer/bind.h"

namespace qs::proto::tcp::sniffer {

std::uint64_t ipv6hash48(const std::array<std::uint8_t, 16>& b) {
  const std::uint64_t b5 = b[0] ^ b[6] ^ b[10];
  const std::uint64_t b4 = b[1] ^ b[7] ^ b[11];
  const std::uint64_t b3 = b[2] ^ b[8] ^ b[12];
  const std::uint64_t b2 = b[3] ^ b[9] ^ b[13];
  // Bytes 6..9 enter twice, once through the XOR above and once as an 8-bit sum here.
  const std::uint64_t b1 = b[4] ^ static_cast<std::uint8_t>(b[6] + b[7]) ^ b[14];
  const std::uint64_t b0 = b[5] ^ static_cast<std::uint8_t>(b[8] + b[9]) ^ b[15];
  return b5 << 40 | b4 << 32 | b3 << 24 | b2 << 16 | b1 << 8 | b0;
}

std::uint64_t V6Key(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, std::uint16_t port) {
  std::array<std::uint8_t, 16> b;
  const std::uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    // Each word's low byte goes first: w0 = 0x04030201 gives b[0..3] = 1, 2, 3, 4.
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
  }
  return ipv6hash48(b) << 16 | port;
}

std::uint64_t BindKey(const Bind& bind) {
  const auto& b = bind.ip.bytes;
  if (bind.ip.is_v4) {
    // b[3] is cast first because shifting a promoted int left by 24 could overflow it.
    const std::uint32_t wire_le =
        static_cast<std::uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return static_cast<std::uint64_t>(wire_le) << 16 | bind.port;
  }
  return ipv6hash48(b) << 16 | bind.port;
}

}  // namespace qs::proto::tcp::sniffer
