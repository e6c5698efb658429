// The operator's HTTP listener: "/metrics", "/" (the status page) and "/api/families", served
// from the latest published snapshot on the listener's own threads.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "dbagent/snapshot.h"
#include "opsview/exposition.h"

namespace qs::opsview {

struct ListenAddress {
  std::string host;  // as written, without brackets; empty means loopback
  int port = 0;
  bool loopback = true;
  std::string civet;  // the listener's spelling: "127.0.0.1:9216", "[::1]:9216"
};
// "host:port", "[v6]:port" or ":port"; a port of 1 to 65535. A host name other than
// "localhost" is refused: the listener binds addresses, and names would resolve behind the
// operator's back.
std::expected<ListenAddress, core::Error> ParseListen(const std::string& text);

struct Sources {
  std::function<std::shared_ptr<const dbagent::StatsSnapshot>()> snapshot;
  std::vector<HealthSource> health;
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, core::Error> Start(const ListenAddress& addr, Sources sources);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Requests answered so far.
  std::uint64_t Requests() const;

  // Used by the request handlers.
  std::vector<HealthPoint> Health() const;
  std::shared_ptr<const dbagent::StatsSnapshot> Snapshot() const;
  void Count();

 private:
  explicit Server(Sources s);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qs::opsview
