// The local stream to the companion metrics agent: a Unix-domain stream socket that the metrics
// agent listens on and this agent dials.
//
//   auto conn = DialTimeout(path, 100ms);   // retries while the listener is not there yet
//   conn->WriteAll(bytes);                   // never raises SIGPIPE
//   conn->Read(buf, n);                      // 0: the peer closed (or reset) its end
//   conn->Close();                           // from any task: a blocked Read returns 0
//
// The peer must run as root or as this process's user; any other is refused (the listening
// socket may sit in a directory others can write to).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace qs::conduit {

// Errors of the local stream: a message and whether the operation ran out of time. Never
// temporary: the caller reconnects.
struct Error {
  std::string message;
  bool timeout = false;
  // The peer was there but is not one we talk to.
  bool refused_peer = false;
  const std::string& String() const { return message; }
};

// The address of a socket path; a path that does not fit an address is an error.
std::expected<sockaddr_un, Error> ResolveAddress(std::string_view path);

class Conn {
 public:
  explicit Conn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to n bytes; 0 is the end of the stream (closed, reset, or Close called).
  std::expected<std::size_t, core::Error> Read(char* p, std::size_t n);
  // Writes all of bytes. A peer that went away is an end-of-stream error.
  std::expected<void, core::Error> WriteAll(std::string_view bytes);
  // Shuts the stream down both ways; safe from any task, idempotent. The descriptor itself is
  // released by the destructor, so that a task still inside Read never reads a reused one.
  void Close();
  bool Closed() const { return closed_.load(); }
  // The address, under the network name "pipe".
  std::string RemoteAddr() const { return "pipe:" + path_; }
  const std::string& Path() const { return path_; }
  // Bytes carried each way so far.
  std::uint64_t BytesIn() const { return in_.load(std::memory_order_relaxed); }
  std::uint64_t BytesOut() const { return out_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  std::string path_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> in_{0};
  std::atomic<std::uint64_t> out_{0};
};

// Dials path until timeout has passed: while nothing listens there yet (ENOENT, ECONNREFUSED)
// or its backlog is full, it pauses 100 ms (less near the deadline) and tries again; any other
// error returns at once; the deadline gives "Timed out waiting for pipe '%s' to come available".
std::expected<std::shared_ptr<Conn>, Error> DialTimeout(std::string_view path, core::Duration timeout);

// Peers refused since the process started (they ran as another user).
std::uint64_t RefusedPeers();

}  // namespace qs::conduit
