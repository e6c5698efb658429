// Capture variants for testing stream reassembly: the same TCP conversations with segments
// reordered, duplicated, retransmitted late, or re-sent together with new bytes, so that a
// consumer can show it rebuilds the same byte streams. Also synthetic captures of many short
// connections. Ethernet captures (IPv4 and IPv6) only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qs::tools::tcpvariants {

struct Frame {
  std::int64_t sec = 0;
  std::int64_t usec = 0;
  std::uint32_t wire_len = 0;
  std::vector<std::uint8_t> data;
};

struct Capture {
  int dlt = 1;
  int snaplen = 262144;
  std::vector<Frame> frames;
};

std::expected<Capture, std::string> ReadCapture(const std::string& path);
std::expected<void, std::string> WriteCapture(const std::string& path, const Capture& c);

enum Kind : unsigned {
  kReorder = 1,     // a segment moves behind the next one of its direction
  kDuplicate = 2,   // a segment is captured twice in a row
  kRetransmit = 4,  // a copy of a segment comes again after the other side has answered
  kCoalesce = 8,    // a segment is followed by one re-sending it together with the next one
  kSplit = 16,      // a segment is cut into two to four smaller ones (as a smaller MSS would)
  kAll = 31,
};

// The capture with about `rate` of its payload segments changed by each kind asked for.
Capture MakeVariant(const Capture& in, unsigned kinds, std::uint64_t seed, double rate = 0.3);

// conns short connections from distinct clients to 10.0.0.5:27017: handshake, one request and
// its reply (each a small wire message), and a FIN from the client for every `fin_every`th.
Capture Synthesize(std::uint32_t conns, std::uint32_t fin_every = 2);

}  // namespace qs::tools::tcpvariants
