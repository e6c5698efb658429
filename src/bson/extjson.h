// Text forms of BSON values: the extended JSON shown to users as a query's full text, and a
// compact literal form for log lines.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "bson/bson.h"

namespace qs::bson {

// Why a value could not be written as JSON (a date outside the years 0 to 9999, nesting deeper
// than kMaxDepth).
class EncodeError {
 public:
  explicit EncodeError(std::string_view text) : text_(text) {}
  std::string Error() const { return std::string(text_); }

 private:
  std::string_view text_;  // always a literal
};

struct JsonOptions {
  // Values of fields with this exact name are written as the text "(redacted)", at any depth.
  // Empty: nothing is redacted.
  std::string_view redact_name;
};

// Appends an element list in the form [{"name1":value1},{"name2":value2}]: each element becomes
// a one-member object, so that order and duplicate names survive. first_name, when not empty,
// is written instead of the first element's own name.
std::expected<void, EncodeError> AppendElementListJSON(std::string& out, std::span<const Element> elems,
                                                       const JsonOptions& opts = {},
                                                       std::string_view first_name = {});

// Whether AppendElementListJSON would succeed on elems with opts, found without writing.
bool EncodesAsJSON(std::span<const Element> elems, const JsonOptions& opts = {});

// Appends one value in extended JSON (see the table in extjson.cc).
std::expected<void, EncodeError> AppendValueJSON(std::string& out, const Element& e, const JsonOptions& opts = {});

// Appends s as a JSON string with HTML-safe escaping: \" \\ \n \r \t, other control characters
// and & < > U+2028 U+2029 as \u escapes, each invalid UTF-8 byte as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// Standard padded Base64.
void AppendBase64(std::string& out, std::span<const std::byte> data);

// The decimal text of an IEEE 754-2008 decimal128 value (BID encoding, as BSON stores it):
// "1.23", "-0", "1.0E+10", "NaN", "Infinity".
std::string Decimal128String(std::span<const std::byte, 16> v);

// Shortest text that reads back exactly, exponent form (1e+06, 1.5e-07) when the decimal
// exponent is below -4 or at least 6. Finite values only.
void AppendDouble(std::string& out, double d);

// Appends a source-like literal of the list for log lines, {name: value, ...}, cut to about
// limit bytes (ending in "...") since the values come from traffic.
void AppendLiteral(std::string& out, std::span<const Element> elems, size_t limit = 1024);
void AppendLiteral(std::string& out, const Element& e, size_t limit = 1024);

}  // namespace qs::bson
