#include "config/paramstore/testing/standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;  // NOLINT: the process environment

namespace qs::config::paramstore::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qs-config-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::expected<std::unique_ptr<StandIn>, std::string> StandIn::Start(const nlohmann::json& scenario) {
  std::unique_ptr<StandIn> s(new StandIn());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qs-standin-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return std::unexpected("mkdtemp failed");
  s->dir_ = tmpl;
  s->ca_file_ = s->dir_ + "/cert.pem";
  s->log_file_ = s->dir_ + "/requests.jsonl";
  const std::string key = s->dir_ + "/key.pem";
  const std::string scenario_file = s->dir_ + "/scenario.json";
  std::ofstream(scenario_file) << scenario.dump();
  std::ofstream(s->log_file_).flush();

  // A certificate for 127.0.0.1 alone, made now so that nothing but this test trusts it.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
                    " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                    key + "' -out '" + s->ca_file_ + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::unexpected("openssl could not make a certificate");

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"python3",     QS_PARAMSTORE_STANDIN, "--scenario", scenario_file, "--log",
                                   s->log_file_, "--cert",               s->ca_file_, "--key",        key};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&s->pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    s->pid_ = -1;
    return std::unexpected("cannot start python3");
  }
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (std::sscanf(line.c_str(), "READY %d %d", &s->ssm_port_, &s->http_port_) != 2) {
    return std::unexpected("stand-in did not start: " + line);
  }
  return s;
}

StandIn::~StandIn() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<nlohmann::json> StandIn::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_file_);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> StandIn::SsmRequests() const {
  std::vector<nlohmann::json> out;
  for (auto& r : Requests()) {
    if (r["server"] == "ssm") out.push_back(std::move(r));
  }
  return out;
}

void ScopedEnv::Remember(const std::string& name) {
  if (saved_.contains(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void IsolateAws(ScopedEnv& env, const std::string& dir) {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("AWS_")) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) env.Unset(n);
  env.Set("AWS_SHARED_CREDENTIALS_FILE", dir + "/no-credentials");
  env.Set("AWS_CONFIG_FILE", dir + "/no-config");
  env.Set("AWS_EC2_METADATA_DISABLED", "true");
}

}  // namespace qs::config::paramstore::testing
