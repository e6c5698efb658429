// A stand-in for the aggregator agent in tests: a UDP listener on 127.0.0.1 that decodes the
// datagrams the agent sends, in either wire format, into records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::tools::aggregator_standin {

struct Record {
  uint64_t host = 0;
  std::string name;
  double value = 0;  // for timings ('t') in nanoseconds, as the producer gave it
  uint8_t type = 0;
  std::optional<uint32_t> ts;  // binary packets only: the text format carries no time

  friend bool operator==(const Record&, const Record&) = default;
  std::string String() const;
};

// One binary packet; every length and count is checked against the datagram.
std::expected<std::vector<Record>, std::string> DecodeBinaryPacket(std::span<const std::byte> packet);
// One datagram of text lines ("[host ]name value type", separated by line feeds).
std::expected<std::vector<Record>, std::string> DecodeTextDatagram(std::string_view text);
// Either format: a datagram whose first two bytes give its own length is a binary packet.
std::expected<std::vector<Record>, std::string> DecodeDatagram(std::span<const std::byte> datagram);

class Listener {
 public:
  // Binds 127.0.0.1 on the given port, by default an ephemeral one.
  static std::expected<Listener, std::string> Open(uint16_t port = 0);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>", an address for the agent's options.
  std::string Address() const;

  // The next datagram, or nullopt when none arrives within the timeout.
  std::optional<std::vector<std::byte>> Receive(std::chrono::milliseconds timeout);
  // Decodes datagrams until n records were read (empty datagrams, the agent's probes, are
  // counted and skipped) or no datagram arrives within the timeout. A datagram that does not
  // decode is an error.
  std::expected<std::vector<Record>, std::string> ReceiveRecords(size_t n, std::chrono::milliseconds timeout);
  size_t EmptyDatagrams() const { return empty_; }

 private:
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
  size_t empty_ = 0;
};

}  // namespace qs::tools::aggregator_standin
