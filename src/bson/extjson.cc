// Extended JSON forms written here:
//
//   string, symbol        JSON string (AppendJSONString)
//   int32                 decimal number
//   int64                 {"$numberLong":N}, N quoted when beyond +-2^53 (a JSON reader would lose it)
//   double                shortest exact text (AppendDouble); NaN and infinities as
//                         {"$numberDouble":"NaN"|"Infinity"|"-Infinity"}
//   boolean, null         true, false, null
//   ObjectId              {"$oid":"<24 hex>"}
//   UTC datetime          {"$date":"2006-01-02T15:04:05.999Z"}; years outside 0..9999 fail
//   binary                {"$binary":"<base64>","$type":"0x0"} (subtypes 0 and 2 both as 0x0)
//   timestamp             {"$timestamp":{"t":T,"i":I}}
//   regex                 {"$regex":"...","$options":"..."}
//   min key, max key      {"$minKey":1}, {"$maxKey":1}
//   undefined             {"$undefined":true}
//   JavaScript code       {"Code":"...","Scope":null}; with scope, Scope is an object with sorted keys
//   DBPointer             {"Namespace":"...","Id":{"$oid":"..."}}
//   decimal128            {"$numberDecimal":"..."}
//   document              [{"name":value},...]
//   array                 [value,...]
#include "bson/extjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "format/json.h"

namespace qs::bson {

namespace {

// Lowercase hex digits, indexed by a nibble value 0..15.
constexpr char kHexLower[] = "0123456789abcdef";
// Holds the decimal128 significand, which can be wider than 64 bits.
__extension__ typedef unsigned __int128 Uint128;
// Written in place of a redacted field's value; it carries its own quotes, so it is already a JSON
// string.
constexpr std::string_view kRedacted = "\"(redacted)\"";

// Writes two lowercase hex digits per byte, high nibble first, so a 12-byte id becomes 24
// characters.
void AppendHexBytes(std::string& out, std::span<const std::byte> b) {
  for (std::byte x : b) {
    const auto v = static_cast<uint8_t>(x);
    out += kHexLower[v >> 4];
    out += kHexLower[v & 15];
  }
}

// The 24-byte stack buffer fits any 64-bit value in decimal (at most 20 digits, plus a sign for
// AppendInt).
void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Pads with leading zeros up to width and never truncates: v=7, width 2 gives "07", while 12345 at
// width 4 stays "12345".
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Shifts the count so each computed year starts in March, which puts the leap day at the end of
  // that year; the January/February fix-up below depends on this.
  z += 719468;
  // Floor division, so negative day counts land in the era that contains them rather than rounding
  // toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March: 0..9 map to March..December, and 10 and 11 map to January and
  // February.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February fall at the end of a March-based year, so they belong to the next
  // calendar year.
  if (m <= 2) ++y;
}

// Whether AppendDate can write ms: its year must have four digits.
bool DateEncodes(int64_t ms) {
  // Floor-divides into days: ms=-1 gives days=-1 (1969-12-31), not day 0.
  int64_t days = ms / 86400000;
  if (ms % 86400000 < 0) --days;
  int64_t y;
  int mo, d;
  CivilFromDays(days, y, mo, d);
  return y >= 0 && y <= 9999;
}

std::expected<void, EncodeError> AppendDate(std::string& out, int64_t ms) {
  // Same floor split as DateEncodes, with rem moved into [0, 86400000), so both functions agree on
  // which year they test.
  int64_t days = ms / 86400000;
  int64_t rem = ms % 86400000;
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  int64_t y;
  int mo, d;
  CivilFromDays(days, y, mo, d);
  // Checked before anything is appended, so a failing date leaves out unchanged.
  if (y < 0 || y > 9999) return std::unexpected(EncodeError("date year outside of range [0,9999]"));
  out += "{\"$date\":\"";
  AppendPadded(out, y, 4);
  out += '-';
  AppendPadded(out, mo, 2);
  out += '-';
  AppendPadded(out, d, 2);
  out += 'T';
  const int64_t secs = rem / 1000;
  AppendPadded(out, secs / 3600, 2);
  out += ':';
  AppendPadded(out, secs / 60 % 60, 2);
  out += ':';
  AppendPadded(out, secs % 60, 2);
  // Trailing zeros of the milliseconds are dropped: 120 ms gives ".12", 5 ms gives ".005", and 0
  // ms writes no fraction at all.
  int64_t frac = rem % 1000;
  if (frac != 0) {
    int digits = 3;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += '.';
    AppendPadded(out, frac, digits);
  }
  out += "Z\"}";
  return {};
}

// Writes one value; in map mode documents are objects with sorted keys (the form a scope takes).
class Writer {
 public:
  // Both references must outlive the Writer; all output is appended in place to the caller's
  // string.
  Writer(std::string& out, const JsonOptions& opts) : out_(out), opts_(opts) {}

