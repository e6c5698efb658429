#include "format/format.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "format/utf8.h"

namespace qs::format {
namespace internal {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendRune(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Printable in the sense of the quoting rules: graphic characters and the plain space. The
// tables of the full Unicode standard are not needed for our texts; the C1 controls, the
// line and paragraph separators, the soft hyphen and the byte-order mark are what matter.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;   // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;        // non-characters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;    // interlinear annotation controls
  if (r >= 0x200B && r <= 0x200F) return false;    // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;    // embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;    // invisible operators
  return true;
}

void AppendHexByte(std::string& out, unsigned char b, const char* digits) {
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

std::string_view Verbless(const Spec& spec) { return std::string_view(&spec.verb, 1); }

void AppendDigits(std::string& out, uint64_t u, int base, bool upper) {
  char buf[72];
  int i = sizeof(buf);
  const char* digits = upper ? kUpperHex : kLowerHex;
  do {
    buf[--i] = digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  out.append(buf + i, sizeof(buf) - static_cast<size_t>(i));
}

// The shared integer path: magnitude, sign and the verb's base.
void AppendInteger(std::string& out, uint64_t mag, bool negative, const Spec& spec, std::string_view type,
                   bool is_signed) {
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'v':
      if (spec.sharp && !is_signed) {
        base = 16;  // a literal unsigned value reads best in hexadecimal
      }
      break;
    case 'd':
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16, upper = true;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      std::string s;
      AppendRune(s, negative ? -1 : static_cast<int32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
      return Pad(out, s, spec);
    }
    case 'q': {
      std::string r;
      AppendRune(r, negative ? -1 : static_cast<int32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
      std::string q = "'";
      if (r == "'") {
        q += "\\'";
      } else {
        std::string tmp;
        AppendQuoted(tmp, r);
        q += tmp.substr(1, tmp.size() - 2);
      }
      q += '\'';
      return Pad(out, q, spec);
    }
    case 'U': {
      std::string s = "U+";
      std::string hex;
      AppendDigits(hex, mag, 16, true);
      if (hex.size() < 4) s.append(4 - hex.size(), '0');
      s += hex;
      return Pad(out, s, spec);
    }
    default: {
      std::string v;
      if (negative) v += '-';
      AppendDigits(v, mag, 10, false);
      return AppendBadVerb(out, spec, type, v);
    }
  }
  std::string digits;
  if (!(spec.precision == 0 && mag == 0)) AppendDigits(digits, mag, base, upper);
  if (spec.precision > 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (negative) {
    prefix = "-";
  } else if (spec.plus) {
    prefix = "+";
  } else if (spec.space) {
    prefix = " ";
  }
  if (spec.sharp || (spec.verb == 'v' && spec.sharp)) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix += "0";
    if (base == 2) prefix += "0b";
  } else if (spec.verb == 'O') {
    prefix += "0o";
  }
  // Zero padding goes between the sign and the digits, and only when no precision was given.
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0) {
    int total = static_cast<int>(prefix.size() + digits.size());
    if (total < spec.width) digits.insert(0, static_cast<size_t>(spec.width - total), '0');
  }
  Spec plain = spec;
  plain.zero = false;
  Pad(out, prefix + digits, plain);
}

struct Digits {
  std::string mantissa;  // significant digits, no leading or trailing zeros ("0" for zero)
  int exp10 = 0;         // value = m.antissa x 10^exp10
};

// Shortest digits that read back to the same value.
Digits ShortestDigits(double v, int bits) {
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  }
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] >= '0' && s[i] <= '9') d.mantissa += s[i];
  }
  std::string_view es = s.substr(e + 1);
  int sign = 1;
  if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
    sign = es[0] == '-' ? -1 : 1;
    es.remove_prefix(1);
  }
  int x = 0;
  std::from_chars(es.data(), es.data() + es.size(), x);
  d.exp10 = sign * x;
  while (d.mantissa.size() > 1 && d.mantissa.back() == '0') d.mantissa.pop_back();
  return d;
}

