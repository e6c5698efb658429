#include "aggregator_standin/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "format/format.h"

namespace qs::tools::aggregator_standin {
namespace {

uint64_t GetBE(std::span<const std::byte> b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | std::to_integer<uint64_t>(b[off + i]);
  return v;
}

std::optional<double> ParseValue(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  // The agent writes plain decimals only.
  if (s.empty() || s.find_first_not_of("-.0123456789") != std::string_view::npos) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string Record::String() const {
  return format::Sprintf("{host:%d name:%q value:%v type:%c ts:%v}", host, name, value, static_cast<char>(type), ts);
}

std::expected<std::vector<Record>, std::string> DecodeBinaryPacket(std::span<const std::byte> p) {
  if (p.size() < 16) return std::unexpected(format::Sprintf("packet of %d bytes is shorter than its header", p.size()));
  const uint64_t length = GetBE(p, 0, 2);
  if (length != p.size()) return std::unexpected(format::Sprintf("length field %d, datagram %d bytes", length, p.size()));
  const uint64_t count = GetBE(p, 2, 2);
  const uint64_t host = GetBE(p, 4, 8);
  const auto ts = static_cast<uint32_t>(GetBE(p, 12, 4));
  std::vector<Record> out;
  size_t pos = 16;
  for (uint64_t i = 0; i < count; ++i) {
    if (p.size() - pos < 10) return std::unexpected(format::Sprintf("entry %d: header past the end", i));
    Record r;
    r.host = host;
    r.ts = ts;
    r.value = std::bit_cast<double>(GetBE(p, pos, 8));
    r.type = std::to_integer<uint8_t>(p[pos + 8]);
    const size_t len = std::to_integer<size_t>(p[pos + 9]);
    pos += 10;
    if (p.size() - pos < len) return std::unexpected(format::Sprintf("entry %d: name past the end", i));
    r.name.assign(reinterpret_cast<const char*>(p.data() + pos), len);
    pos += len;
    out.push_back(std::move(r));
  }
  if (pos != p.size()) return std::unexpected(format::Sprintf("%d bytes after the last entry", p.size() - pos));
  return out;
}

std::expected<std::vector<Record>, std::string> DecodeTextDatagram(std::string_view text) {
  std::vector<Record> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> f;
    for (std::string_view rest = line; !rest.empty();) {
      const size_t sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (f.size() != 3 && f.size() != 4) return std::unexpected(format::Sprintf("line %q: not 3 or 4 fields", line));
    Record r;
    if (f.size() == 4) {
      const auto res = std::from_chars(f[0].data(), f[0].data() + f[0].size(), r.host);
      if (res.ec != std::errc() || res.ptr != f[0].data() + f[0].size() || r.host == 0) {
        return std::unexpected(format::Sprintf("line %q: bad host", line));
      }
      f.erase(f.begin());
    }
    r.name = std::string(f[0]);
    if (f[2].size() != 1 || std::string_view("cdgt").find(f[2][0]) == std::string_view::npos) {
      return std::unexpected(format::Sprintf("line %q: bad type", line));
    }
    r.type = static_cast<uint8_t>(f[2][0]);
    std::string_view v = f[1];
    if (r.type == 't') {
      if (!v.ends_with("us")) return std::unexpected(format::Sprintf("line %q: timing without us", line));
      v.remove_suffix(2);
    }
    const auto value = ParseValue(v);
    if (!value) return std::unexpected(format::Sprintf("line %q: bad value", line));
    r.value = r.type == 't' ? *value * 1000 : *value;
    out.push_back(std::move(r));
  }
  return out;
}

std::expected<std::vector<Record>, std::string> DecodeDatagram(std::span<const std::byte> d) {
  if (d.size() >= 16 && GetBE(d, 0, 2) == d.size()) return DecodeBinaryPacket(d);
  return DecodeTextDatagram(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::expected<Listener, std::string> Listener::Open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Tests send bursts of a few hundred datagrams before reading them.
  const int rcvbuf = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::string("bind: ") + std::strerror(err));
  }
  return Listener(fd, ntohs(a.sin_port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_), empty_(other.empty_) {
  other.fd_ = -1;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Listener::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<std::vector<std::byte>> Listener::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return std::nullopt;
  std::vector<std::byte> buf(65536);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::expected<std::vector<Record>, std::string> Listener::ReceiveRecords(size_t n, std::chrono::milliseconds timeout) {
  std::vector<Record> out;
  while (out.size() < n) {
    auto d = Receive(timeout);
    if (!d) break;
    if (d->empty()) {
      ++empty_;
      continue;
    }
    auto recs = DecodeDatagram(*d);
    if (!recs) return std::unexpected(recs.error());
    out.insert(out.end(), recs->begin(), recs->end());
  }
  return out;
}

}  // namespace qs::tools::aggregator_standin
