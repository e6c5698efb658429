#include "sys/ps/ps.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "format/format.h"
#include "log/log.h"

namespace qs::sys::ps {

namespace {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  ip.is_v4 = true;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

IP IP::V6(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return V4(b[12], b[13], b[14], b[15]);
  IP ip;
  ip.bytes = b;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET, buf, b.data()) == 1) return V4(b[0], b[1], b[2], b[3]);
  if (inet_pton(AF_INET6, buf, b.data()) == 1) return V6(b);
  return std::nullopt;
}

bool IP::IsUnspecified() const {
  const std::size_t n = is_v4 ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(n), [](auto x) { return x == 0; });
}

bool IP::IsLoopback() const {
  if (is_v4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kOne;
}

bool IP::IsLinkLocalUnicast() const {
  if (is_v4) return bytes[0] == 169 && bytes[1] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IP::IsMulticast() const { return is_v4 ? (bytes[0] & 0xf0) == 0xe0 : bytes[0] == 0xff; }

bool IP::IsGlobalUnicast() const {
  if (is_v4 && bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (is_v4) return format::Sprintf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // RFC 5952: the longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += format::Sprintf("%x", w[i]);
  }
  return out;
}

std::string BindString(const IP& ip, std::uint16_t port) {
  if (ip.is_v4) return format::Sprintf("%s:%d", ip.String(), port);
  return format::Sprintf("[%s]:%d", ip.String(), port);
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::expected<std::vector<IP>, core::Error> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return std::unexpected(core::Error(format::Sprintf("lookup %s: %s", host, gai_strerror(rc))));
  }
  std::vector<IP> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      ip = IP::V4(b[0], b[1], b[2], b[3]);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      ip = IP::V6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

std::optional<std::string> GetBindStr(std::string_view element) {
  std::string_view addr, port;
  const bool zero_form = element.size() >= 3 && element.substr(0, 2) == "0:";
  if (element.size() < 4 && !zero_form) return std::nullopt;
  if (element.starts_with('[')) {
    auto parts = Split(element.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1 || parts[1].empty()) return std::nullopt;
    addr = parts[0];
    port = parts[1];
  } else {
    auto parts = Split(element, ":");
    if (parts.size() == 2) {
      if (parts[0].size() > 6 && !parts[1].empty()) {
        addr = parts[0];
        port = parts[1];
      } else if (parts[0] == "0" && !parts[1].empty()) {
        addr = "::";
        port = parts[1];
      } else {
        return std::nullopt;
      }
    } else if (parts.size() > 2) {
      const std::size_t last = element.rfind(':');
      addr = element.substr(0, last);
      port = element.substr(last + 1);
    } else {
      return std::nullopt;
    }
  }
  auto p = ParsePort(port);
  auto ip = IP::Parse(addr);
  if (!p || !ip) return std::nullopt;
  return BindString(*ip, *p);
}

std::vector<std::string> GetOrResolveBindStr(std::string_view element, const Resolver& resolve) {
  if (auto s = GetBindStr(element)) return {*s};
  if (element.find_first_of(" ,@!") != std::string_view::npos) return {};
  const std::size_t colon = element.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == element.size() - 1) return {};
  std::string_view host = element.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  auto port = ParsePort(element.substr(colon + 1));
  if (!port) return {};
  auto ips = resolve(std::string(host));
  if (!ips) return {};
  std::vector<std::string> out;
  for (const IP& ip : *ips) {
    std::string b = BindString(ip, *port);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve, const Resolver& resolver) {
  Bindings out;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    auto parts = Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || !parts[1].ends_with(')')) {
      return std::nullopt;
    }
    out.namespace_ = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  for (std::string_view element : Split(list, ",")) {
    if (resolve) {
      auto binds = GetOrResolveBindStr(element, resolver);
      if (binds.empty()) return std::nullopt;
      for (auto& b : binds) out.bind.push_back(std::move(b));
    } else {
      auto b = GetBindStr(element);
      if (!b) return std::nullopt;
      out.bind.push_back(std::move(*b));
    }
  }
  if (out.bind.empty()) return std::nullopt;
  if (resolve) std::sort(out.bind.begin(), out.bind.end());
  return out;
}

std::expected<std::string, core::Error> CleanBindings(std::string_view text) {
  if (text.find(',') == std::string_view::npos) return std::string(text);
  struct Element {
    std::string_view host;
    std::uint16_t port;
  };
  std::vector<Element> elements;
  for (std::string_view e : Split(text, ",")) {
    const std::size_t colon = e.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(core::Error(format::Sprintf("invalid binding (%s)", e)));
    }
    auto port = ParsePort(e.substr(colon + 1));
    if (!port || *port == 0) return std::unexpected(core::Error(format::Sprintf("invalid binding port (%s)", e)));
    elements.push_back({e.substr(0, colon), *port});
  }
  std::map<std::string_view, std::vector<std::uint16_t>> ports;
  for (const auto& e : elements) ports[e.host].push_back(e.port);
  std::string out;
  for (const auto& e : elements) {
    // Only a real binding p - 1000 makes p its HTTP status port; ports up to 1000 have none.
    const auto& hp = ports[e.host];
    const bool http = e.port > 1000 && std::find(hp.begin(), hp.end(), e.port - 1000) != hp.end();
    if (!http) out += format::Sprintf("%s:%d,", e.host, e.port);
  }
  if (!out.empty()) out.pop_back();
  if (out.size() != text.size()) {
    log::Printf("Removed HTTP endpoint from bindings: (%s) => (%s)", text, out);
    return out;
  }
  return std::string(text);
}

}  // namespace qs::sys::ps
