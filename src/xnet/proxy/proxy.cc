/*
 * Builds outgoing TCP connections, directly or through a SOCKS5 proxy, and picks proxies from the
 * environment. Direct resolves with getaddrinfo and tries each address under one deadline. Socks5
 * reaches the proxy through a forward dialer and then runs the SOCKS5 handshake on that socket.
 * PerHost sends hosts that match NO_PROXY-style rules to a bypass dialer and the rest to a default
 * one. FromEnvironment composes these from SOCKS_SERVER, ALL_PROXY and NO_PROXY.
 * EnvironmentProxies reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY and answers with a proxy URL per
 * scheme and host. Every dialer returns a connected blocking descriptor that the caller must
 * close.
 */
#include "xnet/proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "log/log.h"

namespace qs::xnet::proxy {
namespace {

// Lowercases byte by byte through unsigned char, because tolower on a negative char is undefined.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a narrower view into the same storage; nothing is copied.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// An address in network byte order: family 4 or 6 (a v4-mapped v6 address counts as v4).
struct IP {
  int family = 0;
  uint8_t bytes[16] = {};
};

std::optional<IP> ParseIP(std::string_view text) {
  const std::string s(text);
  IP ip;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.family = 4;
    std::memcpy(ip.bytes, &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(&a6, kMapped, 12) == 0) {
      ip.family = 4;
      std::memcpy(ip.bytes, reinterpret_cast<const uint8_t*>(&a6) + 12, 4);
    } else {
      ip.family = 6;
      std::memcpy(ip.bytes, &a6, 16);
    }
    return ip;
  }
  return std::nullopt;
}

// Digits only, at most five, so the value fits an int; empty text fails. There is no range check
// here: FromURL checks 1 to 65535, and AddFromString reuses this for prefix lengths.
bool ParsePort(std::string_view s, int& port) {
  if (s.empty() || s.size() > 5) return false;
  int p = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    p = p * 10 + (c - '0');
  }
  port = p;
  return true;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Waits for fd to become ready for events until deadline; false with errno set on time-out.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

class Direct final : public Dialer {
 public:
  std::expected<int, Error> Dial(std::string_view network, std::string_view address) const override {
    auto r = DialOnce(network, address);
    if (!r) {
      log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", false, std::string(network), std::string(address), "30s",
                  "0s", r.error().String());
    }
    return r;
  }
  bool IsDirect() const override { return true; }

 private:
  // Resolves once, then tries each returned address in order. The first connection wins; if all
  // fail, the error carries the text of the last failure.
  static std::expected<int, Error> DialOnce(std::string_view network, std::string_view address) {
    auto hp = SplitHostPort(address);
    if (!hp) return std::unexpected(hp.error());
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // "tcp4" and "tcp6" restrict the lookup to one family; any other network name lets both
    // through.
    hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &list);
    if (rc != 0) {
      return std::unexpected(Error("dial tcp " + std::string(address) + ": lookup " + hp->first + ": " + gai_strerror(rc)));
    }
    // One deadline for all attempts, taken after the lookup. If the first address uses it all,
    // later addresses fail at once with "i/o timeout".
    const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
    std::string last = "no address";
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      // Non-blocking so that connect can be bounded by poll; close-on-exec keeps the socket out of
      // child processes.
      const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (fd < 0) {
        last = ErrnoText(errno);
        continue;
      }
      int err = 0;
      // An immediate success leaves err at 0. EINPROGRESS or EINTR means waiting for writability,
      // after which SO_ERROR holds the real outcome; any other errno is final for this address.
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
          if (!WaitReady(fd, POLLOUT, deadline)) {
            err = errno;
          } else {
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          }
        }
      }
      if (err != 0) {
        // ETIMEDOUT, from WaitReady or from SO_ERROR, is reported as "i/o timeout".
        last = err == ETIMEDOUT ? std::string("i/o timeout") : ErrnoText(err);
        ::close(fd);
        continue;
      }
      // Switched back to blocking before the socket is returned. Keep-alive idle time and probe
      // interval both use kKeepAlive.count(), which these options read as seconds. Failures of
      // these calls are ignored.
      const int flags = ::fcntl(fd, F_GETFL);
      (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      const int on = 1;
      const int period = static_cast<int>(kKeepAlive.count());
      (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
      ::freeaddrinfo(list);
      return fd;
    }
    ::freeaddrinfo(list);
    return std::unexpected(Error("dial tcp " + std::string(address) + ": " + last));
  }
};

