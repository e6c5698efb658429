#include "core/aggregator/encode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/panic.h"

namespace qs::core::aggregator {
namespace {

void PutU16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void PutU32(std::byte* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = std::byte(v);
}
void PutU64(std::byte* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v);
}

}  // namespace

void AppendValue(std::string& buf, double v) {
  if (std::isnan(v)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(v)) {
    buf += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip in fixed notation needs at most 309 integer digits plus sign and the
  // fraction of the smallest subnormal.
  char tmp[1100];
  const auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  buf.append(tmp, r.ptr);
}

void EncodeObservation(const Observation& o, std::string& buf) {
  if (o.Host != 0) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    buf.append(tmp, r.ptr);
    buf += ' ';
  }
  buf += o.Name;
  buf += ' ';
  switch (o.Type) {
    case kTypeCount:
    case kTypeTotal:
    case kTypeGauge:
      AppendValue(buf, o.Value);
      break;
    case kTypeTiming:
      AppendValue(buf, o.Value / 1000);
      buf += "us";
      break;
    default:
      throw Panic("unimplemented type " + std::to_string(o.Type));
  }
  buf += ' ';
  buf += static_cast<char>(o.Type);
}

BinbufResult EncodeObservationsBinbuf(std::span<const Observation> obs, std::span<std::byte> buf) {
  BinbufResult r;
  const size_t cap = std::min<size_t>(buf.size(), 0xFFFF);
  size_t pos = kPacketHeaderSize;
  for (const Observation& o : obs) {
    if (o.Name.size() > kMaxNameLength) {
      // A truncated length byte would make the reader take name bytes for the next entry.
      ++r.skipped;
      ++r.consumed;
      continue;
    }
    const size_t need = kEntryHeaderSize + o.Name.size();
    if (pos + need > cap) break;
    std::byte* e = buf.data() + pos;
    PutU64(e, std::bit_cast<uint64_t>(o.Value));
    e[8] = std::byte(o.Type);
    e[9] = std::byte(static_cast<uint8_t>(o.Name.size()));
    if (!o.Name.empty()) std::memcpy(e + kEntryHeaderSize, o.Name.data(), o.Name.size());
    if (r.encoded == 0) {
      PutU64(buf.data() + 4, o.Host);
      PutU32(buf.data() + 12, o.Timestamp.Seconds());
    }
    pos += need;
    ++r.encoded;
    ++r.consumed;
  }
  if (r.encoded == 0) return r;
  PutU16(buf.data(), static_cast<uint16_t>(pos));
  PutU16(buf.data() + 2, static_cast<uint16_t>(r.encoded));
  r.size = pos;
  return r;
}

}  // namespace qs::core::aggregator
