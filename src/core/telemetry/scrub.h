// Text clean-up for metric names built from outside data (database, collection, user and
// device names, tag components).
#pragma once

#include <string>
#include <string_view>

namespace qs::core::telemetry {

// Keeps digits, "?" and lower-case letters, lower-cases upper-case ASCII letters and turns any
// other byte into "_", never writing "_" first or twice in a row: "Hello World!" gives
// "hello_world_", "_x" gives "x".
std::string ScrubMetricNameComponent(std::string_view s);
void AppendScrubbedMetricNameComponent(std::string& out, std::string_view s);

// Replaces every run of ASCII digits by one "?": "rel2.10" gives "rel?.?".
std::string DigestNumbers(std::string_view s);

// Removes white space from both ends: ASCII spaces and the Unicode spaces (U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
std::string_view TrimSpaceSlow(std::string_view s);
inline std::string_view TrimSpace(std::string_view s) {
  // Names on the capture path almost never have spaces around them: settle those at a glance.
  if (!s.empty()) {
    const auto f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
    if (f > 0x20 && f < 0x7f && b > 0x20 && b < 0x7f) return s;
  }
  return TrimSpaceSlow(s);
}

}  // namespace qs::core::telemetry
