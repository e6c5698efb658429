// Last-seen sketch: a fixed-size, approximate map from a 64-bit key to the last time (whole
// seconds or minutes, 32 bits) it was recorded. Seven rows of prime sizes; a key maps to
// key mod size in each row; an estimate is the minimum of its cells (0: never recorded). All
// memory is taken at construction.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "core/error.h"
#include "sketch/cells.h"
#include "sketch/primes.h"

namespace qs::sketch::lastseen32 {

class Sketch {
 public:
  static std::expected<Sketch, core::Error> New(std::uint64_t capacity);

  std::uint32_t Estimate(std::uint64_t key) const;
  void Record(std::uint64_t key, std::uint32_t t);
  // Reads every cell of the key and writes t into it; returns the minimum read.
  std::uint32_t Exchange(std::uint64_t key, std::uint32_t t);
  void Reset();
  // "Modulus %d: %v\n" per row.
  std::string String() const;
  const std::array<std::uint32_t, kRows>& Sizes() const { return sizes_; }

 private:
  Sketch(const std::array<std::uint32_t, kRows>& sizes);
  std::size_t Cell(int row, std::uint64_t key) const { return offsets_[row] + mods_[row].Of(key); }

  std::array<std::uint32_t, kRows> sizes_{};
  std::array<Modulus, kRows> mods_{};
  std::array<std::size_t, kRows> offsets_{};
  Cells<std::uint32_t> cells_;
};

}  // namespace qs::sketch::lastseen32
