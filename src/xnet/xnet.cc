#include "xnet/xnet.h"

#include <mutex>

#include "core/panic.h"
#include "httpx/httpx.h"
#include "log/log.h"

extern "C" {
extern const unsigned char qs_xnet_builtin_roots[];
extern const unsigned long qs_xnet_builtin_roots_size;
}

namespace qs::xnet {
namespace {

// A route whose connection is made by dialer (a SOCKS5 proxy); errors become the exchange's.
httpx::Route Through(std::shared_ptr<const proxy::Dialer> dialer) {
  httpx::Route r;
  r.connect = [dialer](const std::string& host, int port) -> std::expected<int, std::string> {
    const std::string address = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                                      : host + ":" + std::to_string(port);
    auto fd = dialer->Dial("tcp", address);
    if (!fd) return std::unexpected(fd.error().String());
    return *fd;
  };
  return r;
}

}  // namespace

std::shared_ptr<const std::string> BuiltinRoots() {
  static std::once_flag once;
  static std::shared_ptr<const std::string> roots;
  std::call_once(once, [] {
    auto pem = std::make_shared<std::string>(reinterpret_cast<const char*>(qs_xnet_builtin_roots),
                                             static_cast<size_t>(qs_xnet_builtin_roots_size));
    // The bundle is part of the build: one that holds no certificate is a build fault.
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
        pem->find("-----END CERTIFICATE-----") == std::string::npos) {
      throw core::Panic("invalid PEM");
    }
    roots = std::move(pem);
  });
  return roots;
}

std::expected<void, Error> NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  return NetSetupWith(proxy_uri, override_os_certs, skip_certs, proxy::ProcessEnvironment());
}

std::expected<void, Error> NetSetupWith(std::string_view proxy_uri, bool override_os_certs, bool skip_certs,
                                        const proxy::Getenv& env) {
  httpx::Defaults d;
  // libcurl's connect time-out covers the TCP connect and the TLS handshake together; the
  // response-header wait is bounded by the exchange's own time-out.
  d.connect_timeout = kDialTimeout;
  d.timeout = kClientTimeout;
  d.keepalive = proxy::kKeepAlive;
  d.max_idle = kIdleConnTimeout;
  d.skip_certs = skip_certs;
  d.on_cancel = [](const std::string& url, std::chrono::nanoseconds took) {
    const std::string shown = proxy::Redact(url);
    log::Warnf("Cancelling request with uri %q", shown);
    log::Warnf("Request with uri %q successfully cancelled after %v", shown, took);
  };

  if (proxy_uri.empty()) {
    d.route = [](std::string_view, std::string_view) { return httpx::Route{}; };
  } else if (proxy_uri == "auto") {
    auto dialer = proxy::FromEnvironment(env);
    if (dialer->IsDirect()) {
      const auto proxies = std::make_shared<proxy::EnvironmentProxies>(proxy::EnvironmentProxies::From(env));
      d.route = [proxies](std::string_view scheme, std::string_view host) {
        httpx::Route r;
        r.proxy = proxies->For(scheme, host);
        // A SOCKS proxy named there is reached by our own client too, with its error texts.
        if (r.proxy.starts_with("socks5://") || r.proxy.starts_with("socks://")) {
          auto url = proxy::ParseURL(r.proxy);
          auto socks = url ? proxy::FromURL(*url, proxy::DirectDialer())
                            : std::expected<std::shared_ptr<const proxy::Dialer>, Error>(std::unexpected(url.error()));
          if (socks) return Through(*socks);
        }
        return r;
      };
      log::Printf("proxy: from the environment's HTTP proxy variables");
    } else {
      d.route = [dialer](std::string_view, std::string_view host) {
        const proxy::Dialer& chosen = dialer->For(host);
        if (chosen.IsDirect()) return httpx::Route{};
        return Through(dialer);
      };
      log::Printf("proxy: SOCKS5 from the environment");
    }
  } else {
    auto url = proxy::ParseURL(proxy_uri);
    if (!url) return std::unexpected(url.error());
    if (url->scheme == "socks5" || url->scheme == "socks") {
      auto dialer = proxy::FromURL(*url, proxy::DirectDialer());
      if (!dialer) return std::unexpected(dialer.error());
      d.route = [dialer = *dialer](std::string_view, std::string_view) { return Through(dialer); };
    } else if (url->scheme == "http" || url->scheme == "https") {
      const std::string uri(proxy_uri);
      d.route = [uri](std::string_view, std::string_view host) {
        httpx::Route r;
        // Link-local addresses (cloud metadata services) are on this side of any proxy.
        if (!host.starts_with("169.254.")) r.proxy = uri;
        return r;
      };
    } else {
      return std::unexpected(Error("unknown scheme " + url->scheme));
    }
    log::Printf("proxy: %s", url->Redacted());
  }

  if (override_os_certs) d.roots = BuiltinRoots();
  httpx::SetDefaults(std::move(d));
  return {};
}

}  // namespace qs::xnet
