#include "config/flagset.h"

#include <stdexcept>

#include "format/format.h"

namespace qs::config {

using format::Sprintf;

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  if (formal_.contains(name)) {
    throw std::logic_error(Sprintf("%s flag redefined: %s", name_, name));
  }
  formal_.emplace(std::string(name), Flag{std::string(name), std::string(usage), value, value->String()});
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Var(value.get(), name, usage);
  owned_.push_back(std::move(value));
}

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

std::expected<void, Error> FlagSet::Set(std::string_view name, std::string_view text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return std::unexpected(Error(Error::Kind::kUnknownName, Sprintf("no such flag -%s", name)));
  if (auto r = it->second.value->Set(text); !r) return r;
  actual_.insert(std::string(name));
  return {};
}

Error FlagSet::Fail(std::string msg) {
  std::string out = msg + "\n";
  std::fwrite(out.data(), 1, out.size(), out_);
  out = Sprintf("Usage of %s:\n", name_);
  std::fwrite(out.data(), 1, out.size(), out_);
  PrintDefaults();
  return Error(std::move(msg));
}

std::expected<void, Error> FlagSet::Parse(std::span<const std::string> args) {
  parsed_.clear();
  size_t i = 0;
  auto finish = [&] { args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      finish();
      return std::unexpected(Fail(Sprintf("bad flag syntax: %s", s)));
    }
    ++i;
    bool has_value = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name = name.substr(0, eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      finish();
      return std::unexpected(Fail(Sprintf("flag provided but not defined: -%s", name)));
    }
    Value* v = it->second.value;
    if (v->IsBoolFlag()) {
      if (has_value) {
        if (auto r = v->Set(value); !r) {
          finish();
          return std::unexpected(Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, r.error())));
        }
      } else if (auto r = v->Set("true"); !r) {
        finish();
        return std::unexpected(Fail(Sprintf("invalid boolean flag %s: %v", name, r.error())));
      }
    } else {
      if (!has_value && i < args.size()) {
        has_value = true;
        value = args[i++];
      }
      if (!has_value) {
        finish();
        return std::unexpected(Fail(Sprintf("flag needs an argument: -%s", name)));
      }
      if (auto r = v->Set(value); !r) {
        finish();
        return std::unexpected(Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, r.error())));
      }
    }
    actual_.insert(std::string(name));
    parsed_.emplace_back(name);
  }
  finish();
  return {};
}

void FlagSet::PrintDefaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help text names the value; otherwise the kind does.
    std::string usage = flag.usage;
    std::string placeholder(flag.value->KindName());
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        placeholder = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + placeholder + usage.substr(b + 1);
      }
    }
    if (!placeholder.empty()) line += " " + placeholder;
    // One-letter bool options keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (flag.def_value != flag.value->ZeroText()) {
      line += flag.value->QuotesDefault() ? Sprintf(" (default %q)", flag.def_value)
                                          : Sprintf(" (default %v)", flag.def_value);
    }
    out += line + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), out_);
}

}  // namespace qs::config
