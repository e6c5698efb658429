#include "sketch/primes.h"

namespace qs::sketch {

namespace {

// Trial division: a sketch wants seven primes once, at its construction, and every candidate
// up to kLargestPrime needs divisors only up to 1,224; sieving every prime up to the table's
// end for it cost tens of millions of instructions at each start.
bool IsPrime(std::uint32_t c) {
  if (c < 4) return c >= 2;
  if (c % 2 == 0) return false;
  for (std::uint32_t d = 3; d <= c / d; d += 2) {
    if (c % d == 0) return false;
  }
  return true;
}

}  // namespace

std::expected<std::array<std::uint32_t, kRows>, core::Error> RowSizes(std::uint64_t n) {
  if (n > kLargestCapacity) return std::unexpected(core::Error(std::string(kUnsupportedSize)));
  const std::uint64_t least = (n * 10 + 6) / 7;
  std::array<std::uint32_t, kRows> out{};
  std::size_t found = 0;
  for (std::uint64_t c = least; c <= kLargestPrime && found < out.size(); ++c) {
    if (IsPrime(static_cast<std::uint32_t>(c))) out[found++] = static_cast<std::uint32_t>(c);
  }
  if (found < out.size()) return std::unexpected(core::Error(std::string(kUnsupportedSize)));
  return out;
}

}  // namespace qs::sketch
