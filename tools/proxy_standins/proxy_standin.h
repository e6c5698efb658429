// Test helper: runs a loopback proxy stand-in (proxy_standin.py), an HTTP CONNECT proxy or a
// SOCKS5 one, and reads back the connections it relayed.
//
//   qs::tools::ProxyStandin socks({.kind = "socks5", .user = "u", .password = "p"});
//   ... "socks5://u:p@" + socks.Address() ...
//   socks.Connections();   // {"kind": "socks5", "target": "localhost:443", "user": "u", ...}
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/testing/child/child.h"

namespace qs::tools {

class ProxyStandin {
 public:
  struct Options {
    std::string kind = "connect";  // or "socks5"
    std::string user;              // demanded when set
    std::string password;
    bool refuse = false;  // SOCKS5: answer every greeting with method 255
  };
  explicit ProxyStandin(Options opts);
  ~ProxyStandin();
  ProxyStandin(const ProxyStandin&) = delete;
  ProxyStandin& operator=(const ProxyStandin&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every connection relayed (or refused) so far, oldest first.
  std::vector<nlohmann::json> Connections() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<core::testing::Child> child_;
  int port_ = 0;
};

}  // namespace qs::tools
