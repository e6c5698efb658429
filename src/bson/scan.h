// The element scanning both the document check and the reply framing run over every element
// of every message: inline, so that the common kinds cost no call.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bson/bson.h"

namespace qs::bson::internal {

// Index of the first zero byte in [p, p+avail), or -1. Element names are mostly a few bytes
// long and there is one per element, so the first 16 bytes are searched a word at a time in
// place; only longer names (or the last bytes of a document) cost a call.
[[gnu::always_inline]] inline int64_t CStringLen(const std::byte* p, size_t avail) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  size_t off = 0;
  for (; off < 16 && off + 8 <= avail; off += 8) {
    uint64_t w;
    std::memcpy(&w, p + off, 8);
    // The lowest flagged byte is the first zero byte (little-endian loads); a flag can be
    // wrong only above a true zero byte.
    const uint64_t zero = (w - kOnes) & ~w & kHighs;
    if (zero != 0) return static_cast<int64_t>(off + static_cast<size_t>(std::countr_zero(zero) >> 3));
  }
  const void* z = std::memchr(p + off, 0, avail - off);
  if (z == nullptr) return -1;
  return static_cast<const std::byte*>(z) - p;
}

// A length-prefixed string (int32 length counting the terminator, bytes, zero byte).
inline int64_t StringSize(const std::byte* p, size_t avail) {
  if (avail < 5) return -1;
  const int32_t l = LoadI32(p);
  if (l < 1 || static_cast<uint64_t>(l) > avail - 4) return -1;
  if (p[4 + l - 1] != std::byte{0}) return -1;
  return int64_t{4} + l;
}

inline int64_t DocumentSize(const std::byte* p, size_t avail) {
  if (avail < 5) return -1;
  const int32_t l = LoadI32(p);
  if (l < 5 || static_cast<uint64_t>(l) > avail) return -1;
  if (p[l - 1] != std::byte{0}) return -1;
  return l;
}

// The size of a value of kind t at p: the kinds requests are made of answered here, without a
// call; the others (and unknown kinds) by ValueSize, whose answers these equal.
[[gnu::always_inline]] inline int64_t QuickValueSize(uint8_t t, const std::byte* p, size_t avail) {
  switch (static_cast<Type>(t)) {
    case Type::kString:
      return StringSize(p, avail);
    case Type::kDocument:
    case Type::kArray:
      return DocumentSize(p, avail);
    case Type::kInt32:
      return avail >= 4 ? 4 : -1;
    case Type::kDouble:
    case Type::kDateTime:
    case Type::kInt64:
    case Type::kTimestamp:
      return avail >= 8 ? 8 : -1;
    case Type::kObjectId:
      return avail >= 12 ? 12 : -1;
    case Type::kBool:
      if (avail < 1 || static_cast<uint8_t>(p[0]) > 1) return -1;
      return 1;
    case Type::kBinary: {
      // Sessions and many ids are binary (a UUID): one per request or more.
      if (avail < 5) return -1;
      const int32_t l = LoadI32(p);
      if (l < 0 || static_cast<uint64_t>(l) > avail - 5) return -1;
      if (static_cast<uint8_t>(p[4]) == 0x02) return ValueSize(t, p, avail);  // the old subtype
      return int64_t{5} + l;
    }
    default:
      return ValueSize(t, p, avail);
  }
}

}  // namespace qs::bson::internal
