/*
 * Provides the Unix-domain stream to the companion agent: turning a path into a sockaddr_un, the
 * Conn wrapper's counted reads and writes and its shutdown, and a dialer that retries while no
 * listener is ready. DialTimeout resolves the path once and then calls DialOnce until it succeeds,
 * fails for a reason other than a busy listener, or reaches its deadline. DialOnce connects
 * non-blocking, switches the descriptor back to blocking and checks the peer's credentials before
 * handing out the Conn. A process-wide counter records the peers refused.
 */
#include "conduit/conduit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "format/format.h"

namespace qs::conduit {

namespace {

using namespace std::chrono_literals;

// Pause between busy attempts; DialTimeout shortens it near the deadline.
constexpr core::Duration kRetryPause = 100ms;

// Shared by every dial in the process and read through RefusedPeers.
std::atomic<std::uint64_t> refused_peers{0};

std::string Errno(int e) { return std::strerror(e); }

}  // namespace

std::uint64_t RefusedPeers() { return refused_peers.load(); }

std::expected<sockaddr_un, Error> ResolveAddress(std::string_view path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty()) return std::unexpected(Error{.message = "empty socket path"});
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error{.message = "socket path holds a NUL byte"});
  // Room must stay for the terminating NUL: with Linux's 108-byte sun_path, a 107-byte path fits
  // and a 108-byte one is refused.
  if (path.size() >= sizeof(a.sun_path)) {
    return std::unexpected(Error{.message = format::Sprintf("socket path of %d bytes is longer than the %d an address holds",
                                                            path.size(), sizeof(a.sun_path) - 1)});
  }
  // No NUL is copied; the zero-initialised address already ends the path.
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

Conn::~Conn() {
  // The descriptor is closed only here, never in Close.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, core::Error> Conn::Read(char* p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd_, p, n, 0);
    if (r >= 0) {
      in_.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
      return static_cast<std::size_t>(r);
    }
    if (errno == EINTR) continue;
    // A reset or broken pipe reads as end of stream, the same 0 a clean peer close gives.
    if (errno == ECONNRESET || errno == EPIPE) return 0;
    return std::unexpected(core::Error(format::Sprintf("read %s: %s", path_, Errno(errno))));
  }
}

std::expected<void, core::Error> Conn::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a departed peer fail with EPIPE rather than raise SIGPIPE.
    const ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      out_.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
      // send may take only part; the loop sends the rest.
      bytes.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return std::unexpected(core::Error::Eof());
    return std::unexpected(core::Error(format::Sprintf("write %s: %s", path_, Errno(errno))));
  }
  return {};
}

void Conn::Close() {
  // The exchange lets only the first call shut down; shutdown wakes a blocked recv with 0 while
  // the descriptor number stays held until the destructor.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

namespace {

// One attempt. Busy is set when the listener is not there yet or cannot take us now.
std::expected<std::shared_ptr<Conn>, Error> DialOnce(std::string_view path, const sockaddr_un& addr, bool& busy) {
  busy = false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Error{.message = "socket: " + Errno(errno)});
  // Wrapping the descriptor at once means every early return below closes it through the
  // destructor.
  auto conn = std::make_shared<Conn>(fd, std::string(path));
  // Non-blocking, so that a listener whose backlog is full answers EAGAIN instead of holding
  // the dial past its deadline.
  int r = 0;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EISCONN) {
    const int e = errno;
    // Only these three are retried by DialTimeout: no socket file (ENOENT), a file with no
    // listener (ECONNREFUSED), or a full backlog (EAGAIN).
    busy = e == ENOENT || e == ECONNREFUSED || e == EAGAIN;
    return std::unexpected(Error{.message = format::Sprintf("dial %s: %s", path, Errno(e))});
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode is restored so Read and WriteAll wait for the peer instead of failing with
  // EAGAIN.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(Error{.message = "fcntl: " + Errno(errno)});
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(Error{.message = "peer credentials: " + Errno(errno)});
  }
  const uid_t self = ::geteuid();
  // Only root or this process's effective uid is accepted.
  if (cred.uid != 0 && cred.uid != self) {
    refused_peers.fetch_add(1);
    conn->Close();
    return std::unexpected(Error{.message = format::Sprintf("peer of %s runs as uid %d (pid %d), not as root or uid %d",
                                                            path, cred.uid, cred.pid, self),
                                 .refused_peer = true});
  }
  return conn;
}

}  // namespace

std::expected<std::shared_ptr<Conn>, Error> DialTimeout(std::string_view path, core::Duration timeout) {
  auto addr = ResolveAddress(path);
  if (!addr) return std::unexpected(addr.error());
  const core::TimePoint deadline = core::DeadlineAfter(timeout);
  for (;;) {
    bool busy = false;
    auto c = DialOnce(path, *addr, busy);
    // A success, or any failure other than a busy listener, returns without waiting.
    if (c || !busy) return c;
    const auto left = deadline - core::Clock::now();
    if (left <= core::Duration::zero()) break;
    // Sleeps the shorter of 100 ms and 1 ms less than what is left; with 30 ms left it sleeps 29
    // ms, leaving a last attempt just before the deadline.
    std::this_thread::sleep_for(std::min(kRetryPause, left - 1ms > core::Duration::zero() ? left - 1ms : left));
    // A sleep that overran the deadline ends the loop without another attempt.
    if (core::Clock::now() >= deadline) break;
  }
  return std::unexpected(
      Error{.message = format::Sprintf("Timed out waiting for pipe '%s' to come available", path), .timeout = true});
}

}  // namespace qs::conduit
