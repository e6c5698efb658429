// The two wire formats the aggregator reads.
//
// Text: one line per observation, "[host ]name value type", lines separated by "\n".
//
// Binary packet, all integers big-endian:
//   0  u16  total packet length in bytes
//   2  u16  number of entries
//   4  u64  host id (of the first observation; one packet holds one sample)
//   12 u32  time stamp, whole seconds since the epoch
//   16 ...  entries: f64 value (IEEE 754 bits), u8 type code, u8 name length, name bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/aggregator/sample.h"

namespace qs::core::aggregator {

// Largest datagram the senders build: fits every path's minimum reassembly size.
inline constexpr size_t kMaxPacketSize = 508;
inline constexpr size_t kPacketHeaderSize = 16;
inline constexpr size_t kEntryHeaderSize = 10;
// The entry's length field is one byte; a longer name cannot be represented.
inline constexpr size_t kMaxNameLength = 255;

// Appends the text line of o, without a line end. A type code other than c, d, g and t is a
// programming error and throws core::Panic ("unimplemented type <code>").
void EncodeObservation(const Observation& o, std::string& buf);

// Appends v the way the text format writes values: plain decimal, the fewest digits that read
// back to the same double, never an exponent ("NaN", "+Inf", "-Inf" for the special values).
void AppendValue(std::string& buf, double v);

struct BinbufResult {
  size_t consumed = 0;  // observations taken from the front: encoded or skipped
  size_t encoded = 0;   // entries in the packet
  size_t skipped = 0;   // names longer than kMaxNameLength, left out of the packet
  size_t size = 0;      // packet length; 0 when no entry was encoded and nothing was written
};

// Fills buf with one packet holding the longest prefix of obs that fits (buf.size() is the
// capacity, at most 65535), leaving out names too long for the length byte. consumed is 0 when
// not even the first observation fits an empty packet.
BinbufResult EncodeObservationsBinbuf(std::span<const Observation> obs, std::span<std::byte> buf);

}  // namespace qs::core::aggregator
