#include "sketch/lastseen32.h"

#include <algorithm>

namespace qs::sketch::lastseen32 {

std::expected<Sketch, core::Error> Sketch::New(std::uint64_t capacity) {
  auto sizes = RowSizes(capacity);
  if (!sizes) return std::unexpected(sizes.error());
  return Sketch(*sizes);
}

Sketch::Sketch(const std::array<std::uint32_t, kRows>& sizes) : sizes_(sizes), mods_(Moduli(sizes)) {
  std::size_t total = 0;
  for (int i = 0; i < kRows; ++i) {
    offsets_[i] = total;
    total += sizes_[i];
  }
  cells_ = Cells<std::uint32_t>(total);
}

std::uint32_t Sketch::Estimate(std::uint64_t key) const {
  std::uint32_t m = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    const std::uint32_t c = cells_[Cell(i, key)];
    if (c == 0) return 0;
    m = std::min(m, c);
  }
  return m;
}

void Sketch::Record(std::uint64_t key, std::uint32_t t) {
  for (int i = 0; i < kRows; ++i) cells_[Cell(i, key)] = t;
}

std::uint32_t Sketch::Exchange(std::uint64_t key, std::uint32_t t) {
  std::uint32_t m = UINT32_MAX;
  for (int i = 0; i < kRows; ++i) {
    std::uint32_t& c = cells_[Cell(i, key)];
    m = std::min(m, c);
    c = t;
  }
  return m;
}

void Sketch::Reset() { cells_.Clear(); }

std::string Sketch::String() const {
  std::string out;
  for (int i = 0; i < kRows; ++i) {
    out += "Modulus " + std::to_string(sizes_[i]) + ": [";
    for (std::uint32_t j = 0; j < sizes_[i]; ++j) {
      if (j > 0) out += ' ';
      out += std::to_string(cells_[offsets_[i] + j]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace qs::sketch::lastseen32
