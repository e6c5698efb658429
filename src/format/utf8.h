// UTF-8 as every text writer of this program reads it: one decoder, so that the JSON writers,
// the log and the formatter agree on which bytes are valid text.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace qs::format {

// The code point at the start of s (not empty) and the bytes it takes, or {-1, 1} when s does not
// start with a valid sequence: Unicode scalar values only, so no surrogates, no overlong forms,
// nothing above U+10FFFF, no truncated sequence.
inline std::pair<int32_t, int> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int n;
  int32_t r;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < static_cast<size_t>(n)) return {-1, 1};
  for (int i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Whether all of s is valid UTF-8 in the sense of DecodeRune.
inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [r, n] = DecodeRune(s.substr(i));
    if (r < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qs::format
