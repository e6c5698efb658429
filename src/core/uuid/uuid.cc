#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace qs::core::uuid {

std::string Rand(size_t n) {
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without a random source there is no safe identifier to hand out; this is a broken host.
      throw std::runtime_error("uuid: no cryptographic random source");
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace qs::core::uuid
