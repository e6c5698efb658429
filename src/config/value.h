// Option values: the text forms every option kind accepts and produces. An option is bound to a
// variable through a Value; Set parses text into the variable only when the whole text is valid,
// so a rejected value never leaves the variable half-changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qs::config {

using core::Error;

// The option-value interface. A type that implements it can be registered directly.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::expected<void, Error> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A bool option takes its value only after "=" on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // The placeholder the parser's option listing shows after the name ("int", "string", ...).
  virtual std::string_view KindName() const { return "value"; }
  // The text of the kind's zero value; the parser's listing omits defaults equal to it.
  virtual std::string ZeroText() const { return ""; }
  // Whether the parser's listing quotes the default.
  virtual bool QuotesDefault() const { return false; }
  // The storage the value writes to; two options with the same storage are one option under
  // two names.
  virtual const void* Storage() const { return this; }
};

// Text parsers with the error texts options report ("parse error", "value out of range").
// Integers take a base prefix (0x, 0o, 0b, a leading 0) and "_" between digits.
std::expected<int64_t, Error> ParseInt(std::string_view s);
std::expected<uint64_t, Error> ParseUint(std::string_view s);
std::expected<bool, Error> ParseBool(std::string_view s);
std::expected<double, Error> ParseDouble(std::string_view s);
// A sequence of decimal numbers each with a unit: ns, us, µs, ms, s, m, h ("1h30m", "-1.5s");
// errors carry the detailed "time: ..." texts.
std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view s);

// Text forms produced.
std::string FormatDouble(double v);  // shortest general form: 1, 0.5, 360, 1e+06
std::string FormatDuration(std::chrono::nanoseconds d);  // 5s, 1h0m0s, 500ms

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::expected<void, Error> Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string_view KindName() const override { return "string"; }
  bool QuotesDefault() const override { return true; }
  const void* Storage() const override { return p_; }

 private:
  std::string* p_;
};

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::expected<void, Error> Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string_view KindName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }
  const void* Storage() const override { return p_; }

 private:
  bool* p_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::expected<void, Error> Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string_view KindName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }
  const void* Storage() const override { return p_; }

 private:
  int64_t* p_;
};

class UintValue final : public Value {
 public:
  explicit UintValue(uint64_t* p) : p_(p) {}
  std::expected<void, Error> Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string_view KindName() const override { return "uint"; }
  std::string ZeroText() const override { return "0"; }
  const void* Storage() const override { return p_; }

 private:
  uint64_t* p_;
};

class DoubleValue final : public Value {
 public:
  explicit DoubleValue(double* p) : p_(p) {}
  std::expected<void, Error> Set(std::string_view text) override;
  std::string String() const override { return FormatDouble(*p_); }
  std::string_view KindName() const override { return "float"; }
  std::string ZeroText() const override { return "0"; }
  const void* Storage() const override { return p_; }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::expected<void, Error> Set(std::string_view text) override;
  std::string String() const override { return FormatDuration(*p_); }
  std::string_view KindName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }
  const void* Storage() const override { return p_; }

 private:
  std::chrono::nanoseconds* p_;
};

// A comma-separated list; empty fields are dropped and a text with no field left is refused.
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  std::expected<void, Error> Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Items() const { return items_; }
  bool Contains(std::string_view item) const;

 private:
  std::vector<std::string> items_;
};

// One of a fixed set of names, each with a small integer.
class StringChoose final : public Value {
 public:
  // A default that is not among the options is a programming error and throws.
  StringChoose(std::initializer_list<std::pair<const std::string, int>> options, std::string_view def);
  std::expected<void, Error> Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  int Int() const { return options_.at(choice_); }
  bool Is(std::string_view name) const { return choice_ == name; }

 private:
  std::map<std::string, int> options_;
  std::string choice_;
};

}  // namespace qs::config
