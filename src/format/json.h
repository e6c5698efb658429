// JSON strings as this program writes them, wherever it writes JSON: one escaper.
#pragma once

#include <string>
#include <string_view>

namespace qs::format {

struct JSONEscaping {
  // \b and \f in their short forms rather than as \u0008 and \u000c.
  bool short_backspace_formfeed = false;
  // & < > U+2028 U+2029 as \u escapes, so the text is safe inside HTML and JavaScript.
  bool html_safe = true;
  // DEL (0x7f) as \u007f, like the other control characters.
  bool escape_delete = false;
};

// Appends s as a JSON string: \" \\ \n \r \t, other control characters (and what escaping
// asks for) as \u escapes (lower-case hex), each byte that starts no valid UTF-8 sequence as
// \ufffd. The output is valid UTF-8 whatever s holds.
void AppendJSONString(std::string& out, std::string_view s, JSONEscaping escaping = {});

}  // namespace qs::format