  // Writes [{"name":value},...] for any range of elements.
  template <class Range>
  std::expected<void, EncodeError> List(const Range& elems, std::string_view first_name, int depth) {
    out_ += '[';
    bool first = true;
    for (const Element& e : elems) {
      if (!first) out_ += ',';
      out_ += '{';
      // A non-empty first_name replaces only the first element's name; later elements keep their
      // own names.
      AppendJSONString(out_, first && !first_name.empty() ? first_name : e.name());
      out_ += ':';
      first = false;
      // On error this returns at once and leaves the partial text already appended in out_.
      if (auto r = Field(e, depth); !r) return r;
      out_ += '}';
    }
    out_ += ']';
    return {};
  }

  // Writes one value without its name; depth is the nesting level of the container that holds e.
  std::expected<void, EncodeError> Value(const Element& e, int depth) {
    switch (e.type()) {
      case Type::kDouble: {
        const double d = e.Double();
        if (std::isnan(d)) {
          out_ += R"({"$numberDouble":"NaN"})";
        } else if (std::isinf(d)) {
          out_ += d > 0 ? R"({"$numberDouble":"Infinity"})" : R"({"$numberDouble":"-Infinity"})";
        } else {
          AppendDouble(out_, d);
        }
        return {};
      }
      case Type::kString:
      case Type::kSymbol:
        AppendJSONString(out_, e.Str());
        return {};
      case Type::kDocument:
        return Doc(e.Doc(), depth + 1);
      case Type::kArray: {
        // Arrays do not pass through Doc, so their depth limit is checked here, at the same level
        // Doc would use.
        if (depth + 1 > kMaxDepth) return TooDeep();
        out_ += '[';
        bool first = true;
        for (const Element& x : e.Doc()) {
          if (!first) out_ += ',';
          first = false;
          if (auto r = Value(x, depth + 1); !r) return r;
        }
        out_ += ']';
        return {};
      }
      case Type::kBinary: {
        const Binary b = e.Bin();
        out_ += "{\"$binary\":\"";
        AppendBase64(out_, b.data);
        out_ += "\",\"$type\":\"0x";
        // Subtype 2 is written as 0x0. Values below 16 use one digit: 5 gives "0x5", 0x80 gives
        // "0x80".
        const uint8_t st = (b.subtype == 0x02) ? 0 : b.subtype;
        if (st >= 16) out_ += kHexLower[st >> 4];
        out_ += kHexLower[st & 15];
        out_ += "\"}";
        return {};
      }
      case Type::kUndefined:
        out_ += R"({"$undefined":true})";
        return {};
      case Type::kObjectId:
        out_ += "{\"$oid\":\"";
        AppendHexBytes(out_, e.ObjectId());
        out_ += "\"}";
        return {};
      case Type::kBool:
        out_ += e.Bool() ? "true" : "false";
        return {};
      case Type::kDateTime:
        return AppendDate(out_, e.DateTime());
      case Type::kNull:
        out_ += "null";
        return {};
      case Type::kRegex: {
        const Regex re = e.Re();
        out_ += "{\"$regex\":";
        AppendJSONString(out_, re.pattern);
        out_ += ",\"$options\":";
        AppendJSONString(out_, re.options);
        out_ += '}';
        return {};
      }
      case Type::kDBPointer: {
        const DBPointer p = e.Pointer();
        out_ += "{\"Namespace\":";
        AppendJSONString(out_, p.ns);
        out_ += ",\"Id\":{\"$oid\":\"";
        AppendHexBytes(out_, p.id);
        out_ += "\"}}";
        return {};
      }
      case Type::kJavaScript:
        out_ += "{\"Code\":";
        AppendJSONString(out_, e.Str());
        out_ += ",\"Scope\":null}";
        return {};
      case Type::kCodeWithScope: {
        out_ += "{\"Code\":";
        AppendJSONString(out_, e.Code());
        out_ += ",\"Scope\":";
        // Map mode stays on for the scope and every document nested inside it. The previous mode
        // is restored even when Doc fails, so later siblings still render as lists.
        const bool was = map_mode_;
        map_mode_ = true;
        auto r = Doc(e.Doc(), depth + 1);
        map_mode_ = was;
        if (!r) return r;
        out_ += '}';
        return {};
      }
      case Type::kInt32:
        AppendInt(out_, e.Int32());
        return {};
      case Type::kTimestamp: {
        const uint64_t ts = e.Timestamp();
        out_ += "{\"$timestamp\":{\"t\":";
        // The high 32 bits of the timestamp are written as t and the low 32 bits as i.
        AppendUint(out_, ts >> 32);
        out_ += ",\"i\":";
        AppendUint(out_, ts & 0xFFFFFFFFu);
        out_ += "}}";
        return {};
      }
      case Type::kInt64: {
        const int64_t v = e.Int64();
        constexpr int64_t kExact = int64_t{1} << 53;
        // Exactly +-2^53 stays a bare number; 2^53+1 or -(2^53+1) is quoted.
        const bool quote = v > kExact || v < -kExact;
        out_ += "{\"$numberLong\":";
        if (quote) out_ += '"';
        AppendInt(out_, v);
        if (quote) out_ += '"';
        out_ += '}';
        return {};
      }
      case Type::kDecimal128:
        out_ += "{\"$numberDecimal\":\"";
        out_ += Decimal128String(e.Decimal128());
        out_ += "\"}";
        return {};
      case Type::kMinKey:
        out_ += R"({"$minKey":1})";
        return {};
      case Type::kMaxKey:
        out_ += R"({"$maxKey":1})";
        return {};
    }
    // Any type value not matched by a case above is written as null.
    out_ += "null";
    return {};
  }

