#include "core/aggregator/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/panic.h"

namespace qs::core::aggregator {
namespace {

std::mutex dummy_mu;
std::string dummy_buffer;

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  std::expected<size_t, Error> Write(std::span<const std::byte> data) override {
    std::lock_guard lk(dummy_mu);
    dummy_buffer.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (data.empty() || data.back() != std::byte{'\n'}) dummy_buffer += '\n';
    return data.size();
  }
};

class UdpClient final : public Client {
 public:
  UdpClient(int fd, const sockaddr_storage& dst, socklen_t dst_len, std::string addr)
      : fd_(fd), dst_(dst), dst_len_(dst_len), addr_(std::move(addr)) {}
  ~UdpClient() override { Close(); }

  std::string Addr() const override { return addr_; }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool IsPacketOriented() const override { return true; }
  // A datagram socket holds no connection state that could break.
  void Reset() override {}
  std::expected<size_t, Error> Write(std::span<const std::byte> data) override {
    if (fd_ < 0) return std::unexpected(Error("write udp " + addr_ + ": use of closed network connection"));
    for (;;) {
      const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_),
                                 dst_len_);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return std::unexpected(Error("write udp " + addr_ + ": " + std::strerror(errno)));
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
  std::string addr_;
};

// Splits "host:port" and "[v6host]:port".
std::expected<std::pair<std::string, std::string>, Error> SplitHostPort(std::string_view address) {
  const auto missing = [&](std::string_view why) {
    return std::unexpected(Error("address " + std::string(address) + ": " + std::string(why)));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return missing("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return missing("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return missing("unexpected '[' or ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

std::expected<std::unique_ptr<Client>, Error> NewUdpClient(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto& [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // An empty host means the local system, as for any dial.
  const char* node = host.empty() ? nullptr : host.c_str();
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(node, port.c_str(), &hints, &res); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(Error("lookup " + std::string(network) + " " + std::string(address) + ": " + why));
  }
  sockaddr_storage dst{};
  const socklen_t dst_len = res->ai_addrlen;
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  const int family = res->ai_family;
  ::freeaddrinfo(res);
  std::string resolved = std::string(address);
  char hbuf[NI_MAXHOST], sbuf[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&dst), dst_len, hbuf, sizeof hbuf, sbuf, sizeof sbuf,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    resolved = family == AF_INET6 ? "[" + std::string(hbuf) + "]:" + sbuf : std::string(hbuf) + ":" + sbuf;
  }

  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(Error("listen " + std::string(network) + ": " + std::strerror(errno)));
  // An ephemeral port on any local address.
  sockaddr_storage any{};
  socklen_t any_len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    any_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    any_len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(Error("listen " + std::string(network) + ": " + std::strerror(err)));
  }
  return std::make_unique<UdpClient>(fd, dst, dst_len, std::move(resolved));
}

}  // namespace

std::expected<std::unique_ptr<Client>, Error> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) {
    std::lock_guard lk(dummy_mu);
    dummy_buffer.clear();
    return std::make_unique<DummyClient>();
  }
  if (network == "auto") network = address.starts_with('/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return NewUdpClient(network, address);
  if (network == "unix") return std::unexpected(Error(Error::Kind::kUnsupported, std::string(kSocketTypeNotSupported)));
  throw Panic("unsupported network type: " + std::string(network));
}

std::string DummyBuffer() {
  std::lock_guard lk(dummy_mu);
  return dummy_buffer;
}

}  // namespace qs::core::aggregator
