// Printf-style formatting with the verbs our messages are written in: %s %d %x %X %o %b %c %t
// %e %f %g %q %v %+v %#v %T %p %%, with the flags "+-# 0", widths and precisions. Every log
// line and error text goes through here so messages come out exactly as written.
//
// Values are type-erased into `Arg`; a type takes part by being one of the built-in kinds, by
// having a `String()` or `Error()` member (printed as text), a `GoString()` member (for %#v), a
// static `kTypeName` (for %T), or by specialising `qs::format::Formatter<T>`.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qs::format {

// One parsed directive: flags, width and precision (-1 when absent) and the verb letter.
struct Spec {
  char verb = 'v';
  int width = -1;
  int precision = -1;
  bool plus = false;   // '+'
  bool minus = false;  // '-'
  bool sharp = false;  // '#'
  bool space = false;  // ' '
  bool zero = false;   // '0'
};

// Formatter<T>::Format(out, value, spec) appends the text of value; Formatter<T>::TypeName()
// names the type for %T. Specialise it for types that need their own text form.
template <class T, class = void>
struct Formatter;

class Arg;

namespace internal {

void AppendInt(std::string& out, int64_t v, const Spec& spec, std::string_view type);
void AppendUint(std::string& out, uint64_t v, const Spec& spec, std::string_view type);
void AppendFloat(std::string& out, double v, int bits, const Spec& spec);
void AppendBool(std::string& out, bool v, const Spec& spec);
void AppendString(std::string& out, std::string_view v, const Spec& spec);
void AppendNil(std::string& out, const Spec& spec);
void AppendPointer(std::string& out, const void* p, const Spec& spec, std::string_view type);
void AppendBadVerb(std::string& out, const Spec& spec, std::string_view type, std::string_view value);
void AppendDuration(std::string& out, int64_t nanos, const Spec& spec);
// Pads already formatted text to spec.width.
void Pad(std::string& out, std::string_view text, const Spec& spec);
void Format(std::string& out, std::string_view fmt, std::span<const Arg> args);
void Print(std::string& out, std::span<const Arg> args, bool ln);
std::string Demangle(const char* mangled);

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasError = requires(const T& t) {
  { t.Error() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasGoString = requires(const T& t) {
  { t.GoString() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasTypeName = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
template <class T>
concept Range = requires(const T& t) {
  std::begin(t);
  std::end(t);
} && !StringLike<T>;
template <class T>
concept MapLike = Range<T> && requires { typename T::key_type; typename T::mapped_type; };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace internal

// TypeName<T>() is the text %T prints.
template <class T>
std::string TypeName();

// Appends the text of one value under spec.
template <class T>
void AppendValue(std::string& out, const T& v, const Spec& spec);

// A type-erased reference to one argument; valid only during the formatting call.
class Arg {
 public:
  template <class T>
  Arg(const T& v)  // NOLINT: implicit by design
      : obj_(static_cast<const void*>(std::addressof(v))),
        append_([](std::string& out, const void* o, const Spec& s) { AppendValue(out, *static_cast<const T*>(o), s); }),
        type_([] { return TypeName<T>(); }),
        is_string_(internal::StringLike<T>) {}

  void Append(std::string& out, const Spec& spec) const { append_(out, obj_, spec); }
  std::string Type() const { return type_(); }
  bool IsString() const { return is_string_; }

 private:
  const void* obj_;
  void (*append_)(std::string&, const void*, const Spec&);
  std::string (*type_)();
  bool is_string_;
};

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires { Formatter<U>::TypeName(); }) {
    return std::string(Formatter<U>::TypeName());
  } else if constexpr (internal::HasTypeName<U>) {
    return std::string(U::kTypeName);
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "int32";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned>) {
    return "uint";
  } else if constexpr (std::is_same_v<U, int8_t>) {
    return "int8";
  } else if constexpr (std::is_same_v<U, int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<U, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>) {
    return "int64";
  } else if constexpr (std::is_same_v<U, uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<U, uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<U, uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<U, uint64_t> || std::is_same_v<U, unsigned long long>) {
    return "uint64";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (internal::StringLike<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (internal::IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (internal::IsOptional<U>::value) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (internal::MapLike<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (internal::Range<U>) {
    return "[]" + TypeName<std::remove_cvref_t<decltype(*std::begin(std::declval<const U&>()))>>();
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else {
    return internal::Demangle(typeid(U).name());
  }
}

namespace internal {

template <class T>
void AppendElements(std::string& out, const T& range, const Spec& spec) {
  if (spec.sharp && spec.verb == 'v') {
    out += TypeName<T>();
    out += '{';
    bool first = true;
    for (const auto& e : range) {
      if (!first) out += ", ";
      first = false;
      AppendValue(out, e, spec);
    }
    out += '}';
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& e : range) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, e, spec);
  }
  out += ']';
}

}  // namespace internal

template <class T>
void AppendValue(std::string& out, const T& v, const Spec& spec) {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires(std::string& o, const U& x, const Spec& s) { Formatter<U>::Format(o, x, s); }) {
    Formatter<U>::Format(out, v, spec);
  } else if constexpr (internal::HasGoString<U>) {
    if (spec.sharp && spec.verb == 'v') {
      internal::Pad(out, v.GoString(), spec);
    } else if constexpr (internal::HasError<U>) {
      internal::AppendString(out, v.Error(), spec);
    } else if constexpr (internal::HasString<U>) {
      internal::AppendString(out, v.String(), spec);
    } else {
      internal::AppendString(out, v.GoString(), spec);
    }
  } else if constexpr (internal::HasError<U>) {
    internal::AppendString(out, v.Error(), spec);
  } else if constexpr (internal::HasString<U>) {
    internal::AppendString(out, v.String(), spec);
  } else if constexpr (std::is_same_v<U, bool>) {
    internal::AppendBool(out, v, spec);
  } else if constexpr (std::is_same_v<U, char>) {
    if (spec.verb == 's' || spec.verb == 'v') {
      internal::AppendString(out, std::string_view(&v, 1), spec);
    } else {
      internal::AppendInt(out, static_cast<unsigned char>(v), spec, "int32");
    }
  } else if constexpr (std::is_enum_v<U>) {
    AppendValue(out, static_cast<std::underlying_type_t<U>>(v), spec);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    internal::AppendInt(out, static_cast<int64_t>(v), spec, TypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    internal::AppendUint(out, static_cast<uint64_t>(v), spec, TypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    internal::AppendFloat(out, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64, spec);
  } else if constexpr (internal::StringLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return internal::AppendNil(out, spec);
    }
    internal::AppendString(out, std::string_view(v), spec);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    internal::AppendNil(out, spec);
  } else if constexpr (internal::IsDuration<U>::value) {
    internal::AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count(), spec);
  } else if constexpr (std::is_same_v<U, std::error_code>) {
    internal::AppendString(out, v.message(), spec);
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    internal::AppendString(out, v.what(), spec);
  } else if constexpr (internal::IsOptional<U>::value) {
    if (!v.has_value()) return internal::AppendNil(out, spec);
    AppendValue(out, *v, spec);
  } else if constexpr (internal::IsPair<U>::value) {
    out += '{';
    AppendValue(out, v.first, spec);
    out += ' ';
    AppendValue(out, v.second, spec);
    out += '}';
  } else if constexpr (internal::MapLike<U>) {
    // Keys come out sorted, as std::map keeps them; unordered maps are sorted by their text.
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& [k, val] : v) {
      std::string ks, vs;
      AppendValue(ks, k, spec);
      AppendValue(vs, val, spec);
      items.emplace_back(std::move(ks), std::move(vs));
    }
    if constexpr (!requires { typename U::key_compare; }) {
      std::sort(items.begin(), items.end());
    }
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += val;
    }
    out += ']';
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> || std::is_same_v<U, std::span<const uint8_t>> ||
                       std::is_same_v<U, std::span<const std::byte>>) {
    if (spec.verb == 's' || spec.verb == 'x' || spec.verb == 'X' || spec.verb == 'q') {
      internal::AppendString(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), spec);
    } else {
      internal::AppendElements(out, v, spec);
    }
  } else if constexpr (internal::Range<U>) {
    internal::AppendElements(out, v, spec);
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return internal::AppendNil(out, spec);
    if (spec.verb == 'p' || !std::is_class_v<std::remove_pointer_t<U>>) {
      internal::AppendPointer(out, static_cast<const void*>(v), spec, TypeName<U>());
    } else {
      out += '&';
      AppendValue(out, *v, spec);
    }
  } else {
    static_assert(sizeof(U) == 0, "no text form for this type: add String() or specialise qs::format::Formatter");
  }
}

// Sprintf formats args under fmt. Problems with the directives are reported inline the way
// our messages always have: "%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=1)".
template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  std::string out;
  const std::array<Arg, sizeof...(Args)> list{Arg(args)...};
  internal::Format(out, fmt, std::span<const Arg>(list));
  return out;
}

// Appends to out instead of returning a new string, so a caller can reuse one buffer.
template <class... Args>
void Appendf(std::string& out, std::string_view fmt, const Args&... args) {
  const std::array<Arg, sizeof...(Args)> list{Arg(args)...};
  internal::Format(out, fmt, std::span<const Arg>(list));
}

// Sprint concatenates the default forms, with a space between two operands when neither is text.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  const std::array<Arg, sizeof...(Args)> list{Arg(args)...};
  internal::Print(out, std::span<const Arg>(list), false);
  return out;
}

// Sprintln joins the default forms with single spaces and ends the text with a line end.
template <class... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  const std::array<Arg, sizeof...(Args)> list{Arg(args)...};
  internal::Print(out, std::span<const Arg>(list), true);
  return out;
}

// Quote returns s in double quotes with backslash escapes; non-printable and invalid bytes
// come out as \x, \u or \U escapes.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only = false);

// FormatFloat renders like the shortest-round-trip %g/%e/%f forms: fmt is 'g', 'e', 'f';
// precision -1 asks for the fewest digits that read back to the same value.
std::string FormatFloat(double v, char fmt, int precision, int bits = 64);

// DurationString renders a duration the way we print them in messages: "1h2m3.5s", "150ms", "0s".
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace qs::format