// Blocking reads and writes; a peer that closes early reads as "EOF" (nothing came) or
// "unexpected EOF" (part came).
std::expected<void, std::string> WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? std::string("i/o timeout") : ErrnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Loops until all len bytes have arrived; a short read is not an error until the peer closes.
std::expected<void, std::string> ReadFull(int fd, uint8_t* buf, size_t len) {
  size_t off = 0;
  while (off < len) {
    const ssize_t n = ::recv(fd, buf + off, len - off, 0);
    if (n == 0) return std::unexpected(std::string(off == 0 ? "EOF" : "unexpected EOF"));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? std::string("i/o timeout") : ErrnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Indexed by the status byte of a SOCKS5 reply. The empty entry at 0 marks success.
constexpr const char* kSocksFailures[] = {"",
                                          "general failure",
                                          "connection forbidden",
                                          "network unreachable",
                                          "host unreachable",
                                          "connection refused",
                                          "TTL expired",
                                          "command not supported",
                                          "address type not supported"};

}  // namespace

std::string URL::Redacted() const {
  if (host.empty() && rest.empty()) return scheme.empty() ? std::string() : scheme + ":";
  if (host.empty()) return scheme + ":" + rest;
  return scheme + "://" + host + rest;
}

std::expected<URL, Error> ParseURL(std::string_view text) {
  URL u;
  std::string_view s = text;
  const size_t colon = s.find(':');
  const size_t slash = s.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    const std::string_view scheme = s.substr(0, colon);
    if (!ValidScheme(scheme)) {
      if (colon == 0) return std::unexpected(Error("parse " + Redact(text) + ": missing protocol scheme"));
      return std::unexpected(Error("parse " + Redact(text) + ": first path segment in URL cannot contain colon"));
    }
    u.scheme = Lower(scheme);
    s.remove_prefix(colon + 1);
  }
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(Error("parse " + Redact(text) + ": invalid control character in URL"));
    }
  }
  // Without "//" there is no authority: host stays empty and everything goes to rest.
  if (!s.starts_with("//")) {
    u.rest = std::string(s);
    return u;
  }
  s.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#'; the remainder is kept in rest.
  const size_t end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  u.rest = end == std::string_view::npos ? std::string() : std::string(s.substr(end));
  // The last '@' ends the user information, so an '@' inside a password stays in the password. The
  // user name runs to the first ':'. has_user is set even when the name is empty.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    u.has_user = true;
    const size_t c = info.find(':');
    u.user = std::string(info.substr(0, c));
    if (c != std::string_view::npos) {
      u.has_password = true;
      u.password = std::string(info.substr(c + 1));
    }
  }
  if (authority.find(' ') != std::string_view::npos) {
    return std::unexpected(Error("parse " + Redact(text) + ": invalid character \" \" in host name"));
  }
  // A port, when written, is digits only.
  std::string_view port_part;
  // With brackets the port text follows ']': "[::1]:1080" gives ":1080", and "[::1]x" fails.
  // Without brackets it starts at the last colon.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(Error("parse " + Redact(text) + ": missing ']' in host"));
    port_part = authority.substr(close + 1);
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    port_part = authority.substr(c);
  }
  // A bare trailing colon passes, because the digit loop then has nothing to check.
  if (!port_part.empty()) {
    if (port_part[0] != ':') return std::unexpected(Error("parse " + Redact(text) + ": invalid port after host"));
    for (char c : port_part.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        // Not quoted: in a URL whose user information was not escaped this may be a password.
        return std::unexpected(Error("parse " + Redact(text) + ": invalid port after host"));
      }
    }
  }
  // host keeps any brackets and port, e.g. "h:1080"; FromURL splits it later.
  u.host = std::string(authority);
  return u;
}

