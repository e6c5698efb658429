#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "format/format.h"

namespace qs::config {
namespace {

// The kind-level errors every numeric option reports, whatever the detail of the parse.
Error ParseErr() { return Error("parse error"); }
Error RangeErr() { return Error("value out of range"); }

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// Unsigned parse with base detection; the first problem met while scanning decides the error.
NumErr ScanUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return NumErr::kSyntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    if (n >= cutoff) return NumErr::kRange;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return NumErr::kRange;
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumErr::kSyntax;
  *out = n;
  return NumErr::kNone;
}

// Case-insensitive length of the common prefix of s and word.
size_t CommonPrefixFold(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// Infinity and NaN spellings: [+-]inf, [+-]infinity, nan, case-insensitively.
bool SpecialFloat(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  } else if (CommonPrefixFold(s, "nan") == 3 && s.size() == 3) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  size_t n = CommonPrefixFold(s, "infinity");
  if ((n == 3 && s.size() == 3) || (n == 8 && s.size() == 8)) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Checks the floating-point literal grammar (decimal, or hexadecimal with a binary exponent,
// with "_" between digits) and returns the literal without underscores for strtod.
bool FloatSyntax(std::string_view s, std::string* clean) {
  size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool sawdot = false, sawdigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawdot) break;
      sawdot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
    } else {
      break;
    }
  }
  if (!sawdigits) return false;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  clean->clear();
  for (char c : s) {
    if (c != '_') *clean += c;
  }
  return true;
}

}  // namespace

std::expected<uint64_t, Error> ParseUint(std::string_view s) {
  uint64_t n = 0;
  switch (ScanUint(s, &n)) {
    case NumErr::kNone:
      return n;
    case NumErr::kRange:
      return std::unexpected(RangeErr());
    case NumErr::kSyntax:
      break;
  }
  return std::unexpected(ParseErr());
}

std::expected<int64_t, Error> ParseInt(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseErr());
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumErr e = ScanUint(s, &un);
  if (e == NumErr::kSyntax) return std::unexpected(ParseErr());
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (e == NumErr::kRange || (!neg && un >= kCutoff) || (neg && un > kCutoff)) return std::unexpected(RangeErr());
  if (neg) return static_cast<int64_t>(~un + 1);
  return static_cast<int64_t>(un);
}

std::expected<bool, Error> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(ParseErr());
}

std::expected<double, Error> ParseDouble(std::string_view s) {
  double v = 0;
  if (SpecialFloat(s, &v)) return v;
  std::string clean;
  if (!FloatSyntax(s, &clean)) return std::unexpected(ParseErr());
  errno = 0;
  char* end = nullptr;
  v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::unexpected(ParseErr());
  // Underflow rounds to zero or a subnormal and is no error; only overflow is out of range.
  if (errno == ERANGE && std::isinf(v)) return std::unexpected(RangeErr());
  return v;
}

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return std::unexpected(Error("time: invalid duration " + format::Quote(orig))); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  static const std::map<std::string_view, uint64_t> kUnits = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;  // digits beyond what fits change nothing
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    for (; u < s.size(); ++u) {
      if (s[u] == '.' || (s[u] >= '0' && s[u] <= '9')) break;
    }
    if (u == 0) return std::unexpected(Error("time: missing unit in duration " + format::Quote(orig)));
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    auto it = kUnits.find(unit_name);
    if (it == kUnits.end()) {
      return std::unexpected(
          Error("time: unknown unit " + format::Quote(unit_name) + " in duration " + format::Quote(orig)));
    }
    uint64_t unit = it->second;
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact to the nanosecond for fractions of the largest unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDouble(double v) { return format::FormatFloat(v, 'g', -1); }

std::string FormatDuration(std::chrono::nanoseconds d) { return format::DurationString(d); }

std::expected<void, Error> StringValue::Set(std::string_view text) {
  p_->assign(text);
  return {};
}

std::expected<void, Error> BoolValue::Set(std::string_view text) {
  auto v = ParseBool(text);
  if (!v) return std::unexpected(v.error());
  *p_ = *v;
  return {};
}

std::expected<void, Error> IntValue::Set(std::string_view text) {
  auto v = ParseInt(text);
  if (!v) return std::unexpected(v.error());
  *p_ = *v;
  return {};
}

std::expected<void, Error> UintValue::Set(std::string_view text) {
  auto v = ParseUint(text);
  if (!v) return std::unexpected(v.error());
  *p_ = *v;
  return {};
}

std::expected<void, Error> DoubleValue::Set(std::string_view text) {
  auto v = ParseDouble(text);
  if (!v) return std::unexpected(v.error());
  *p_ = *v;
  return {};
}

std::expected<void, Error> DurationValue::Set(std::string_view text) {
  auto v = ParseDuration(text);
  if (!v) return std::unexpected(ParseErr());
  *p_ = *v;
  return {};
}

std::expected<void, Error> StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view field = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!field.empty()) items.emplace_back(field);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.empty()) return std::unexpected(Error("empty list"));
  items_ = std::move(items);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

bool StringSlice::Contains(std::string_view item) const {
  for (const auto& s : items_) {
    if (s == item) return true;
  }
  return false;
}

StringChoose::StringChoose(std::initializer_list<std::pair<const std::string, int>> options, std::string_view def)
    : options_(options), choice_(def) {
  if (!options_.contains(choice_)) {
    throw std::invalid_argument("Invalid StringChoose map default option [" + choice_ + "]");
  }
}

std::expected<void, Error> StringChoose::Set(std::string_view text) {
  auto it = options_.find(std::string(text));
  if (it == options_.end()) return std::unexpected(Error("value not allowed"));
  choice_ = it->first;
  return {};
}

}  // namespace qs::config
