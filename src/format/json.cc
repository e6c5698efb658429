#include "format/json.h"

#include <cstdint>

#include "format/utf8.h"

namespace qs::format {

void AppendJSONString(std::string& out, std::string_view s, JSONEscaping escaping) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;  // the run of bytes copied as they are begins here
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && escaping.html_safe) &&
          !(c == 0x7f && escaping.escape_delete)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (escaping.short_backspace_formfeed) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    const auto [rune, n] = DecodeRune(s.substr(i));
    if (rune < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JavaScript takes the line and paragraph separators for line ends.
    if (escaping.html_safe && (rune == 0x2028 || rune == 0x2029)) {
      out.append(s.substr(start, i - start));
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + static_cast<size_t>(n);
    }
    i += static_cast<size_t>(n);
  }
  out.append(s.substr(start));
  out += '"';
}

}  // namespace qs::format
