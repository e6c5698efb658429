/*
 * Implements Config: it registers the built-in options on a FlagSet, then Parse layers values from
 * the command line, the environment, comma-separated JSON config files and a parameter store,
 * recording under sources_ the source that set each option. A later source skips any option that
 * an earlier one already set (IsSet), so arguments win over the environment, the environment over
 * files, an earlier file over a later one, and files over the store. Names that share storage,
 * such as help and h, are treated as one option through Group. It also writes usage as text or
 * JSON.
 */
#include "config/config.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/paramstore/client.h"
#include "format/format.h"
#include "format/json.h"

// The process environment, copied in Parse before it is normalised.
extern char** environ;  // NOLINT: the process environment

namespace qs::config {

using format::Sprintf;

namespace {

// Errors of the operating system read as "no such file or directory": the first letter lowered.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first ASCII letter is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Always yields at least one field: "" gives {""} and "a,,b" gives {"a","","b"}, so callers skip
// empty fields.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
    // once; Usage pads by this width.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The text a decoded JSON value gives an option: texts as they are, true/false, whole numbers
// in decimal (a buffer size of 8388608 must reach its option as 8388608), other numbers in the
// shortest general form, null as <nil>, arrays as [a b], objects as map[k:v].
// Values nested deeper than any sensible option value are refused rather than walked.
constexpr int kMaxJsonDepth = 64;

bool AppendJsonText(std::string& out, const nlohmann::json& v, int depth = 0) {
  using nlohmann::json;
  // Past 64 levels the false climbs back through every caller, and DecodeConfigFile reports the
  // option.
  if (depth > kMaxJsonDepth) return false;
  switch (v.type()) {
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case json::value_t::number_float: {
      double d = v.get<double>();
      // A whole float below 1e21 is printed without a fraction: 8388608.0 gives 8388608, while 1.5
      // goes to FormatDouble.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
        out += Sprintf("%.0f", d);
      } else {
        out += FormatDouble(d);
      }
      break;
    }
    case json::value_t::null:
      out += "<nil>";
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        if (!AppendJsonText(out, e, depth + 1)) return false;
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        if (!AppendJsonText(out, e, depth + 1)) return false;
      }
      out += ']';
      break;
    }
    // Any other JSON type adds no text and is not an error.
    default:
      break;
  }
  return true;
}

// JSON string with "<", ">" and "&" escaped, so the output can sit inside HTML unchanged.
void AppendJsonString(std::string& out, std::string_view s) {
  format::AppendJSONString(out, s, {.short_backspace_formfeed = true});
}

std::vector<std::string> ReadProcCmdline() {
  std::string all;
  if (std::FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    std::fclose(f);
  }
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments are NUL-separated; the trailing NUL adds no empty argument, so "a\0b\0" gives {a,
  // b}. An unreadable file gives none.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

}  // namespace

void Config::Init() {
  // The flag set and built-in options are created only once; later calls only clear the sources.
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(name);
    flags_->SetOutput(err_);
    Register(std::make_unique<StringValue>(&config_file), "config-file", "Read configuration from this array of files");
    // config-file-strict starts true, so a named config file that cannot be opened is an error
    // unless a source turns it off.
    config_file_strict_ = true;
    Register(std::make_unique<BoolValue>(&config_file_strict_), "config-file-strict",
             "Return an error if any of config-file files don't exist or can't be read from");
    Register(std::make_unique<StringValue>(&parameter_store_prefix_), "parameter-store-prefix",
             "Parameter store prefixes comma separated");
    Register(std::make_unique<BoolValue>(&version_flag_), "version", "Show version and exit");
    Register(std::make_unique<BoolValue>(&build_version_flag_), "build-version", "Show build version and exit");
    Register(std::make_unique<BoolValue>(&help_), "help", "Show this usage message");
    // help and h share one bool, so Group treats them as one option.
    Register(std::make_unique<BoolValue>(&help_), "h", "Show this usage message");
    Register(std::make_unique<BoolValue>(&help_json_), "help-json", "Show this usage message as JSON");
    // Hidden names are left out of Usage, and out of UsageJSON unless scopes is asked for.
    MarkHidden("h");
    MarkHidden("build-version");
    sensitive_.clear();
  }
  // Each Init, and so each Parse, starts with no sources recorded.
  sources_.clear();
}

void Config::Register(std::unique_ptr<Value> value, std::string_view option, std::string_view help) {
  if (!flags_) Init();
  flags_->Var(std::move(value), option, help);
}

void Config::Register(Value* value, std::string_view option, std::string_view help) {
  if (!flags_) Init();
  flags_->Var(value, option, help);
}

