// The command-line option parser. Each option is written -name or --name; a value follows after
// "=" in the same argument or as the next argument, except for bool options, which take a value
// only after "=" (a bare -name means true). Parsing stops at the first argument that does not
// begin with "-", or after "--". A parse error is printed to the error output together with the
// option listing and returned; the parser never ends the process.
#pragma once

#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace qs::config {

class FlagSet {
 public:
  struct Flag {
    std::string name;
    std::string usage;
    Value* value = nullptr;
    std::string def_value;  // the text of the value at registration
  };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers value (not owned) under name. A name registered twice is a programming error and
  // throws.
  void Var(Value* value, std::string_view name, std::string_view usage);
  // Registers and keeps value.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  const Flag* Lookup(std::string_view name) const;
  // Sets a registered option from text; an unknown name gives "no such flag -NAME", a rejected
  // value the value's own error.
  std::expected<void, Error> Set(std::string_view name, std::string_view text);
  // Parses an argument list (without the program name).
  std::expected<void, Error> Parse(std::span<const std::string> args);

  // Whether name was set by Parse or Set.
  bool WasSet(std::string_view name) const { return actual_.contains(name); }
  // Names set by the last Parse, in the order they were met.
  const std::vector<std::string>& ParsedNames() const { return parsed_; }
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Every option, in name order.
  const std::map<std::string, Flag, std::less<>>& Flags() const { return formal_; }
  const std::string& Name() const { return name_; }

  // The error output (standard error by default).
  void SetOutput(std::FILE* out) { out_ = out; }
  // Writes the listing the parser prints with its errors: each option, its kind and help text,
  // and its default when that differs from the kind's zero value.
  void PrintDefaults() const;

 private:
  Error Fail(std::string msg);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> parsed_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::FILE* out_ = stderr;
};

}  // namespace qs::config
