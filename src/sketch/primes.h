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

}  // namespace qs::sketch
