// Capture statistics of one capture source.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qs::proto::pcap::stat {

struct Stat {
  // Frames the decoder rejected, by result name ("short", "eth", ...); only non-zero counts.
  std::map<std::string, std::uint32_t> DecodeErr;
  std::uint32_t Captured = 0;     // frames the capture library handed over, decoded or not
  std::uint32_t Received = 0;     // the library's received count
  std::uint32_t Dropped = 0;      // dropped for lack of room in the kernel buffer
  std::uint32_t IfDropped = 0;    // dropped by the interface
  std::uint32_t ConnTracked = 0;  // filled in by the connection table

  // Sum of all DecodeErr counts.
  std::uint64_t DecodeErrTotal() const;

  // "Captured: %d, DecodeErr: %v, Received: %d, Dropped: %d, IfDropped: %d", DecodeErr as its total.
  std::string String() const;
};

}  // namespace qs::proto::pcap::stat