void Config::SetCommandLine(int argc, const char* const* argv) {
  process_args_.clear();
  // argv[0] is skipped; once this is called Parse uses these arguments instead of
  // /proc/self/cmdline.
  for (int i = 1; i < argc; ++i) process_args_.emplace_back(argv[i]);
  have_process_args_ = true;
}

void Config::SetOutput(std::FILE* out, std::FILE* err) {
  out_ = out;
  err_ = err;
  if (flags_) flags_->SetOutput(err_);
}

void Config::Exit(int code) const {
  std::fflush(out_);
  std::fflush(err_);
  // When exit_ is set it is called instead of std::exit; if it returns, Parse goes on to return
  // success.
  if (exit_) {
    exit_(code);
  } else {
    std::exit(code);
  }
}

void Config::Write(const std::string& text) const { std::fwrite(text.data(), 1, text.size(), out_); }

// All flag names bound to the same storage: "h" yields both "h" and "help"; an unknown name yields
// only itself.
std::vector<std::string> Config::Group(std::string_view option) const {
  std::vector<std::string> names;
  const FlagSet::Flag* f = flags_ ? flags_->Lookup(option) : nullptr;
  if (f == nullptr) {
    names.emplace_back(option);
    return names;
  }
  const void* storage = f->value->Storage();
  for (const auto& [n, other] : flags_->Flags()) {
    if (other.value->Storage() == storage) names.push_back(n);
  }
  return names;
}

bool Config::IsSet(std::string_view option) const {
  for (const auto& n : Group(option)) {
    // An option counts as set when any of its aliases has a recorded source or was set by the flag
    // set.
    if (sources_.contains(n) || flags_->WasSet(n)) return true;
  }
  return false;
}

void Config::Record(std::string_view option, std::string_view source) {
  // The source goes under every alias, so Source("h") and Source("help") agree.
  for (const auto& n : Group(option)) sources_[n] = std::string(source);
}

std::string Config::Source(std::string_view option) const {
  auto it = sources_.find(option);
  return it == sources_.end() ? std::string() : it->second;
}

std::expected<void, Error> Config::Apply(std::string_view source, const std::map<std::string, std::string>& values) {
  if (!flags_) Init();
  // Skips are decided before any Set, so two aliases in the same batch are both applied instead of
  // the first blocking the second.
  std::set<std::string> skip;
  for (const auto& [option, text] : values) {
    if (IsSet(option)) skip.insert(option);
  }
  // Only the last failure is kept; the remaining options are still applied.
  std::expected<void, Error> last;
  for (const auto& [option, text] : values) {
    if (skip.contains(option)) continue;
    auto r = flags_->Set(option, text);
    if (!r) {
      const FlagSet::Flag* f = flags_->Lookup(option);
      if (f == nullptr) {
        last = std::unexpected(r.error());
      } else if (sensitive_.contains(option)) {
        last = std::unexpected(Error(Sprintf("invalid value for flag -%s: %v", option, r.error())));
      } else {
        last = std::unexpected(Error(Sprintf("invalid value %q for flag -%s: %v", text, option, r.error())));
      }
      continue;
    }
    Record(option, source);
  }
  return last;
}

std::expected<void, Error> Config::SetMultipleWithSource(std::string_view source,
                                                         const std::map<std::string, std::string>& values) {
  return Apply(source, values);
}

std::map<std::string, std::string> Config::Normalize(std::span<const std::string> env) const {
  std::map<std::string, std::string> out;
  // With a prefix of APP, APP_CONFIG_FILE=x becomes config-file=x: underscores turn to dashes and
  // ASCII capitals to lower case. Entries without '=' are skipped; a later duplicate replaces an
  // earlier one.
  const std::string prefix = env_prefix + "_";
  for (const auto& entry : env) {
    if (!entry.starts_with(prefix)) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string option = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : option) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    out[option] = entry.substr(eq + 1);
  }
  return out;
}

