#include "core/ts/ts.h"

#include <openssl/evp.h>

#include <array>

namespace qs::core::ts {

Ts Ts::FromTime(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(static_cast<uint64_t>(s)));
}

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_));
}

Ts Ts::RandomlyWithinNext(uint32_t n, uint32_t offset) const {
  if (n == 0) return *this;
  const uint32_t v = seconds_ + offset;
  const std::array<unsigned char, 4> in{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  // MD5 here is a spreading function, not a security measure.
  EVP_Digest(in.data(), in.size(), md.data(), &md_len, EVP_md5(), nullptr);
  const uint32_t h = (uint32_t{md[0]} << 24) | (uint32_t{md[1]} << 16) | (uint32_t{md[2]} << 8) | uint32_t{md[3]};
  return Ts(seconds_ + h % n);
}

Ts Now() { return Ts::FromTime(std::chrono::system_clock::now()); }

}  // namespace qs::core::ts
