/*
 * Sums the per-result decode error counts into one total and formats it alongside the capture
 * counters as a single line.
 */
#include "proto/pcap/stat/stat.h"

#include "format/format.h"

namespace qs::proto::pcap::stat {

std::uint64_t Stat::DecodeErrTotal() const {
  std::uint64_t sum = 0;
  // The sum is kept in 64 bits, so several 32-bit counts near their limit don't wrap.
  for (const auto& [name, count] : DecodeErr) sum += count;
  return sum;
}

std::string Stat::String() const {
  return format::Sprintf("Captured: %d, DecodeErr: %v, Received: %d, Dropped: %d, IfDropped: %d", Captured,
                         DecodeErrTotal(), Received, Dropped, IfDropped);
}

}  // namespace qs::proto::pcap::stat
