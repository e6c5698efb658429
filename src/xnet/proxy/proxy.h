// Proxy decisions and proxy dialers: which way a connection to a host goes (straight, through a
// SOCKS5 proxy, or, for HTTP requests, through an HTTP(S) proxy), decided by us from "proxy-uri"
// and the environment, and our own SOCKS5 client (RFC 1928, user name and password per RFC 1929).
//
// Everything that decides is a pure function of its inputs (the environment comes in as a lookup
// function), so the exception rules can be tested without a network.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qs::xnet::proxy {

using core::Error;

inline constexpr std::chrono::seconds kDialTimeout{30};
// Three quarters of the dial time-out (22.5 s), in whole seconds as the socket option takes them.
inline constexpr std::chrono::seconds kKeepAlive{22};

// A proxy URL as far as we need it: scheme://[user[:password]@]host[:port].
struct URL {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // host[:port] as written ("[::1]:1080" keeps its brackets)
  std::string rest;  // path, query and fragment, or the opaque part of "scheme:opaque"

  // The URL without its user information: what log lines and errors may show.
  std::string Redacted() const;
};

// Parses text as a URL. Errors name the text without its user information.
std::expected<URL, Error> ParseURL(std::string_view text);

// The text without user information, for log lines (text that does not parse is shown as is only
// when it holds no "@").
std::string Redact(std::string_view text);

// "host:port" → host and port ("[::1]:80" → "::1" and "80"); an error when the port is missing.
std::expected<std::pair<std::string, std::string>, Error> SplitHostPort(std::string_view address);

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connected, blocking TCP socket to address ("host:port"); the caller owns it.
  virtual std::expected<int, Error> Dial(std::string_view network, std::string_view address) const = 0;
  // The dialer Dial uses for host: a per-host dialer picks one, the others are their own.
  virtual const Dialer& For(std::string_view /*host*/) const { return *this; }
  virtual bool IsDirect() const { return false; }
};

// Straight to the address, with the dial time-out and keep-alive period.
std::shared_ptr<const Dialer> DirectDialer();

class Socks5 final : public Dialer {
 public:
  Socks5(std::string addr, std::string user, std::string password, std::shared_ptr<const Dialer> forward)
      : addr_(std::move(addr)), user_(std::move(user)), password_(std::move(password)), forward_(std::move(forward)) {}
  std::expected<int, Error> Dial(std::string_view network, std::string_view address) const override;
  const std::string& Addr() const { return addr_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

 private:
  std::string addr_;  // the proxy's host:port
  std::string user_;
  std::string password_;
  std::shared_ptr<const Dialer> forward_;
};

// The client side of the SOCKS5 exchange on fd, a connection to the proxy at proxy_addr, asking
// it to connect to address ("host:port"). Does not close fd.
std::expected<void, Error> Socks5Handshake(int fd, std::string_view proxy_addr, std::string_view user,
                                           std::string_view password, std::string_view address);

// Per-host exceptions: connections to the listed addresses, ranges, zones and hosts go through
// bypass, all others through def.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}
  // Comma-separated entries: "10.0.0.0/8" ranges, addresses, "*.example.com" zones, host names.
  void AddFromString(std::string_view text);
  std::expected<int, Error> Dial(std::string_view network, std::string_view address) const override;
  const Dialer& For(std::string_view host) const override;
  // Whether host (a name or an address) is one of the exceptions.
  bool Bypasses(std::string_view host) const;

 private:
  struct Network {
    int family = 0;
    uint8_t bytes[16] = {};
    int bits = 0;
  };
  struct Address {
    int family = 0;
    uint8_t bytes[16] = {};
  };
  std::shared_ptr<const Dialer> def_;
  std::shared_ptr<const Dialer> bypass_;
  std::vector<Network> networks_;
  std::vector<Address> ips_;
  std::vector<std::string> zones_;  // each begins with "."
  std::vector<std::string> hosts_;
};

// Reads one environment variable; empty when unset.
using Getenv = std::function<std::string(const char* name)>;
Getenv ProcessEnvironment();

// A dialer over forward for a socks5:// or socks:// URL (port 1080 when none is given).
std::expected<std::shared_ptr<const Dialer>, Error> FromURL(const URL& url, std::shared_ptr<const Dialer> forward);

// The SOCKS proxy the environment names (SOCKS_SERVER, ALL_PROXY, all_proxy; the first that
// gives a dialer), with NO_PROXY / no_proxy as exceptions; the direct dialer when none does.
std::shared_ptr<const Dialer> FromEnvironment(const Getenv& env);

// The HTTP(S) proxies the environment names (HTTPS_PROXY / https_proxy for https requests,
// HTTP_PROXY / http_proxy for http ones) and their exceptions (NO_PROXY / no_proxy: "*", host
// names matching themselves and their subdomains, ".zone" and "*.zone", addresses and ranges).
class EnvironmentProxies {
 public:
  static EnvironmentProxies From(const Getenv& env);
  // The proxy URL for a request, empty for none.
  std::string For(std::string_view scheme, std::string_view host) const;

 private:
  std::string http_;
  std::string https_;
  bool all_direct_ = false;
  PerHost exceptions_{nullptr, nullptr};  // addresses, ranges and host names
  std::vector<std::string> subdomains_;    // ".zone": names below it, not the zone itself
};

}  // namespace qs::xnet::proxy
