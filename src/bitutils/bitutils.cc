#include "bitutils/bitutils.h"

#include <cstring>

namespace qs::bitutils {

std::expected<std::span<const std::byte>, core::Error> GetCSlice(std::span<const std::byte> b) {
  if (b.empty()) return std::unexpected(core::Error::Eof());
  const void* zero = std::memchr(b.data(), 0, b.size());
  if (zero == nullptr) return std::unexpected(core::Error::Eof());
  return b.first(static_cast<std::size_t>(static_cast<const std::byte*>(zero) - b.data()));
}

}  // namespace qs::bitutils
