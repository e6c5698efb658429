// Binding strings: the MongoDB endpoints the agent is told to watch, such as
// "10.0.0.5:27017,[2001:db8::5]:27017,db1:27017". This component parses and normalises them
// (IPv4 dotted, IPv6 in brackets in RFC 5952 text, IPv4-mapped written as IPv4), resolves host
// names, and removes MongoDB's HTTP status ports.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qs::sys::ps {

// An IPv4 or IPv6 address. IPv4 addresses keep their four bytes in v4 form; an IPv4-mapped
// IPv6 address is stored as IPv4 by the parsers here.
struct IP {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four bytes
  bool is_v4 = false;

  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IP V6(const std::array<std::uint8_t, 16>& b);
  // Parses dotted IPv4 or IPv6 text (no brackets, no zone). IPv4-mapped becomes IPv4.
  static std::optional<IP> Parse(std::string_view text);

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;  // 169.254/16, fe80::/10
  bool IsMulticast() const;
  // Not unspecified, loopback, multicast, link-local or the IPv4 broadcast address.
  bool IsGlobalUnicast() const;
  // Dotted IPv4, or RFC 5952 IPv6 text.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) {
    return a.is_v4 == b.is_v4 && (a.is_v4 ? std::equal(a.bytes.begin(), a.bytes.begin() + 4, b.bytes.begin())
                                          : a.bytes == b.bytes);
  }
};

// Bind string of address and port: "a.b.c.d:p" or "[v6]:p".
std::string BindString(const IP& ip, std::uint16_t port);

// Port text: decimal digits only, 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Name resolution: every address of host. Replaceable so tests do not depend on the resolver.
using Resolver = std::function<std::expected<std::vector<IP>, core::Error>(const std::string& host)>;
// The system resolver (getaddrinfo).
std::expected<std::vector<IP>, core::Error> SystemResolve(const std::string& host);

// Normal form of one element, taken as written; nullopt when it is not an address and port.
std::optional<std::string> GetBindStr(std::string_view element);
// GetBindStr, or else the element read as host:port and resolved to every address of host.
// Empty when neither works.
std::vector<std::string> GetOrResolveBindStr(std::string_view element, const Resolver& resolve = SystemResolve);

struct Bindings {
  std::vector<std::string> bind;
  std::string namespace_;  // network-namespace name, empty when none
};

// Parses a binding list ("a:p,b:p" or "ns@(a:p,b:p)"). nullopt when any element is invalid or
// unresolvable, or the list is empty. With resolve on the bind strings are sorted.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve, const Resolver& resolver = SystemResolve);

// Removes MongoDB's HTTP status ports: an element host:p is dropped when p > 1000 and the same
// host is also bound on port p - 1000. Kept elements stay in input order. A single element is
// returned unchanged. Errors: "invalid binding (%s)", "invalid binding port (%s)".
std::expected<std::string, core::Error> CleanBindings(std::string_view text);

}  // namespace qs::sys::ps