 private:
  static std::unexpected<EncodeError> TooDeep() { return std::unexpected(EncodeError("document nested too deeply")); }

  std::expected<void, EncodeError> Field(const Element& e, int depth) {
    // An empty redact_name turns redaction off. Only the value is replaced; the caller has already
    // written the name.
    if (!opts_.redact_name.empty() && e.name() == opts_.redact_name) {
      out_ += kRedacted;
      return {};
    }
    return Value(e, depth);
  }

  std::expected<void, EncodeError> Doc(Document d, int depth) {
    // The caller has already added one for this level, so top-level fields at depth 1 put their
    // documents at depth 2.
    if (depth > kMaxDepth) return TooDeep();
    if (!map_mode_) return List(d, {}, depth);
    // Sorting needs the elements at hand; scopes are rare and rendered off the capture path.
    std::vector<Element> elems;
    d.AppendTo(elems);
    // The sort is stable, so equal names keep their document order; the skip below relies on this
    // to keep the last occurrence.
    std::stable_sort(elems.begin(), elems.end(), [](const Element& a, const Element& b) { return a.name() < b.name(); });
    out_ += '{';
    bool first = true;
    for (size_t i = 0; i < elems.size(); ++i) {
      // A map keeps the last of several equal keys.
      if (i + 1 < elems.size() && elems[i + 1].name() == elems[i].name()) continue;
      if (!first) out_ += ',';
      first = false;
      AppendJSONString(out_, elems[i].name());
      out_ += ':';
      if (auto r = Field(elems[i], depth); !r) return r;
    }
    out_ += '}';
    return {};
  }

  std::string& out_;
  const JsonOptions& opts_;
  bool map_mode_ = false;
};

// Walks what Writer would write and answers whether it would succeed, without writing: the
// same depth limits, dates, redacted fields (never looked into) and, in a code scope, only the
// last of several equal keys.
class EncodeCheck {
 public:
  explicit EncodeCheck(const JsonOptions& opts) : opts_(opts) {}

  template <class Range>
  bool List(const Range& elems, int depth) {
    for (const Element& e : elems) {
      if (!Field(e, depth)) return false;
    }
    return true;
  }

  // Only documents, arrays, dates and code scopes can fail in Writer, so every other type passes.
  bool Value(const Element& e, int depth) {
    switch (e.type()) {
      case Type::kDocument:
        return Doc(e.Doc(), depth + 1);
      case Type::kArray:
        if (depth + 1 > kMaxDepth) return false;
        for (const Element& x : e.Doc()) {
          if (!Value(x, depth + 1)) return false;
        }
        return true;
      case Type::kDateTime:
        return DateEncodes(e.DateTime());
      case Type::kCodeWithScope: {
        const bool was = map_mode_;
        map_mode_ = true;
        const bool ok = Doc(e.Doc(), depth + 1);
        map_mode_ = was;
        return ok;
      }
      default:
        return true;
    }
  }

