#include "api_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qs::tools {

namespace {

pid_t Spawn(const std::vector<std::string>& argv, bool quiet = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, so the stand-in never reads half a file.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, bool quiet) {
  pid_t pid = Spawn(argv, quiet);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ApiStandin::ApiStandin(Options opts) : plain_(opts.plain) {
  char tmpl[] = "/tmp/api_standin.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("api standin: mkdtemp failed");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  log_file_ = dir_ + "/requests.jsonl";
  rules_file_ = dir_ + "/rules.json";
  WriteFile(rules_file_, "[]");
  WriteFile(log_file_, "");

  const std::string key = dir_ + "/server.key", cert = dir_ + "/server.pem";
  if (!plain_) {
    const std::string ca_key = dir_ + "/ca.key", csr = dir_ + "/server.csr", ext = dir_ + "/ext.cnf";
    WriteFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const std::string openssl = "/usr/bin/openssl";
    bool ok = RunProgram({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", ca_key, "-out", ca_file_, "-days", "2", "-subj", "/CN=api standin test CA",
                          "-batch"}, true) == 0 &&
              RunProgram({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", key, "-out", csr, "-subj", "/CN=localhost", "-batch"}, true) == 0 &&
              RunProgram({openssl, "x509", "-req", "-in", csr, "-CA", ca_file_, "-CAkey", ca_key, "-CAcreateserial",
                          "-out", cert, "-days", "2", "-extfile", ext}, true) == 0;
    if (!ok) throw std::runtime_error("api standin: making the test CA failed");
  }

  const std::string port_file = dir_ + "/port";
  std::vector<std::string> argv = {"/usr/bin/python3", QS_STANDIN_SCRIPT, "--log", log_file_, "--rules", rules_file_,
                                   "--port-file", port_file};
  if (plain_) {
    argv.push_back("--plain");
  } else {
    argv.insert(argv.end(), {"--cert", cert, "--key", key});
  }
  pid_ = Spawn(argv);
  if (pid_ < 0) throw std::runtime_error("api standin: cannot start python3");
  for (int i = 0; i < 200; ++i) {
    std::string p = ReadFile(port_file);
    if (!p.empty()) {
      port_ = std::stoi(p);
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("api standin: server exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("api standin: server did not start");
}

ApiStandin::~ApiStandin() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ApiStandin::BaseURI() const {
  return std::string(plain_ ? "http" : "https") + "://localhost:" + std::to_string(port_) + "/api";
}

void ApiStandin::SetRules(const std::string& rules_json) { WriteFile(rules_file_, rules_json); }

std::vector<nlohmann::json> ApiStandin::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(log_file_));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

bool ApiStandin::WaitFor(const std::function<bool(const nlohmann::json&)>& pred,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (const auto& r : Requests()) {
      if (pred(r)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ApiStandin::ClearRequests() { WriteFile(log_file_, ""); }

}  // namespace qs::tools
