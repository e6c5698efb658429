// Connections to the aggregator agent.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qs::core::aggregator {

using core::Error;

// The error NewClient gives for local stream sockets, which this agent does not use; the
// address chooser skips such addresses at once.
inline constexpr std::string_view kSocketTypeNotSupported = "socket type not supported by OS";
// The address that selects the in-process test sink.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

class Client {
 public:
  virtual ~Client() = default;
  // The destination, for statistics lines.
  virtual std::string Addr() const = 0;
  virtual void Close() = 0;
  // True for datagram transports: every Write is one message.
  virtual bool IsPacketOriented() const = 0;
  // Forgets a broken connection so that the next Write reconnects.
  virtual void Reset() = 0;
  // Bytes written; fewer than data.size() is a short write.
  virtual std::expected<size_t, Error> Write(std::span<const std::byte> data) = 0;
};

// network: "udp", "udp4", "udp6", "unix" (always fails with kSocketTypeNotSupported) or
// "auto" ("unix" for addresses starting with "/", else "udp"). The address kDummyAddress gives
// the dummy client whatever the network, emptying its buffer. Any other network is a
// programming error and throws core::Panic.
std::expected<std::unique_ptr<Client>, Error> NewClient(std::string_view network, std::string_view address);

// Everything written to the dummy client since the last NewClient of it; a line end is added
// after each write that does not end with one. Program-wide.
std::string DummyBuffer();

}  // namespace qs::core::aggregator