 private:
  bool Field(const Element& e, int depth) {
    // A redacted value is replaced wholesale by Writer, so nothing inside it can fail.
    if (!opts_.redact_name.empty() && e.name() == opts_.redact_name) return true;
    return Value(e, depth);
  }

  bool Doc(Document d, int depth) {
    if (depth > kMaxDepth) return false;
    if (!map_mode_) return List(d, depth);
    std::vector<Element> elems;
    d.AppendTo(elems);
    for (size_t i = 0; i < elems.size(); ++i) {
      bool later = false;
      // Instead of sorting, this scans forward for a later element with the same name. That
      // selects the same elements Writer's sort-and-skip writes, in a different order, which does
      // not matter for a yes/no answer.
      for (size_t j = i + 1; j < elems.size() && !later; ++j) later = elems[j].name() == elems[i].name();
      if (!later && !Field(elems[i], depth)) return false;
    }
    return true;
  }

  const JsonOptions& opts_;
  bool map_mode_ = false;
};

// Declared ahead because LiteralList and LiteralValue call each other.
void LiteralValue(std::string& out, const Element& e, size_t stop, int depth);

// Produces readable text, not JSON: names are unquoted and separators are ", ". stop is an
// absolute size of out; once reached, no further element starts and the closing bracket is left
// off.
void LiteralList(std::string& out, Document d, bool array, size_t stop, int depth) {
  out += array ? '[' : '{';
  bool first = true;
  for (const Element& x : d) {
    if (out.size() >= stop) return;
    if (!first) out += ", ";
    first = false;
    if (!array) {
      out.append(x.name());
      out += ": ";
    }
    LiteralValue(out, x, stop, depth + 1);
  }
  out += array ? ']' : '}';
}

void LiteralValue(std::string& out, const Element& e, size_t stop, int depth) {
  // Past the depth limit, a value is abbreviated to "..." instead of recursing further.
  if (depth > kMaxDepth) {
    out += "...";
    return;
  }
  switch (e.type()) {
    case Type::kDocument:
      LiteralList(out, e.Doc(), false, stop, depth);
      return;
    case Type::kArray:
      LiteralList(out, e.Doc(), true, stop, depth);
      return;
    case Type::kInt64:
      out += "int64(";
      AppendInt(out, e.Int64());
      out += ')';
      return;
    case Type::kDateTime:
      out += "date(";
      AppendInt(out, e.DateTime());
      out += ')';
      return;
    case Type::kString:
      // The string is cut to the remaining budget before quoting; escaping and quotes can still
      // push out past stop, and the public callers trim that.
      AppendJSONString(out, e.Str().substr(0, stop > out.size() ? stop - out.size() : 0));
      return;
    default: {
      // Other types reuse Writer with default options, so no redaction applies. On failure "?"
      // follows whatever text Writer had already appended.
      const JsonOptions opts;
      Writer w(out, opts);
      if (!w.Value(e, depth)) out += "?";
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { format::AppendJSONString(out, s); }

// Uses the standard alphabet with '=' padding; each full 3-byte group becomes 4 characters.
void AppendBase64(std::string& out, std::span<const std::byte> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16 | uint32_t{static_cast<uint8_t>(data[i + 1])} << 8 |
                       static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  // For the tail, one byte 0x4D becomes "TQ==", and two bytes become three characters plus a
  // single '='.
  if (rest == 0) return;
  uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16;
  if (rest == 2) v |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

void AppendDouble(std::string& out, double d) {
  char buf[64];
  // Shortest round-trip digits in scientific form, e.g. 1234.5 becomes "1.2345e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t epos = sci.find('e');
  int exp = 0;
  // Skips a '+' sign, because from_chars does not accept a leading plus.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Exponents outside [-4, 6) keep the scientific text, so 1e6 stays "1e+06" and 1e-5 stays
  // "1e-05".
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  std::string_view mant = sci.substr(0, epos);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // Examples: "1e-03" gives dp=-2, so "0.001"; "1e+02" gives dp=3 with nd=1, so "100";
  // "1.2345e+03" gives dp=4, so "1234.5".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(dp) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(dp) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out += '.';
    out.append(digits + dp, nd - static_cast<size_t>(dp));
  }
}

std::string Decimal128String(std::span<const std::byte, 16> v) {
  uint64_t low, high;
  // Copies the low and high 64-bit halves in host byte order.
  std::memcpy(&low, v.data(), 8);
  std::memcpy(&high, v.data() + 8, 8);
  const bool negative = (high >> 63) != 0;
  const uint32_t combination = static_cast<uint32_t>(high >> 58) & 0x1F;
  std::string out;
  if (negative) out += '-';
  int32_t biased;
  Uint128 significand;
  // Both top combination bits set marks either a special value or the large-significand encoding.
  if ((combination >> 3) == 3) {
    if (combination == 0x1E) return out + "Infinity";
    // NaN is returned without the sign, even when the sign bit is set.
    if (combination == 0x1F) return "NaN";
    // The implied significand (0b100 followed by 111 bits) exceeds 34 digits: non-canonical,
    // which the format reads as zero.
    biased = static_cast<int32_t>((high >> 47) & 0x3FFF);
    significand = 0;
  } else {
    biased = static_cast<int32_t>((high >> 49) & 0x3FFF);
    significand = (static_cast<Uint128>(high & 0x1FFFFFFFFFFFFull) << 64) | low;
    constexpr Uint128 kMax =
        static_cast<Uint128>(0x1ED09BEAD87C0ull) << 64 | 0x378D8E63FFFFFFFFull;  // 10^34 - 1
    if (significand > kMax) significand = 0;
  }
  // Subtracting 6176 removes the format's exponent bias and gives the power of ten applied to the
  // significand.
  const int32_t exponent = biased - 6176;

  char digits[40];
  int nd = 0;
  if (significand == 0) {
    digits[nd++] = '0';
  } else {
    char rev[40];
    int n = 0;
    while (significand != 0) {
      rev[n++] = static_cast<char>('0' + static_cast<int>(significand % 10));
      significand /= 10;
    }
    while (n > 0) digits[nd++] = rev[--n];
  }
  const int32_t sci_exp = nd - 1 + exponent;
  // Scientific form is used when the exponent is positive or the value is very small: significand
  // 12345 with exponent 1 gives "1.2345E+5"; significand 1 with exponent -8 gives "1E-8".
  if (sci_exp < -6 || exponent > 0) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(nd - 1));
    }
    out += 'E';
    if (sci_exp >= 0) out += '+';
    AppendInt(out, sci_exp);
  } else if (exponent == 0) {
    out.append(digits, static_cast<size_t>(nd));
  } else {
    // Examples: significand 12345 with exponent -2 gives radix 3, so "123.45"; significand 5 with
    // exponent -3 gives radix -2, so "0.005".
    const int32_t radix = nd + exponent;  // digits before the point
    if (radix > 0) {
      out.append(digits, static_cast<size_t>(radix));
      out += '.';
      out.append(digits + radix, static_cast<size_t>(nd - radix));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-radix), '0');
      out.append(digits, static_cast<size_t>(nd));
    }
  }
  return out;
}

