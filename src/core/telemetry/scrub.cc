#include "core/telemetry/scrub.h"

#include <cstdint>

namespace qs::core::telemetry {

namespace {

// Length of a Unicode space encoded at the start of s, or 0.
size_t UnicodeSpaceAt(std::string_view s) {
  if (s.size() >= 2 && s[0] == '\xc2' && (s[1] == '\x85' || s[1] == '\xa0')) return 2;
  if (s.size() < 3) return 0;
  const auto b0 = static_cast<uint8_t>(s[0]), b1 = static_cast<uint8_t>(s[1]), b2 = static_cast<uint8_t>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
  return 0;
}

bool AsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of the space that ends s, or 0.
size_t UnicodeSpaceBefore(std::string_view s) {
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && UnicodeSpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace


void AppendScrubbedMetricNameComponent(std::string& out, std::string_view s) {
  const size_t start = out.size();
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (out.size() > start && out.back() != '_') {
      out += '_';
    }
  }
}

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendScrubbedMetricNameComponent(out, s);
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_digits = false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!in_digits) {
      out += '?';
    }
    in_digits = digit;
  }
  return out;
}

std::string_view TrimSpaceSlow(std::string_view s) {
  for (;;) {
    if (!s.empty() && AsciiSpace(s.front())) {
      s.remove_prefix(1);
    } else if (const size_t n = UnicodeSpaceAt(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && AsciiSpace(s.back())) {
      s.remove_suffix(1);
    } else if (const size_t n = UnicodeSpaceBefore(s)) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace qs::core::telemetry
