// Test support: runs the local parameter-store stand-in (tools/ssm_standin) with a scenario and
// a certificate made for the test, and keeps the process environment of a test apart from the
// machine's AWS settings.
#pragma once

#include <sys/types.h>

#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qs::config::paramstore::testing {

class StandIn {
 public:
  // Starts the stand-in; the scenario format is described in the script.
  static std::expected<std::unique_ptr<StandIn>, std::string> Start(const nlohmann::json& scenario);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string SsmUrl() const { return "https://127.0.0.1:" + std::to_string(ssm_port_); }
  std::string MetadataUrl() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  const std::string& CaFile() const { return ca_file_; }
  const std::string& Dir() const { return dir_; }
  // Every request served so far, in order.
  std::vector<nlohmann::json> Requests() const;
  // Only the parameter-store requests.
  std::vector<nlohmann::json> SsmRequests() const;

 private:
  StandIn() = default;

  pid_t pid_ = -1;
  int ssm_port_ = 0;
  int http_port_ = 0;
  std::string dir_;
  std::string ca_file_;
  std::string log_file_;
};

// Sets and unsets environment variables for its lifetime and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// An environment with no AWS setting of the machine: every AWS_* variable removed, the shared
// files pointed at paths under dir that do not exist, and instance metadata disabled, so no test
// ever reaches a real metadata address.
void IsolateAws(ScopedEnv& env, const std::string& dir);

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace qs::config::paramstore::testing