// Without "://", any '@' hides the whole text. With it, everything between "://" and the last '@'
// is removed, and an '@' that comes before "://" leaves the text unchanged.
std::string Redact(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return text.find('@') == std::string_view::npos ? std::string(text) : std::string("<redacted>");
  }
  // The last "@" ends the user information even when a password holds "/", "?" or "#" that
  // should have been escaped: better to hide part of a path than to show part of a password.
  const size_t start = sep + 3;
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
}

// In the bracketed form a ':' must follow ']' directly, and an empty port is accepted: "[::1]:"
// gives ("::1", ""). Otherwise the split is at the only colon, so "::1:80" fails with too many
// colons and ":80" gives an empty host.
std::expected<std::pair<std::string, std::string>, Error> SplitHostPort(std::string_view address) {
  const std::string a(address);
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected(Error("address " + a + ": missing ']' in address"));
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return std::unexpected(Error("address " + a + ": missing port in address"));
    }
    return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  const size_t c = address.rfind(':');
  if (c == std::string_view::npos) return std::unexpected(Error("address " + a + ": missing port in address"));
  if (address.substr(0, c).find(':') != std::string_view::npos) {
    return std::unexpected(Error("address " + a + ": too many colons in address"));
  }
  return std::pair{std::string(address.substr(0, c)), std::string(address.substr(c + 1))};
}

// A single Direct instance, created on the first call and shared by every caller.
std::shared_ptr<const Dialer> DirectDialer() {
  static const std::shared_ptr<const Dialer> direct = std::make_shared<Direct>();
  return direct;
}

// The proxy itself is always dialed as "tcp", whatever network was asked for. On a handshake
// failure the socket is closed here; on success its ownership passes to the caller.
std::expected<int, Error> Socks5::Dial(std::string_view network, std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return std::unexpected(Error("proxy: no support for SOCKS5 proxy connections of type " + std::string(network)));
  }
  auto fd = forward_->Dial("tcp", addr_);
  if (!fd) return std::unexpected(fd.error());
  // The exchange with the proxy is bounded like the dial it stands for.
  timeval tv{static_cast<time_t>(kDialTimeout.count()), 0};
  (void)::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (auto r = Socks5Handshake(*fd, addr_, user_, password_, address); !r) {
    ::close(*fd);
    return std::unexpected(r.error());
  }
  // A zero timeval removes the timeouts, so the returned socket blocks without limit like a direct
  // one.
  tv = timeval{0, 0};
  (void)::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return *fd;
}

