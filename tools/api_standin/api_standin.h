// Test helper: runs the API stand-in (api_standin.py) on loopback with its own throw-away CA.
//
//   qs::tools::ApiStandin api;                 // makes the CA and starts the server
//   setenv("SSL_CERT_FILE", api.CaFile().c_str(), 1);   // the client trusts it like a real CA
//   apiclient::SetBaseURI(api.BaseURI());      // https://localhost:<port>/api
//   api.SetRules(R"([{"path": "/events$", "status": 500}])");
//   auto reqs = api.Requests();                // every request received so far
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs::tools {

class ApiStandin {
 public:
  struct Options {
    bool plain = false;  // serve http:// instead of https://
  };
  ApiStandin() : ApiStandin(Options{}) {}
  explicit ApiStandin(Options opts);
  ~ApiStandin();
  ApiStandin(const ApiStandin&) = delete;
  ApiStandin& operator=(const ApiStandin&) = delete;

  int Port() const { return port_; }
  // "https://localhost:<port>/api" (http:// when plain).
  std::string BaseURI() const;
  // PEM bundle with the stand-in's CA, for SSL_CERT_FILE.
  const std::string& CaFile() const { return ca_file_; }
  const std::string& Dir() const { return dir_; }

  // Replaces the answer rules (a JSON list, see api_standin.py).
  void SetRules(const std::string& rules_json);

  // Every request logged so far, oldest first.
  std::vector<nlohmann::json> Requests() const;
  // Waits until some request satisfies pred; false on time-out.
  bool WaitFor(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds timeout) const;
  void ClearRequests();

 private:
  std::string dir_;
  std::string ca_file_;
  std::string log_file_;
  std::string rules_file_;
  bool plain_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs a program to its end; its exit status, or -1 when it could not run. quiet sends its
// output to /dev/null.
int RunProgram(const std::vector<std::string>& argv, bool quiet = false);

}  // namespace qs::tools
