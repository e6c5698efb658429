#include "opsview/server.h"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <cstring>

#include <civetweb.h>

namespace qs::opsview {

namespace {

bool IsLoopback(const std::string& host) {
  if (host.empty() || host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

int Reply(mg_connection* conn, int status, const char* type, const std::string& body) {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
            status, status == 200 ? "OK" : "Method Not Allowed", type, body.size());
  if (std::strcmp(mg_get_request_info(conn)->request_method, "HEAD") != 0) mg_write(conn, body.data(), body.size());
  return status;
}

bool Readable(mg_connection* conn) {
  const char* m = mg_get_request_info(conn)->request_method;
  return std::strcmp(m, "GET") == 0 || std::strcmp(m, "HEAD") == 0;
}

}  // namespace

std::expected<ListenAddress, core::Error> ParseListen(const std::string& text) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(core::Error("prometheus-listen \"" + text + "\": " + std::string(why)));
  };
  ListenAddress a;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad("want [address]:port");
    }
    a.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return bad("not an IPv6 address");
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return bad("want address:port");
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr v4{};
    if (!a.host.empty() && a.host != "localhost" && inet_pton(AF_INET, a.host.c_str(), &v4) != 1) {
      return bad("not an address");
    }
  }
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (ec != std::errc() || end != port.data() + port.size() || a.port < 1 || a.port > 65535) {
    return bad("not a port");
  }
  a.loopback = IsLoopback(a.host);
  const bool v6 = a.host.find(':') != std::string::npos;
  const std::string host = a.host.empty() || a.host == "localhost" ? "127.0.0.1" : a.host;
  a.civet = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(a.port);
  return a;
}

struct Server::Impl {
  Sources sources;
  std::atomic<std::uint64_t> requests{0};
  mg_context* ctx = nullptr;
};

Server::Server(Sources s) : impl_(std::make_unique<Impl>()) { impl_->sources = std::move(s); }

Server::~Server() {
  if (impl_->ctx) mg_stop(impl_->ctx);
}

std::uint64_t Server::Requests() const { return impl_->requests.load(std::memory_order_relaxed); }
void Server::Count() { impl_->requests.fetch_add(1, std::memory_order_relaxed); }

std::vector<HealthPoint> Server::Health() const {
  std::vector<HealthPoint> out;
  for (const auto& h : impl_->sources.health) h(out);
  return out;
}

std::shared_ptr<const dbagent::StatsSnapshot> Server::Snapshot() const {
  if (impl_->sources.snapshot) {
    if (auto s = impl_->sources.snapshot()) return s;
  }
  return std::make_shared<const dbagent::StatsSnapshot>();
}

std::expected<std::unique_ptr<Server>, core::Error> Server::Start(const ListenAddress& addr, Sources sources) {
  static const unsigned init = mg_init_library(0);
  (void)init;
  std::unique_ptr<Server> s(new Server(std::move(sources)));
  const char* options[] = {"listening_ports", addr.civet.c_str(), "num_threads", "2", "enable_keep_alive", "no",
                           "request_timeout_ms", "5000", nullptr};
  mg_callbacks cb{};
  // Start-up errors come back through the returned null context; the library logs nothing else.
  cb.log_message = [](const mg_connection*, const char*) { return 1; };
  s->impl_->ctx = mg_start(&cb, nullptr, options);
  if (!s->impl_->ctx) return std::unexpected(core::Error("prometheus-listen: cannot listen on " + addr.civet));

  mg_set_request_handler(
      s->impl_->ctx, "/metrics$",
      [](mg_connection* c, void* self) {
        auto* srv = static_cast<Server*>(self);
        srv->Count();
        if (!Readable(c)) return Reply(c, 405, "text/plain", "");
        return Reply(c, 200, "text/plain; version=0.0.4; charset=utf-8",
                     RenderMetrics(*srv->Snapshot(), srv->Health()));
      },
      s.get());
  mg_set_request_handler(
      s->impl_->ctx, "/api/families$",
      [](mg_connection* c, void* self) {
        auto* srv = static_cast<Server*>(self);
        srv->Count();
        if (!Readable(c)) return Reply(c, 405, "text/plain", "");
        return Reply(c, 200, "application/json", RenderFamiliesJson(*srv->Snapshot()));
      },
      s.get());
  mg_set_request_handler(
      s->impl_->ctx, "/$",
      [](mg_connection* c, void* self) {
        auto* srv = static_cast<Server*>(self);
        srv->Count();
        if (!Readable(c)) return Reply(c, 405, "text/plain", "");
        return Reply(c, 200, "text/html; charset=utf-8", RenderStatusPage(*srv->Snapshot(), srv->Health()));
      },
      s.get());
  return s;
}

}  // namespace qs::opsview