// Runs the client side of SOCKS5 on an already connected blocking socket: method greeting,
// optional username/password exchange, CONNECT request, then a reply whose bound address is read
// and thrown away. On success the next byte on fd belongs to the tunnelled stream.
std::expected<void, Error> Socks5Handshake(int fd, std::string_view proxy_addr, std::string_view user,
                                           std::string_view password, std::string_view address) {
  const std::string at(proxy_addr);
  const auto fail = [&](std::string what, const std::string& why) {
    return std::unexpected(Error("proxy: failed to " + what + " SOCKS5 proxy at " + at + ": " + why));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  const std::string& host = hp->first;
  int port = 0;
  {
    // Any decimal number first; then its range.
    const std::string& p = hp->second;
    // At most nine digits, so atoi cannot overflow; the range check follows. "0" is out of range,
    // and "1e3" is not a number.
    bool digits = !p.empty() && p.size() <= 9;
    for (char c : p) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits) return std::unexpected(Error("proxy: failed to parse port number: " + p));
    port = std::atoi(p.c_str());
    if (port < 1 || port > 0xffff) return std::unexpected(Error("proxy: port number out of range: " + p));
  }

  // Version 5, then a count of offered methods. Username/password (2) is offered beside no
  // authentication (0) only when a user is set and both strings fit a one-byte length.
  std::string greeting = {5};
  const bool offer_password = !user.empty() && user.size() < 256 && password.size() < 256;
  if (offer_password) {
    greeting += {2, 0, 2};
  } else {
    greeting += {1, 0};
  }
  if (auto r = WriteAll(fd, greeting); !r) return fail("write greeting to", r.error());
  uint8_t reply[4];
  if (auto r = ReadFull(fd, reply, 2); !r) return fail("read greeting from", r.error());
  if (reply[0] != 5) {
    return std::unexpected(Error("proxy: SOCKS5 proxy at " + at + " has unexpected version " + std::to_string(reply[0])));
  }
  // 0xff means no offered method was accepted. Only method 2 leads to the username/password step;
  // any other accepted method goes straight to the request.
  if (reply[1] == 0xff) return std::unexpected(Error("proxy: SOCKS5 proxy at " + at + " requires authentication"));
  if (reply[1] == 2) {
    // Version 1 of the sub-negotiation, then the user and the password, each after a one-byte
    // length. A second reply byte of 0 means accepted.
    std::string auth = {1, static_cast<char>(user.size())};
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    if (auto r = WriteAll(fd, auth); !r) return fail("write authentication request to", r.error());
    if (auto r = ReadFull(fd, reply, 2); !r) return fail("read authentication reply from", r.error());
    if (reply[1] != 0) return std::unexpected(Error("proxy: SOCKS5 proxy at " + at + " rejected username/password"));
  }

  // Version 5, CONNECT, a reserved zero byte, then the address type. Type 1 carries 4 bytes, type
  // 4 carries 16, and type 3 carries a name after a one-byte length; an IPv4-mapped literal is
  // sent as type 1.
  std::string req = {5, 1, 0};
  if (auto ip = ParseIP(host)) {
    req += static_cast<char>(ip->family == 4 ? 1 : 4);
    req.append(reinterpret_cast<const char*>(ip->bytes), ip->family == 4 ? 4 : 16);
  } else {
    if (host.size() > 255) return std::unexpected(Error("proxy: destination hostname too long: " + host));
    req += static_cast<char>(3);
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes big-endian: 27017 is 0x6989, sent as 0x69 then 0x89.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto r = WriteAll(fd, req); !r) return fail("write connect request to", r.error());
  if (auto r = ReadFull(fd, reply, 4); !r) return fail("read connect reply from", r.error());
  // Reply byte 1 is the status: 0 is success, and a code past the table is reported as "unknown
  // error".
  const char* failure = reply[1] < std::size(kSocksFailures) ? kSocksFailures[reply[1]] : "unknown error";
  if (failure[0] != '\0') {
    return std::unexpected(Error("proxy: SOCKS5 proxy at " + at + " failed to connect: " + failure));
  }
  // The bound address is read and discarded: 4 or 16 bytes, or as many as the length byte says,
  // then two port bytes. A 255-byte buffer holds the longest name a length byte allows.
  size_t discard = 0;
  switch (reply[3]) {
    case 1:
      discard = 4;
      break;
    case 4:
      discard = 16;
      break;
    case 3: {
      uint8_t len = 0;
      if (auto r = ReadFull(fd, &len, 1); !r) return fail("read domain length from", r.error());
      discard = len;
      break;
    }
    default:
      return std::unexpected(Error("proxy: got unknown address type " + std::to_string(reply[3]) +
                                   " from SOCKS5 proxy at " + at));
  }
  uint8_t bound[255];
  if (discard > 0) {
    if (auto r = ReadFull(fd, bound, discard); !r) return fail("read address from", r.error());
  }
  if (auto r = ReadFull(fd, bound, 2); !r) return fail("read port from", r.error());
  return {};
}

