// Decoding of one captured link-layer frame into one TCP segment record.
//
// The decoder runs once for every captured frame, so it obtains no memory: it fills a
// TcpPacket the caller owns and reuses, and the payload it reports is a view into the frame
// buffer. A consumer that keeps a packet beyond the frame's lifetime copies the record and
// calls Save on the copy.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::proto::pcap::pkt {

// Decoder result codes. Their names are the keys of the capture statistics' decode errors,
// so both the values and the names are fixed.
enum class Result : std::uint8_t {
  kOk = 0,
  kLong = 1,      // captured length above the wire length
  kShort = 2,     // captured length below the wire length (cut by the snapshot length)
  kSll = 3,       // Linux cooked frame that carries neither IPv4 nor IPv6
  kEth = 4,       // Ethernet frame that carries neither IPv4 nor IPv6
  kBsd = 5,       // null-link frame of another address family
  kUnkDlt = 6,    // link type we do not decode
  kInvIp4 = 7,    // not IPv4, not TCP, or IPv4 header length below 20
  kInvTcp4 = 8,   // TCP header length below 20 inside IPv4
  kInv4 = 9,      // IPv4 total length smaller than the headers
  kInvIp6 = 10,   // not IPv6 or next header not TCP
  kInvTcp6 = 11,  // TCP header length below 20 inside IPv6
  kInv6 = 12,     // IPv6 payload length smaller than the TCP header
  kUnknown = 13,  // headers or announced payload reach past the captured bytes
};
inline constexpr std::size_t kResultCount = 14;

// "ok", "long", "short", ... "unknown"; codes out of range read "unknown".
std::string_view ResultName(Result r);

// Link types (DLT values) the decoder reads.
inline constexpr std::int32_t kLinkTypeNull = 0;
inline constexpr std::int32_t kLinkTypeEthernet = 1;
inline constexpr std::int32_t kLinkTypeLinuxSll = 113;
inline constexpr std::int32_t kLinkTypeLinuxSll2 = 276;

// TCP flag bits as they sit in the low nine bits of the header's offset-and-flags word.
inline constexpr std::uint16_t kFlagFin = 0x001;
inline constexpr std::uint16_t kFlagSyn = 0x002;
inline constexpr std::uint16_t kFlagRst = 0x004;
inline constexpr std::uint16_t kFlagPsh = 0x008;
inline constexpr std::uint16_t kFlagAck = 0x010;
inline constexpr std::uint16_t kFlagUrg = 0x020;
inline constexpr std::uint16_t kFlagEce = 0x040;
inline constexpr std::uint16_t kFlagCwr = 0x080;
inline constexpr std::uint16_t kFlagNs = 0x100;

// The capture library's per-frame header, without depending on its headers here: time stamp
// and the captured and wire lengths.
struct FrameHeader {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::uint32_t caplen = 0;
  std::uint32_t len = 0;
};

// One decoded TCP segment. Address words hold four address bytes each in wire order, the first
// byte in the least significant position; IPv4 uses only the first word.
struct TcpPacket {
  std::uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  std::uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  std::uint32_t AckSeq = 0;
  std::uint32_t Seq = 0;
  std::uint16_t Source = 0;
  std::uint16_t Dest = 0;
  std::uint16_t Flags = 0;
  std::uint16_t HeaderLen = 0;  // IP header + TCP header, bytes
  bool IsRequest = false;       // set by the connection table, never by the decoder
  bool Saved = false;           // Payload is this record's own copy
  bool IsIPv4 = false;
  std::chrono::system_clock::time_point Timestamp{};
  std::span<const std::byte> Payload{};

  TcpPacket() = default;
  // A copy of a saved packet gets its own copy of the payload, so the two never share storage;
  // a copy of an unsaved packet still refers to the frame buffer.
  TcpPacket(const TcpPacket& other);
  TcpPacket& operator=(const TcpPacket& other);
  TcpPacket(TcpPacket&& other) noexcept;
  TcpPacket& operator=(TcpPacket&& other) noexcept;
  ~TcpPacket() = default;

  // Makes Payload the record's own copy, so it outlives the frame buffer. Does nothing once saved.
  void Save();

  // "a.b.c.d:port" for IPv4, "[addr]:port" for IPv6 (RFC 5952 text).
  std::string GetSrc() const;
  std::string GetDst() const;

 private:
  void CopyHeader(const TcpPacket& other);

  std::vector<std::byte> owned_;
};

// Decodes one frame of the given link type into packet. frame holds the captured bytes
// (header.caplen of them; never read past frame.size()). On a result other than kOk the
// packet's contents are unspecified. Obtains no memory.
Result NewPacketAllocless(const FrameHeader& header, std::span<const std::byte> frame, std::int32_t link_type,
                          TcpPacket& packet);

namespace internal {
// NewPacketAllocless without its shortcut for untagged Ethernet frames carrying IPv4: the
// reference the shortcut must agree with.
Result NewPacketGeneral(const FrameHeader& header, std::span<const std::byte> frame, std::int32_t link_type,
                        TcpPacket& packet);
}  // namespace internal

// Text of a 16-byte address as RFC 5952 writes it (lower-case hexadecimal, the longest run of
// two or more zero groups shortened to "::"), except that an IPv4-mapped address is written
// as its dotted IPv4 address.
std::string IPv6Text(const std::array<std::uint8_t, 16>& addr);
// Dotted text of a 4-byte address.
std::string IPv4Text(const std::array<std::uint8_t, 4>& addr);

}  // namespace qs::proto::pcap::pkt
