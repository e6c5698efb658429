// Row sizes of the fixed-size sketches: seven primes at least ceil(n * 10 / 7) for a requested
// capacity n, taken from the primes up to kLargestPrime.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "core/error.h"

namespace qs::sketch {

inline constexpr int kRows = 7;
inline constexpr std::uint32_t kLargestPrime = 1'498'111;
// The largest capacity whose seven rows the table can supply.
inline constexpr std::uint64_t kLargestCapacity = 1'048'588;
inline constexpr std::string_view kUnsupportedSize = "NewSketch unsupported size";

// The seven smallest primes at least ceil(n * 10 / 7); kUnsupportedSize past the table.
std::expected<std::array<std::uint32_t, kRows>, core::Error> RowSizes(std::uint64_t n);

// a mod d, by multiplying with a reciprocal worked out once: every sketch lookup takes seven
// remainders of a 64-bit key, and a division costs many times a multiplication. Exact for
// every 64-bit a and every d > 0.
class Modulus {
 public:
  Modulus() = default;
  explicit Modulus(std::uint32_t d) : d_(d), m_(d == 0 ? 0 : ~Uint128{0} / d + 1) {}
  std::uint64_t Of(std::uint64_t a) const {
    const Uint128 low = m_ * a;
    const Uint128 bottom = (static_cast<Uint128>(static_cast<std::uint64_t>(low)) * d_) >> 64;
    const Uint128 top = (low >> 64) * d_;
    return static_cast<std::uint64_t>((bottom + top) >> 64);
  }
  std::uint32_t Divisor() const { return d_; }

 private:
  __extension__ typedef unsigned __int128 Uint128;
  std::uint32_t d_ = 1;
  Uint128 m_ = 0;
};

// The moduli of a sketch's rows.
inline std::array<Modulus, kRows> Moduli(const std::array<std::uint32_t, kRows>& sizes) {
  std::array<Modulus, kRows> m;
  for (int i = 0; i < kRows; ++i) m[static_cast<std::size_t>(i)] = Modulus(sizes[static_cast<std::size_t>(i)]);
  return m;
}

}  // namespace qs::sketch
