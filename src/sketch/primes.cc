#include "sketch/primes.h"

#include <algorithm>
#include <vector>

namespace qs::sketch {

namespace {

// The primes up to kLargestPrime, sieved once on first use.
const std::vector<std::uint32_t>& Primes() {
  static const std::vector<std::uint32_t> primes = [] {
    std::vector<bool> composite(kLargestPrime + 1, false);
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 2; i <= kLargestPrime; ++i) {
      if (composite[i]) continue;
      out.push_back(i);
      for (std::uint64_t j = std::uint64_t{i} * i; j <= kLargestPrime; j += i) composite[j] = true;
    }
    return out;
  }();
  return primes;
}

}  // namespace

std::expected<std::array<std::uint32_t, kRows>, core::Error> RowSizes(std::uint64_t n) {
  if (n > kLargestCapacity) return std::unexpected(core::Error(std::string(kUnsupportedSize)));
  const std::uint64_t least = (n * 10 + 6) / 7;
  const auto& p = Primes();
  auto it = std::lower_bound(p.begin(), p.end(), least);
  if (p.end() - it < kRows) return std::unexpected(core::Error(std::string(kUnsupportedSize)));
  std::array<std::uint32_t, kRows> out{};
  std::copy(it, it + kRows, out.begin());
  return out;
}

}  // namespace qs::sketch