// Entries are comma-separated, trimmed, and empty ones skipped. They are classified in order: a
// CIDR range if it contains '/', an address literal, a "*." zone, else an exact host name,
// lowercased and without a trailing dot. Entries that fail to parse are dropped silently.
void PerHost::AddFromString(std::string_view text) {
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view entry = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      const size_t slash = entry.find('/');
      const auto ip = ParseIP(entry.substr(0, slash));
      int bits = 0;
      // The prefix length is parsed with the port rules: up to five digits.
      if (!ip || !ParsePort(entry.substr(slash + 1), bits)) continue;  // a range that does not parse is ignored
      // "::ffff:10.0.0.0/104" is a v4 range written as v6: its prefix counts the mapped bytes.
      if (ip->family == 4 && entry.substr(0, slash).find(':') != std::string_view::npos) bits -= 96;
      if (bits < 0 || bits > (ip->family == 4 ? 32 : 128)) continue;
      Network n;
      n.family = ip->family;
      std::memcpy(n.bytes, ip->bytes, 16);
      n.bits = bits;
      networks_.push_back(n);
      continue;
    }
    if (auto ip = ParseIP(entry)) {
      Address a;
      a.family = ip->family;
      std::memcpy(a.bytes, ip->bytes, 16);
      ips_.push_back(a);
      continue;
    }
    // "*.Example.com." is stored as ".example.com", matching the name itself and every subdomain.
    if (entry.starts_with("*.")) {
      std::string zone = Lower(entry.substr(1));
      if (zone.ends_with('.')) zone.pop_back();
      if (!zone.starts_with('.')) zone.insert(zone.begin(), '.');
      zones_.push_back(std::move(zone));
      continue;
    }
    // A bare name matches only itself, not its subdomains.
    std::string host = Lower(entry);
    if (host.ends_with('.')) host.pop_back();
    hosts_.push_back(std::move(host));
  }
}

// An address literal is checked only against ranges and addresses, never against names; brackets
// are not stripped, so "[::1]" is treated as a name. Names match case-insensitively: a zone
// ".example.com" matches "example.com" and "a.example.com", and a plain entry matches only
// exactly.
bool PerHost::Bypasses(std::string_view host_in) const {
  if (auto ip = ParseIP(host_in)) {
    for (const Network& n : networks_) {
      if (n.family != ip->family) continue;
      int bits = n.bits;
      bool in = true;
      // Whole bytes are compared while eight or more bits remain, then a partial mask: /12 checks
      // byte 0 under 0xff and byte 1 under 0xf0. A /0 range runs no step and so matches every
      // address of its family.
      for (int i = 0; bits > 0 && in; ++i, bits -= 8) {
        const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        in = (ip->bytes[i] & mask) == (n.bytes[i] & mask);
      }
      if (in) return true;
    }
    for (const Address& a : ips_) {
      if (a.family == ip->family && std::memcmp(a.bytes, ip->bytes, a.family == 4 ? 4 : 16) == 0) return true;
    }
    return false;
  }
  const std::string host = Lower(host_in);
  for (const std::string& zone : zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return true;
  }
  for (const std::string& h : hosts_) {
    if (h == host) return true;
  }
  return false;
}

// The dialer is chosen by host alone; both stay owned by this PerHost.
const Dialer& PerHost::For(std::string_view host) const { return Bypasses(host) ? *bypass_ : *def_; }

// The address is split only to find the host; the full address, port included, goes on to the
// chosen dialer.
std::expected<int, Error> PerHost::Dial(std::string_view network, std::string_view address) const {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  return For(hp->first).Dial(network, address);
}

// An unset variable and an empty one both read as "", so callers cannot tell them apart.
Getenv ProcessEnvironment() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
}

// Port 1080 is added when host has none: "[::1]" becomes "[::1]:1080". Only "socks5" and "socks"
// are accepted, and both speak SOCKS5. The URL's user and password go to the handshake, empty when
// absent.
std::expected<std::shared_ptr<const Dialer>, Error> FromURL(const URL& url, std::shared_ptr<const Dialer> forward) {
  if (url.scheme.empty() || url.host.empty()) return std::unexpected(Error("proxy: invalid URL"));
  std::string addr = url.host;
  const bool bracketed = addr.starts_with('[');
  const size_t close = addr.find(']');
  // For the bracketed form, anything after ']' counts as a port; SplitHostPort then checks that it
  // starts with ':'.
  const bool has_port = bracketed ? (close != std::string::npos && close + 1 < addr.size())
                                  : addr.find(':') != std::string::npos;
  if (!has_port) addr += ":1080";
  auto hp = SplitHostPort(addr);
  if (!hp || hp->first.empty()) return std::unexpected(Error("proxy: invalid Host " + url.host));
  int port = 0;
  if (!ParsePort(hp->second, port) || port < 1 || port > 65535) {
    return std::unexpected(Error("proxy: invalid port in " + url.host));
  }
  if (url.scheme == "socks5" || url.scheme == "socks") {
    return std::make_shared<Socks5>(addr, url.user, url.password, std::move(forward));
  }
  return std::unexpected(Error("proxy: unknown scheme: " + url.scheme));
}