std::expected<void, Error> Config::ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int err = errno;
    // A file that cannot be opened is an error only when config-file was set by some source and
    // strict mode is on; otherwise it is skipped.
    if (IsSet("config-file") && config_file_strict_) {
      return std::unexpected(Error(Sprintf("open %s: %s", path, ErrnoText(err))));
    }
    return {};
  }
  std::string content;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  bool read_failed = std::ferror(f) != 0;
  std::fclose(f);
  // A read error after a successful open is treated like an absent file.
  if (read_failed) return {};

  auto settings = DecodeConfigFile(content);
  if (!settings) return std::unexpected(Error(Sprintf("config file %s: %v", path, settings.error())));
  for (const auto& [option, text] : *settings) {
    // An option set by arguments, the environment or an earlier file keeps its value.
    if (IsSet(option)) continue;
    auto r = flags_->Set(option, text);
    if (!r) {
      // A name the flag set does not know is skipped rather than failing the file.
      if (r.error().kind() == Error::Kind::kUnknownName) continue;
      if (sensitive_.contains(option)) {
        return std::unexpected(Error(Sprintf("config file %s: invalid value for flag -%s: %v", path, option, r.error())));
      }
      return std::unexpected(
          Error(Sprintf("config file %s: invalid value %q for flag -%s: %v", path, text, option, r.error())));
    }
    Record(option, kSourceCfgfile);
  }
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, Error> DecodeConfigFile(std::string_view content) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's text begins with its own tag in brackets; the rest says where and what.
    std::string what = e.what();
    // Drops the leading bracketed tag and its space, when present, keeping only the position and
    // reason.
    if (size_t close = what.find("] "); what.starts_with("[") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return std::unexpected(Error("invalid JSON: " + what));
  } catch (const nlohmann::json::exception& e) {
    // A number too large for a double, for one.
    std::string what = e.what();
    if (size_t close = what.find("] "); what.starts_with("[") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return std::unexpected(Error("invalid JSON: " + what));
  }
  std::vector<std::pair<std::string, std::string>> out;
  // A document of just null gives no settings.
  if (doc.is_null()) return out;
  // A top-level array, for one, gives "invalid JSON: array is not an object".
  if (!doc.is_object()) return std::unexpected(Error(Sprintf("invalid JSON: %s is not an object", doc.type_name())));
  for (const auto& [option, value] : doc.items()) {
    std::string text;
    if (!AppendJsonText(text, value)) {
      return std::unexpected(Error(Sprintf("invalid JSON: the value of %q nests too deeply", option)));
    }
    out.emplace_back(option, std::move(text));
  }
  return out;
}

std::expected<std::map<std::string, std::string>, Error> Config::ReadParameterStore() {
  // A factory set on the Config replaces the client built from the environment.
  StoreFactory factory = store_factory_;
  if (!factory) {
    factory = []() -> std::expected<std::unique_ptr<paramstore::Store>, Error> {
      auto client = paramstore::Client::FromEnvironment();
      if (!client) return std::unexpected(client.error());
      return std::unique_ptr<paramstore::Store>(std::move(*client));
    };
  }
  auto store = factory();
  if (!store) return std::unexpected(store.error());
  // A factory that succeeds but hands back a null store is also refused.
  if (!*store) return std::unexpected(Error("failed to create ssm client"));

  std::map<std::string, std::string> result;
  for (std::string prefix : Split(parameter_store_prefix_, ',')) {
    // An empty field (a stray comma) names no path; reading "/" would pull in the whole root.
    if (prefix.empty()) continue;
    // "/app" becomes "/app/", so names are cut after the slash.
    if (!prefix.ends_with('/')) prefix += '/';
    std::set<std::string> sent;
    std::string token;
    while (true) {
      auto page = (*store)->GetParametersByPath(prefix, token);
      if (!page) return std::unexpected(page.error());
      for (const auto& p : page->parameters) {
        // A name no longer than the prefix, such as the prefix path itself, gives no option.
        if (p.name.size() <= prefix.size()) continue;
        // "/app/log-level" under "/app/" gives "log-level"; a name outside the prefix is kept
        // whole.
        std::string option = p.name.starts_with(prefix) ? p.name.substr(prefix.size()) : p.name;
        // The first value seen wins, so an earlier prefix outranks a later one.
        if (result.contains(option)) continue;
        result.emplace(std::move(option), p.value.value_or(""));
      }
      // A token handed out before would page round in a circle.
      if (page->next_token.empty() || page->next_token == token || sent.contains(page->next_token)) break;
      // sent holds the tokens already requested, the empty first token among them.
      sent.insert(token);
      token = page->next_token;
    }
  }
  return result;
}