std::expected<void, EncodeError> AppendElementListJSON(std::string& out, std::span<const Element> elems,
                                                       const JsonOptions& opts, std::string_view first_name) {
  // Top-level elements are written at depth 1; their nested documents start at depth 2.
  Writer w(out, opts);
  return w.List(elems, first_name, 1);
}

bool EncodesAsJSON(std::span<const Element> elems, const JsonOptions& opts) {
  // Runs the same checks as Writer without building output, so a caller can test elements before
  // appending anything.
  EncodeCheck c(opts);
  return c.List(elems, 1);
}

std::expected<void, EncodeError> AppendValueJSON(std::string& out, const Element& e, const JsonOptions& opts) {
  Writer w(out, opts);
  return w.Value(e, 1);
}

void AppendLiteral(std::string& out, std::span<const Element> elems, size_t limit) {
  // stop is measured from out's current size, so text already in out does not count against limit.
  const size_t stop = out.size() + limit;
  out += '{';
  bool first = true;
  for (const Element& e : elems) {
    if (out.size() >= stop) break;
    if (!first) out += ", ";
    first = false;
    out.append(e.name());
    out += ": ";
    LiteralValue(out, e, stop, 1);
  }
  // When over budget, the output is cut to exactly stop and marked with "..."; the closing brace
  // is left off.
  if (out.size() >= stop) {
    out.resize(stop);
    out += "...";
    return;
  }
  out += '}';
}

void AppendLiteral(std::string& out, const Element& e, size_t limit) {
  const size_t stop = out.size() + limit;
  LiteralValue(out, e, stop, 1);
  // Unlike the list form, this trims only when strictly past stop.
  if (out.size() > stop) {
    out.resize(stop);
    out += "...";
  }
}

}  // namespace qs::bson
