// Normalisation of caller (origin) names for the caller metric family and the "origin" query
// tag.
#pragma once

#include <string>
#include <string_view>

namespace qs::common {

// Trims white space and strips matching outer quotes (", ' or `), repeatedly: "\" 'web-1' \""
// gives "web-1".
std::string_view UnquoteAndTrim(std::string_view s);

// The part of a caller name that ScrubOriginTag scrubs: unquoted, without brackets or port.
std::string_view OriginHost(std::string_view s);
// The caller name as a metric-name component: unquoted, with a port dropped ("[fe80::1]:5000"
// gives "fe80_1", "10.1.2.3:5000" gives "10_1_2_3"), then scrubbed.
std::string ScrubOriginTag(std::string_view s);

}  // namespace qs::common
