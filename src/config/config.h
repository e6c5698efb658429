// The configuration of the process: typed options filled from five sources with a fixed
// precedence — command line, environment ("QS_" + name), JSON configuration files, the parameter
// store, and the API — each option remembering which source gave its value. Used on the start-up
// task only; option values are read afterwards without locking and never change again.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/flagset.h"
#include "config/paramstore/store.h"
#include "config/value.h"

namespace qs::config {

// Source names, as recorded per option and reported to the API.
inline constexpr std::string_view kSourceCmdline = "cmdline";  // the process's own arguments
inline constexpr std::string_view kSourceArgs = "args";        // an argument list given to Parse
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";  // the parameter store
inline constexpr std::string_view kSourceAPI = "api";

struct CurrentOption {
  std::string value;  // "<sensitive>" for a sensitive option
  std::string source;  // empty when no source set it
  bool sensitive = false;
  friend bool operator==(const CurrentOption&, const CurrentOption&) = default;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// The settings the content of a configuration file gives: every key of its one JSON object, in
// name order, with its value's text. Invalid JSON, or a document other than an object (null
// gives nothing), is an error.
std::expected<std::vector<std::pair<std::string, std::string>>, Error> DecodeConfigFile(std::string_view content);

// A configuration file is a regular file below this size; anything else is an error, so that
// /dev/zero, a FIFO or a directory named by mistake cannot hang or balloon start-up.
inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;

// The content of the configuration file at path, read without ever blocking on it: errors say
// the file's name and why ("open <path>: <reason>", "config file <path>: not a regular file
// (a directory)", "config file <path>: larger than 1048576 bytes", "config file <path>: read: ...").
std::expected<std::string, Error> ReadConfigFileContent(const std::string& path);

class Config {
 public:
  // Identity, set before Init.
  std::string name;
  std::string version;
  std::string synopsis;
  std::string build_version;
  std::string env_prefix;
  std::string config_file;  // comma-separated paths; the default of "config-file"

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Creates the option set and registers the framework's own options on the first call; every
  // call forgets the recorded sources.
  void Init();

  // Registers an option bound to *var; the default is *var's text now. Supported: text, bool,
  // 64-bit integers, unsigned 64-bit integers, double, durations, and any Value (bound as is).
  template <class T>
  void Add(T* var, std::string_view option, std::string_view help);
  // Sets *var to def and registers it.
  template <class T, class D>
  void Add(T* var, std::string_view option, const D& def, std::string_view help) {
    *var = def;
    Add(var, option, help);
  }

  // Registers a value the configuration keeps (for option kinds defined elsewhere).
  void AddValue(std::unique_ptr<Value> value, std::string_view option, std::string_view help) {
    Register(std::move(value), option, help);
  }

  void MarkHidden(std::string_view option) { hidden_.insert(std::string(option)); }
  void MarkSensitive(std::string_view option) { sensitive_.insert(std::string(option)); }

  // Fills every option from all sources. An empty args means the process arguments after the
  // program name (source "cmdline"); otherwise args is parsed (source "args"). Ends the process
  // itself for "version", "build-version", "help" and "help-json".
  std::expected<void, Error> Parse(std::span<const std::string> args = {});
  // Applies name → text pairs to options no source has set yet, recording source. Returns the
  // last error met; every other pair is still applied.
  std::expected<void, Error> SetMultipleWithSource(std::string_view source,
                                                   const std::map<std::string, std::string>& values);
  CurrentOptions CurrentConfig() const;
  // The source of an option's value, empty when none set it.
  std::string Source(std::string_view option) const;

  // Usage text (hidden options only when show_hidden) and JSON usage, to the output.
  void Usage(bool show_hidden) const;
  void UsageJSON(bool scopes, bool indent) const;

  // Environment entries "PREFIX_SOME_NAME=value" as option settings {"some-name": "value"}.
  std::map<std::string, std::string> Normalize(std::span<const std::string> environ) const;

  const std::string& ConfigFile() const { return config_file; }
  const std::string& ParameterStorePrefix() const { return parameter_store_prefix_; }
  bool ConfigFileStrict() const { return config_file_strict_; }
  FlagSet& flags() { return *flags_; }

  // Process seams: the arguments Parse reads when given none (by default /proc/self/cmdline),
  // the standard outputs, how the process ends, and how the parameter store is reached.
  void SetCommandLine(int argc, const char* const* argv);
  void SetOutput(std::FILE* out, std::FILE* err);
  void SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
  using StoreFactory = std::function<std::expected<std::unique_ptr<paramstore::Store>, Error>()>;
  void SetStoreFactory(StoreFactory factory) { store_factory_ = std::move(factory); }

 private:
  void Register(std::unique_ptr<Value> value, std::string_view option, std::string_view help);
  void Register(Value* value, std::string_view option, std::string_view help);
  // Options that share storage with option (itself included).
  std::vector<std::string> Group(std::string_view option) const;
  bool IsSet(std::string_view option) const;
  void Record(std::string_view option, std::string_view source);
  std::expected<void, Error> Apply(std::string_view source, const std::map<std::string, std::string>& values);
  std::expected<void, Error> ReadFile(const std::string& path);
  std::expected<std::map<std::string, std::string>, Error> ReadParameterStore();
  void Exit(int code) const;
  void Write(const std::string& text) const;

  std::unique_ptr<FlagSet> flags_;
  std::string parameter_store_prefix_;
  bool config_file_strict_ = true;
  bool version_flag_ = false;
  bool build_version_flag_ = false;
  bool help_ = false;
  bool help_json_ = false;
  std::set<std::string, std::less<>> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::vector<std::string> process_args_;
  bool have_process_args_ = false;
  std::FILE* out_ = stdout;
  std::FILE* err_ = stderr;
  std::function<void(int)> exit_;
  StoreFactory store_factory_;
};

template <class T>
void Config::Add(T* var, std::string_view option, std::string_view help) {
  if constexpr (std::is_base_of_v<Value, T>) {
    Register(static_cast<Value*>(var), option, help);
  } else if constexpr (std::is_same_v<T, std::string>) {
    Register(std::make_unique<StringValue>(var), option, help);
  } else if constexpr (std::is_same_v<T, bool>) {
    Register(std::make_unique<BoolValue>(var), option, help);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    Register(std::make_unique<IntValue>(var), option, help);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    Register(std::make_unique<UintValue>(var), option, help);
  } else if constexpr (std::is_same_v<T, double>) {
    Register(std::make_unique<DoubleValue>(var), option, help);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    Register(std::make_unique<DurationValue>(var), option, help);
  } else {
    static_assert(sizeof(T) == 0, "variable type not supported for option");
  }
}

}  // namespace qs::config
