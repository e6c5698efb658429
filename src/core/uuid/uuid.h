// Random identifiers for records the API de-duplicates (events carry one each).
#pragma once

#include <cstddef>
#include <string>

namespace qs::core::uuid {

// 2n lower-case hexadecimal characters from n bytes of the kernel's cryptographic random
// source; 32 characters by default.
std::string Rand(size_t n = 16);

}  // namespace qs::core::uuid
