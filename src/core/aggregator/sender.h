// Delivery of metric samples to the aggregator agent: one sender task takes samples off the
// samples queue until it is closed, turns each into observations and writes them as datagrams,
// in the binary packet format (paced within each second) or in the text line format.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/aggregator/client.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/sample.h"
#include "core/clock.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/wallclock/wallclock.h"

namespace qs::core::aggregator {

using namespace std::chrono_literals;

// Capacity of the run loop's samples queue.
inline constexpr size_t kSamplesQueueSize = 400;

struct SenderOptions {
  // Where "now" comes from for pacing and for the statistics period.
  wallclock::Clock* clock = &wallclock::System();
  Duration stats_interval = 10min;
  // Delay before the first pacing step; random below the step when absent.
  std::optional<Duration> first_step_delay;
};

// The text sender: lines gathered into datagrams of a little over 507 bytes at most (the last
// line may make one longer). Creating the client failing is fatal (exit status 1). When the
// samples queue is closed it logs its exit statistics, closes the client and, if given, raises
// done.
void SendToAggregator(Queue<Sample> samples, std::optional<Signal> done, std::string address,
                      std::string_view agent_name, const SenderOptions& opts = {});

// The binary sender: packets of at most kMaxPacketSize bytes, the samples of each second
// spread over its first three quarters. Otherwise as SendToAggregator.
void SendGobsToAggregator(Queue<Sample> samples, std::optional<Signal> done, std::string address,
                          std::string_view agent_name, const SenderOptions& opts = {});

// "agents." + the scrubbed agent name + ".metrics_sent.count": the count of points each sample
// had, added to every non-empty sample.
std::string MetricsSentName(std::string_view agent_name);

namespace internal {

// Counters behind the statistics lines.
struct SenderStats {
  uint64_t metrics = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t write_errors = 0;
  // Observations left out: names too long for the binary length byte, or too long for a packet.
  uint64_t skipped = 0;
  std::optional<core::Error> last_error;

  void Reset() { *this = SenderStats{}; }
};

// Turns samples into observations and writes them; reused buffers keep its steady state free
// of allocations.
class SampleWriter {
 public:
  SampleWriter(Client& client, std::string_view agent_name);

  // Binary: successive packets of at most kMaxPacketSize bytes.
  void SendPackets(const Sample& s);
  // Text: lines gathered into datagrams.
  void SendLines(const Sample& s);

  SenderStats& Stats() { return stats_; }
  // "<prefix>(<addr>)[ (exiting)]: cntMetrics=..." and, when observations were skipped, a
  // second line saying how many.
  void LogStats(std::string_view prefix, bool exiting);

 private:
  // Fills obs_ from s: one observation per point plus the metrics-sent count.
  void Observations(const Sample& s);
  void Write(std::span<const std::byte> data, size_t count, bool packet);

  Client& client_;
  std::string metrics_sent_name_;
  std::vector<Observation> obs_;
  std::array<std::byte, kMaxPacketSize> packet_{};
  std::string text_;
  SenderStats stats_;
};

// The pacing of the binary sender, apart from its task so it can be driven step by step.
// Samples of the current second wait in a pending list and leave one per step between 29 ms
// and 725 ms into the second; late ones go at once.
class PacketPacer {
 public:
  static constexpr Duration kStep = 29ms;
  static constexpr Duration kFlushAfter = 725ms;

  explicit PacketPacer(SampleWriter& writer) : writer_(writer) {}

  void OnSample(Sample s, WallTime now);
  void OnStep(WallTime now);
  void Flush();
  size_t Pending() const { return pending_.size(); }

 private:
  SampleWriter& writer_;
  std::deque<Sample> pending_;
};

}  // namespace internal
}  // namespace qs::core::aggregator