std::string ExponentText(int exp10, char e) {
  std::string s(1, e);
  s += exp10 < 0 ? '-' : '+';
  int a = exp10 < 0 ? -exp10 : exp10;
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

// Formats the magnitude of v (not its sign) for one verb.
std::string FloatBody(double v, int bits, char verb, int precision, bool sharp) {
  char fmtc = verb;
  if (fmtc == 'v') fmtc = 'g';
  if (fmtc == 'F') fmtc = 'f';
  if ((fmtc == 'g' || fmtc == 'G') && precision < 0) {
    Digits d = ShortestDigits(v, bits);
    if (v == 0) d = Digits{"0", 0};
    int exp = d.exp10;
    int nd = static_cast<int>(d.mantissa.size());
    std::string s;
    if (exp < -4 || exp >= (precision < 0 ? 6 : precision)) {
      s += d.mantissa[0];
      if (nd > 1 || sharp) {
        s += '.';
        s += d.mantissa.substr(1);
      }
      s += ExponentText(exp, fmtc == 'G' ? 'E' : 'e');
    } else if (exp < 0) {
      s = "0.";
      s.append(static_cast<size_t>(-exp - 1), '0');
      s += d.mantissa;
    } else if (nd <= exp + 1) {
      s = d.mantissa;
      s.append(static_cast<size_t>(exp + 1 - nd), '0');
      if (sharp) s += '.';
    } else {
      s = d.mantissa.substr(0, static_cast<size_t>(exp + 1));
      s += '.';
      s += d.mantissa.substr(static_cast<size_t>(exp + 1));
    }
    return s;
  }
  if ((fmtc == 'e' || fmtc == 'E') && precision < 0) precision = 6;
  if (fmtc == 'f' && precision < 0) precision = 6;
  // Literal formats keep the compiler's format checking; '#' keeps the point in %e/%f.
  auto print = [&](auto&& fn) {
    int n = fn(nullptr, 0);
    std::string s(static_cast<size_t>(n), '\0');
    fn(s.data(), s.size() + 1);
    return s;
  };
  switch (fmtc) {
    case 'e':
      return print([&](char* b, size_t z) { return sharp ? std::snprintf(b, z, "%#.*e", precision, v) : std::snprintf(b, z, "%.*e", precision, v); });
    case 'E':
      return print([&](char* b, size_t z) { return sharp ? std::snprintf(b, z, "%#.*E", precision, v) : std::snprintf(b, z, "%.*E", precision, v); });
    case 'f':
      return print([&](char* b, size_t z) { return sharp ? std::snprintf(b, z, "%#.*f", precision, v) : std::snprintf(b, z, "%.*f", precision, v); });
    case 'G':
      return print([&](char* b, size_t z) { return sharp ? std::snprintf(b, z, "%#.*G", precision, v) : std::snprintf(b, z, "%.*G", precision, v); });
    default:
      return print([&](char* b, size_t z) { return sharp ? std::snprintf(b, z, "%#.*g", precision, v) : std::snprintf(b, z, "%.*g", precision, v); });
  }
}

}  // namespace

void Pad(std::string& out, std::string_view text, const Spec& spec) {
  if (spec.width < 0) {
    out += text;
    return;
  }
  // Width counts characters, not bytes.
  int chars = 0;
  for (size_t i = 0; i < text.size();) {
    i += static_cast<size_t>(DecodeRune(text.substr(i)).second);
    ++chars;
  }
  if (chars >= spec.width) {
    out += text;
    return;
  }
  size_t pad = static_cast<size_t>(spec.width - chars);
  if (spec.minus) {
    out += text;
    out.append(pad, ' ');
  } else {
    out.append(pad, spec.zero ? '0' : ' ');
    out += text;
  }
}

void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type, std::string_view value) {
  out += "%!";
  out += Verbless(spec);
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void AppendInt(std::string& out, int64_t v, const Spec& spec, std::string_view type) {
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  AppendInteger(out, mag, v < 0, spec, type, true);
}

void AppendUint(std::string& out, uint64_t v, const Spec& spec, std::string_view type) {
  AppendInteger(out, v, false, spec, type, false);
}

void AppendFloat(std::string& out, double v, int bits, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      break;
    default:
      return AppendBadVerb(out, spec, bits == 32 ? "float32" : "float64", FormatFloat(v, 'g', -1, bits));
  }
  std::string s;
  if (std::isnan(v)) {
    s = spec.plus ? "+NaN" : spec.space ? " NaN" : "NaN";
    Spec p = spec;
    p.zero = false;
    return Pad(out, s, p);
  }
  bool neg = std::signbit(v);
  if (std::isinf(v)) {
    s = neg ? "-Inf" : (spec.space && !spec.plus) ? " Inf" : "+Inf";
    Spec p = spec;
    p.zero = false;
    return Pad(out, s, p);
  }
  std::string body = FloatBody(std::fabs(v), bits, spec.verb, spec.precision, spec.sharp);
  std::string sign = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  if (spec.zero && !spec.minus && spec.width > 0) {
    int total = static_cast<int>(sign.size() + body.size());
    if (total < spec.width) body.insert(0, static_cast<size_t>(spec.width - total), '0');
  }
  Spec p = spec;
  p.zero = false;
  Pad(out, sign + body, p);
}

