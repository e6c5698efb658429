// Normalisation of caller (origin) names for the caller metric family and the "origin" query
// tag.
#pragma once

#include <string>
#include <string_view>

namespace qs::common {

// Trims white space and strips matching outer quotes (", ' or `), repeatedly: "\" 'web-1' \""
// gives "web-1".
std::string_view UnquoteAndTrim(std::string_view s);

namespace internal {
std::string_view OriginHostParsed(std::string_view s);
constexpr bool AsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace internal

// The part of a caller name that ScrubOriginTag scrubs: unquoted, without brackets or port.
// Nearly every origin is "address:port", beginning and ending with a letter or digit: nothing to
// unquote, trim or unbracket, only the port to cut; the metrics task asks this once per event.
inline std::string_view OriginHost(std::string_view s) {
  if (s.empty() || !internal::AsciiAlnum(s.front()) || !internal::AsciiAlnum(s.back())) {
    return internal::OriginHostParsed(s);
  }
  return s.substr(0, s.find(':'));
}
// The caller name as a metric-name component: unquoted, with a port dropped ("[fe80::1]:5000"
// gives "fe80_1", "10.1.2.3:5000" gives "10_1_2_3"), then scrubbed.
std::string ScrubOriginTag(std::string_view s);

}  // namespace qs::common
