// Set sketch: approximate membership of 64-bit keys in seven rows of 32-bit fingerprints, and
// its byte-string form, which keys a string by its CRC-64 (the XZ variant). Update answers 0
// (never seen: some cell was empty), 1 (perhaps seen: every cell held another fingerprint) or
// 2 (definitely seen: no empty cell and one held this key's fingerprint).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/error.h"
#include "sketch/cells.h"
#include "sketch/primes.h"

namespace qs::sketch {

inline constexpr std::uint8_t kNeverSeen = 0;
inline constexpr std::uint8_t kPerhapsSeen = 1;
inline constexpr std::uint8_t kDefinitelySeen = 2;

// CRC-64/XZ of the bytes; given the CRC of what comes before them, the CRC of the whole.
std::uint64_t Crc64(std::string_view bytes, std::uint64_t before = 0);

// The capacity a sketch with these rows holds: (first row * 7 + 9) / 10.
inline std::uint32_t CapacityOf(const std::array<std::uint32_t, kRows>& sizes) { return (sizes[0] * 7 + 9) / 10; }

namespace set {

class Sketch {
 public:
  static std::expected<Sketch, core::Error> New(std::uint64_t n);
  std::uint8_t Update(std::uint64_t key);
  std::uint32_t Capacity() const { return capacity_; }
  std::uint32_t UsedLower() const { return used_lower_; }
  std::uint32_t UsedUpper() const { return used_upper_; }

 private:
  explicit Sketch(const std::array<std::uint32_t, kRows>& sizes);
  std::array<std::uint32_t, kRows> sizes_{};
  std::array<Modulus, kRows> mods_{};
  std::array<std::size_t, kRows> offsets_{};
  Cells<std::uint32_t> s_;
  std::uint32_t capacity_ = 0, used_lower_ = 0, used_upper_ = 0;
  // A workload repeats few keys. A key updated when the cells had last changed still has its
  // fingerprint in all of its cells: updating it again changes nothing and answers
  // "definitely seen", so it is answered without touching the rows.
  struct Recent {
    std::uint64_t key = 0, changes = 0;
    bool valid = false;
  };
  std::uint64_t changes_ = 0;  // updates that changed a cell
  std::array<Recent, 1024> recent_{};
};

}  // namespace set

namespace setbyte {

class Sketch {
 public:
  static std::expected<Sketch, core::Error> New(std::uint64_t n);
  std::uint8_t Update(std::string_view bytes) { return set_.Update(Crc64(bytes)); }
  // Update for bytes whose CRC-64 the caller worked out.
  std::uint8_t UpdateCrc(std::uint64_t crc) { return set_.Update(crc); }
  const set::Sketch& Set() const { return set_; }

 private:
  explicit Sketch(set::Sketch s) : set_(std::move(s)) {}
  set::Sketch set_;
};

}  // namespace setbyte

namespace lastseen32p {

// Last-seen sketch with payload: each cell holds a time (high 32 bits) and a key fingerprint
// (low 32 bits), so a lookup can tell a certain sighting from a collision.
class Sketch {
 public:
  static std::expected<Sketch, core::Error> New(std::uint64_t n);
  struct Answer {
    std::uint32_t last = 0;
    std::uint8_t status = kNeverSeen;
  };
  Answer LookupAndUpdate(std::uint64_t key, std::uint32_t t);
  std::uint32_t Capacity() const { return capacity_; }
  std::uint32_t UsedLower() const { return used_lower_; }
  std::uint32_t UsedUpper() const { return used_upper_; }

 private:
  explicit Sketch(const std::array<std::uint32_t, kRows>& sizes);
  std::array<std::uint32_t, kRows> sizes_{};
  std::array<Modulus, kRows> mods_{};
  std::array<std::size_t, kRows> offsets_{};
  Cells<std::uint64_t> s_;
  std::uint32_t capacity_ = 0, used_lower_ = 0, used_upper_ = 0, first_value_ = 0, last_value_ = 0;
  // As in set::Sketch: a key updated again within the same time, with no cell changed since,
  // finds its own fingerprint and that time in every cell, and writes back what is there.
  struct Recent {
    std::uint64_t key = 0, changes = 0;
    std::uint32_t time = 0;
    bool valid = false;
  };
  std::uint64_t changes_ = 0;  // updates that changed a cell
  std::array<Recent, 64> recent_{};
};

}  // namespace lastseen32p

}  // namespace qs::sketch