void AppendBool(std::string& out, bool v, const Spec& spec) {
  if (spec.verb != 't' && spec.verb != 'v') return AppendBadVerb(out, spec, "bool", v ? "true" : "false");
  Pad(out, v ? "true" : "false", spec);
}

void AppendString(std::string& out, std::string_view v, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
      if (spec.sharp) {
        std::string q;
        AppendQuoted(q, v);
        return Pad(out, q, spec);
      }
      [[fallthrough]];
    case 's': {
      if (spec.precision >= 0) {
        size_t i = 0;
        for (int n = 0; n < spec.precision && i < v.size(); ++n) i += static_cast<size_t>(DecodeRune(v.substr(i)).second);
        v = v.substr(0, i);
      }
      return Pad(out, v, spec);
    }
    case 'q': {
      std::string q;
      bool backquote = spec.sharp && v.find('`') == std::string_view::npos;
      if (backquote) {
        for (size_t i = 0; i < v.size();) {
          auto [r, n] = DecodeRune(v.substr(i));
          if (r < 0 || (r != '\t' && !IsPrint(r)) || r == 0xFEFF) {
            backquote = false;
            break;
          }
          i += static_cast<size_t>(n);
        }
      }
      if (backquote) {
        q = "`" + std::string(v) + "`";
      } else {
        AppendQuoted(q, v, spec.plus);
      }
      return Pad(out, q, spec);
    }
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? kLowerHex : kUpperHex;
      std::string h;
      size_t len = v.size();
      if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < len) len = static_cast<size_t>(spec.precision);
      for (size_t i = 0; i < len; ++i) {
        if (spec.space && i > 0) h += ' ';
        if (spec.sharp && (spec.space || i == 0)) h += spec.verb == 'x' ? "0x" : "0X";
        AppendHexByte(h, static_cast<unsigned char>(v[i]), digits);
      }
      return Pad(out, h, spec);
    }
    default:
      return AppendBadVerb(out, spec, "string", v);
  }
}

void AppendNil(std::string& out, const Spec& spec) {
  if (spec.verb == 'v' || spec.verb == 's') return Pad(out, "<nil>", spec);
  out += "%!";
  out += Verbless(spec);
  out += "(<nil>)";
}

void AppendPointer(std::string& out, const void* p, const Spec& spec, std::string_view type) {
  if (spec.verb != 'p' && spec.verb != 'v') {
    std::string v = "0x";
    AppendDigits(v, reinterpret_cast<uintptr_t>(p), 16, false);
    return AppendBadVerb(out, spec, type, v);
  }
  std::string v = "0x";
  AppendDigits(v, reinterpret_cast<uintptr_t>(p), 16, false);
  Pad(out, v, spec);
}

void AppendDuration(std::string& out, int64_t nanos, const Spec& spec) {
  if (spec.verb == 'd') return AppendInt(out, nanos, spec, "time.Duration");
  if (spec.verb != 'v' && spec.verb != 's') {
    return AppendBadVerb(out, spec, "time.Duration", DurationString(std::chrono::nanoseconds(nanos)));
  }
  Pad(out, DurationString(std::chrono::nanoseconds(nanos)), spec);
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(mangled);
}