std::expected<void, Error> Config::Parse(std::span<const std::string> args) {
  Init();
  if (env_prefix.find('=') != std::string::npos) {
    return std::unexpected(Error("invalid character in environment prefix: '='"));
  }
  std::string_view source = kSourceArgs;
  std::vector<std::string> list(args.begin(), args.end());
  if (list.empty()) {
    // With no arguments given, those from SetCommandLine are used if set, else /proc/self/cmdline,
    // recorded under the command-line source instead of the arguments one.
    list = have_process_args_ ? process_args_ : ReadProcCmdline();
    source = kSourceCmdline;
  }

  std::map<std::string, std::string> before;
  // Snapshot of every value before parsing, compared below to find options changed through another
  // name.
  for (const auto& [n, f] : flags_->Flags()) before[n] = f.value->String();
  if (auto r = flags_->Parse(list); !r) return r;
  // What the user named counts as set even when it repeats the default, so a later source can
  // not override it; an option changed through another name of the same storage counts too.
  for (const auto& n : flags_->ParsedNames()) Record(n, source);
  for (const auto& [n, f] : flags_->Flags()) {
    if (f.value->String() != before[n]) Record(n, source);
  }

  // Version and build version exit before the environment, files or store are read.
  if (version_flag_) {
    Write(Sprintf("%s version %v\n", name, version));
    Exit(0);
    return {};
  }
  if (build_version_flag_) {
    Write(build_version + "\n");
    Exit(0);
    return {};
  }

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // A value its option rejects is ignored: the option keeps its value and records no source.
  (void)Apply(kSourceEnviron, Normalize(env));

  // Files are read in list order; empty fields from stray commas are skipped.
  for (const auto& path : Split(config_file, ',')) {
    if (path.empty()) continue;
    // The first failing file ends Parse; values from earlier files stay applied.
    if (auto r = ReadFile(path); !r) return r;
  }

  // The store is read only when a prefix is set; a failed read ends Parse, while values their
  // options reject are ignored.
  if (!parameter_store_prefix_.empty()) {
    auto values = ReadParameterStore();
    if (!values) return std::unexpected(values.error());
    (void)Apply(kSourceAwsps, *values);
  }

  // Help is handled after every source, so the current values it prints include them all.
  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
    return {};
  }
  if (help_) {
    Usage(false);
    Exit(0);
    return {};
  }
  return {};
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  for (const auto& [n, f] : flags_->Flags()) {
    bool sensitive = sensitive_.contains(n);
    // A sensitive option's value is masked; its source is still reported.
    out[n] = CurrentOption{sensitive ? "<sensitive>" : f.value->String(), Source(n), sensitive};
  }
  return out;
}

void Config::Usage(bool show_hidden) const {
  std::string out = Sprintf("%s is %s\n\n", name, synopsis);
  if (flags_) {
    for (const auto& [n, f] : flags_->Flags()) {
      if (!show_hidden && hidden_.contains(n)) continue;
      // The head is padded to 30 runes: a head of 18 runes gets 12 spaces; one wider than 30 puts
      // the help text on the next line under column 30.
      std::string head = Sprintf("  -%s=%q", n, f.def_value);
      size_t width = RuneCount(head);
      if (width <= 30) {
        head.append(30 - width, ' ');
      } else {
        head += "\n" + std::string(30, ' ');
      }
      out += head + " " + f.usage + "\n";
    }
  }
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  if (flags_) {
    for (const auto& [n, f] : flags_->Flags()) {
      if (!show_hidden && hidden_.contains(n)) continue;
      std::string value = sensitive_.contains(n) ? "<sensitive>" : f.value->String();
      // The name is left-justified in 27 columns after "  -", and the value is quoted.
      out += Sprintf("  -%-27s %q\n", n, value);
    }
  }
  Write(out);
}

void Config::UsageJSON(bool scopes, bool indent) const {
  // Without indent every separator is empty and the JSON comes out on one line.
  const std::string nl1 = indent ? "\n  " : "";
  const std::string nl2 = indent ? "\n    " : "";
  const std::string nl3 = indent ? "\n      " : "";
  const std::string colon = indent ? ": " : ":";
  std::string out = "{" + nl1;
  // Each field ends with a comma and the next lead; the last member of an object, default or
  // scope, is written by hand without one.
  auto field = [&](std::string_view key, std::string_view value, const std::string& lead) {
    AppendJsonString(out, key);
    out += colon;
    AppendJsonString(out, value);
    out += "," + lead;
  };
  field("name", name, nl1);
  field("version", version, nl1);
  if (!synopsis.empty()) field("synopsis", synopsis, nl1);
  field("buildVersion", build_version, nl1);
  AppendJsonString(out, "options");
  out += colon + "[";
  bool first = true;
  if (flags_) {
    for (const auto& [n, f] : flags_->Flags()) {
      bool hidden = hidden_.contains(n);
      // Hidden options are listed only when scopes is asked for, and then marked "hidden".
      if (hidden && !scopes) continue;
      out += first ? "" : ",";
      first = false;
      out += nl2 + "{" + nl3;
      field("name", n, nl3);
      field("description", f.usage, nl3);
      AppendJsonString(out, "default");
      out += colon;
      AppendJsonString(out, f.def_value);
      if (scopes) {
        out += "," + nl3;
        AppendJsonString(out, "scope");
        out += colon;
        AppendJsonString(out, hidden ? "hidden" : "public");
      }
      out += nl2 + "}";
    }
  }
  // The newline before the closing bracket is added only when at least one option was written.
  if (!first) out += nl1;
  out += "]" + std::string(indent ? "\n" : "") + "}\n";
  Write(out);
}

}  // namespace qs::config
