#include "common/origin.h"

#include "core/telemetry/scrub.h"

namespace qs::common {

std::string_view UnquoteAndTrim(std::string_view s) {
  for (;;) {
    s = core::telemetry::TrimSpace(s);
    if (s.size() < 2 || s.front() != s.back()) return s;
    const char q = s.front();
    if (q != '"' && q != '\'' && q != '`') return s;
    s = s.substr(1, s.size() - 2);
  }
}

std::string_view internal::OriginHostParsed(std::string_view s) {
  s = UnquoteAndTrim(s);
  if (s.empty()) return {};
  if (s.front() == '[' && s.find(']', 1) != std::string_view::npos) {
    s = s.substr(1, s.find(']', 1) - 1);  // a bracketed IPv6 address; its port goes
  } else if (const size_t colon = s.find(':'); colon != std::string_view::npos) {
    s = s.substr(0, colon);  // a host and its port
  }
  return s;
}

std::string ScrubOriginTag(std::string_view s) { return core::telemetry::ScrubMetricNameComponent(OriginHost(s)); }

}  // namespace qs::common