void Format(std::string& out, std::string_view fmt, std::span<const Arg> args) {
  size_t argn = 0;
  bool reordered = false;
  const size_t end = fmt.size();
  size_t i = 0;
  while (i < end) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    // Flags.
    for (; i < end; ++i) {
      char c = fmt[i];
      if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    auto read_index = [&]() {
      // An explicit argument index, "[n]", 1-based.
      if (i < end && fmt[i] == '[') {
        size_t close = fmt.find(']', i);
        if (close != std::string_view::npos) {
          int n = 0;
          auto [p, ec] = std::from_chars(fmt.data() + i + 1, fmt.data() + close, n);
          if (ec == std::errc() && p == fmt.data() + close && n >= 1) {
            argn = static_cast<size_t>(n - 1);
            reordered = true;
          }
          i = close + 1;
        }
      }
    };
    auto read_number = [&](int& dst) {
      if (i < end && fmt[i] == '*') {
        ++i;
        if (argn < args.size()) {
          std::string tmp;
          Spec d;
          d.verb = 'd';
          args[argn].Append(tmp, d);
          int n = 0;
          auto [p, ec] = std::from_chars(tmp.data(), tmp.data() + tmp.size(), n);
          if (ec == std::errc() && p == tmp.data() + tmp.size()) {
            dst = n;
            if (dst < 0 && &dst == &spec.width) {
              spec.minus = true;
              spec.zero = false;
              dst = -dst;
            }
          } else {
            out += "%!(BADWIDTH)";
          }
          ++argn;
        } else {
          out += "%!(BADWIDTH)";
        }
        return;
      }
      size_t start = i;
      int n = 0;
      while (i < end && fmt[i] >= '0' && fmt[i] <= '9') {
        n = n * 10 + (fmt[i] - '0');
        if (n > 1000000) n = 1000000;
        ++i;
      }
      if (i > start) dst = n;
    };
    read_index();
    read_number(spec.width);
    if (i < end && fmt[i] == '.') {
      ++i;
      spec.precision = 0;
      read_index();
      read_number(spec.precision);
    }
    read_index();
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character.
    auto [rune, rlen] = DecodeRune(fmt.substr(i));
    std::string_view verb_text = fmt.substr(i, static_cast<size_t>(rlen));
    i += static_cast<size_t>(rlen);
    if (rune == '%') {
      out += '%';
      continue;
    }
    if (argn >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[argn++];
    if (rune < 0 || rune > 0x7F) {
      out += "%!";
      out += verb_text;
      out += '(';
      out += arg.Type();
      out += '=';
      Spec v;
      arg.Append(out, v);
      out += ')';
      continue;
    }
    spec.verb = static_cast<char>(rune);
    if (spec.verb == 'T') {
      Spec s = spec;
      s.verb = 's';
      AppendString(out, arg.Type(), s);
      continue;
    }
    if (spec.verb == 'w') spec.verb = 'v';
    arg.Append(out, spec);
  }
  if (!reordered && argn < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argn; k < args.size(); ++k) {
      if (k > argn) out += ", ";
      out += args[k].Type();
      out += '=';
      Spec v;
      args[k].Append(out, v);
    }
    out += ')';
  }
}

void Print(std::string& out, std::span<const Arg> args, bool ln) {
  Spec v;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && (ln || (!args[k].IsString() && !args[k - 1].IsString()))) out += ' ';
    args[k].Append(out, v);
  }
  if (ln) out += '\n';
}

}  // namespace internal

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r < 0) {
      out += "\\x";
      internal::AppendHexByte(out, static_cast<unsigned char>(s[i]), internal::kLowerHex);
      i += 1;
      continue;
    }
    i += static_cast<size_t>(n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (ascii_only ? (r < 0x7F && internal::IsPrint(r)) : internal::IsPrint(r)) {
      internal::AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char buf[16];
    if (r < 0x20 || r == 0x7F) {
      std::snprintf(buf, sizeof(buf), "\\x%02x", r);
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof(buf), "\\u%04x", r);
    } else {
      std::snprintf(buf, sizeof(buf), "\\U%08x", r);
    }
    out += buf;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatFloat(double v, char fmt, int precision, int bits) {
  Spec spec;
  spec.verb = fmt;
  spec.precision = precision;
  std::string out;
  internal::AppendFloat(out, v, bits, spec);
  return out;
}

std::string DurationString(std::chrono::nanoseconds d) {
  // Largest unit is hours; below a second the unit shrinks so the value keeps its digits.
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, int prec, std::string& s) {
    // Appends ".ddd" with trailing zeros dropped; returns v / 10^prec.
    std::string digits;
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) s += "." + digits;
    return v;
  };
  std::string s;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    std::string f;
    uint64_t whole = frac(u, prec, f);
    s = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    uint64_t secs = frac(u, 9, f);
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    secs %= 60;
    if (h > 0) s += std::to_string(h) + "h";
    if (h > 0 || m > 0) s += std::to_string(m) + "m";
    s += std::to_string(secs) + f + "s";
  }
  return neg ? "-" + s : s;
}

}  // namespace qs::format