// The first of SOCKS_SERVER, ALL_PROXY and all_proxy that is set and yields a dialer wins;
// unusable values are skipped. The proxy itself is always reached directly. When none works the
// direct dialer is returned and NO_PROXY is ignored.
std::shared_ptr<const Dialer> FromEnvironment(const Getenv& env) {
  std::shared_ptr<const Dialer> dialer;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = ParseURL(value);
    if (!url) continue;
    auto d = FromURL(*url, DirectDialer());
    if (!d) continue;
    dialer = *d;
    break;
  }
  if (!dialer) return DirectDialer();
  std::string no_proxy = env("NO_PROXY");
  // NO_PROXY takes precedence; no_proxy is read only when NO_PROXY is unset or empty.
  if (no_proxy.empty()) no_proxy = env("no_proxy");
  if (no_proxy.empty()) return dialer;
  auto per_host = std::make_shared<PerHost>(dialer, DirectDialer());
  per_host->AddFromString(no_proxy);
  return per_host;
}

EnvironmentProxies EnvironmentProxies::From(const Getenv& env) {
  EnvironmentProxies p;
  const auto first = [&](const char* a, const char* b) {
    std::string v = env(a);
    return v.empty() ? env(b) : v;
  };
  const auto normal = [](std::string v) {
    if (!v.empty() && v.find("://") == std::string::npos) v = "http://" + v;
    return v;
  };
  p.http_ = normal(first("HTTP_PROXY", "http_proxy"));
  p.https_ = normal(first("HTTPS_PROXY", "https_proxy"));
  // The usual reading of NO_PROXY: "*" exempts everything, a host name its subdomains too, a
  // leading "." or "*." only subdomains; a port is not told apart.
  const std::string no_proxy = first("NO_PROXY", "no_proxy");
  std::string_view list = no_proxy;
  std::string entries;
  // CIDR ranges and address literals go to exact matching, and a bracketed entry keeps only its
  // address. Other entries lose a port at the last colon, and "*." becomes ".". A leading "."
  // matches subdomains only, while a bare name matches itself and its subdomains:
  // "Example.com:8080" becomes an exception "Example.com" plus the suffix ".example.com".
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view e = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (e.empty()) continue;
    if (e == "*") {
      p.all_direct_ = true;
      continue;
    }
    if (e.find('/') != std::string_view::npos || ParseIP(e)) {
      entries += std::string(e) + ",";
      continue;
    }
    if (e.starts_with('[')) {
      const size_t close = e.find(']');
      if (close != std::string_view::npos) entries += std::string(e.substr(1, close - 1)) + ",";
      continue;
    }
    if (const size_t c = e.rfind(':'); c != std::string_view::npos) e = e.substr(0, c);
    if (e.starts_with("*.")) e.remove_prefix(1);
    if (e.empty()) continue;
    if (e.starts_with('.')) {
      p.subdomains_.push_back(Lower(e));
    } else {
      entries += std::string(e) + ",";
      p.subdomains_.push_back("." + Lower(e));
    }
  }
  // The trailing comma leaves an empty last entry, which AddFromString skips.
  p.exceptions_.AddFromString(entries);
  return p;
}

// Only "http" and "https" have a proxy. An empty result means connect directly: no proxy for the
// scheme, "*", a matching address or name, or a matching subdomain suffix, compared
// case-insensitively.
std::string EnvironmentProxies::For(std::string_view scheme, std::string_view host) const {
  const std::string& proxy = scheme == "https" ? https_ : scheme == "http" ? http_ : std::string();
  if (proxy.empty() || all_direct_ || exceptions_.Bypasses(host)) return "";
  const std::string name = Lower(host);
  for (const std::string& zone : subdomains_) {
    if (name.ends_with(zone)) return "";
  }
  return proxy;
}

}  // namespace qs::xnet::proxy
