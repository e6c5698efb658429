// The small traffic samplers: connection events, capture statistics, login failures and SYN
// response times, each turned into one Sample per tick of its own ticker subscription.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/aggregator/sample.h"
#include "core/clock.h"
#include "core/queue.h"
#include "core/signal.h"
#include "proto/pcap/stat/stat.h"
#include "proto/tcp/sniffer/handler.h"

namespace qs::queryagent {

using SampleQueue = core::Queue<core::aggregator::Sample>;
using TickQueue = core::Queue<core::WallTime>;

// One login event: 0 blocked, 1 failure, anything else other.
using LoginEvent = std::uint8_t;

// The connection counters, indexed by ConnectionState value (1…9), and the tracked gauge.
struct ConnectionCounts {
  std::array<std::uint64_t, 10> byState{};
  // Opened minus closed; never below 0 (a task restarted mid-run sees closes of connections
  // opened before it started).
  std::int64_t Tracked() const;
  void Add(std::uint8_t state);
  void Put(core::aggregator::Sample& s) const;
};

// Connection events seen over the whole run, readable by other tasks (a capture-file summary).
struct ConnectionTally {
  std::array<std::atomic<std::uint64_t>, 10> byState{};
  std::uint64_t Opened() const;
  std::uint64_t Closed() const;
};

// Connection metrics from the connection tables' events. Ends when either queue is closed.
// tally, when given, sees every event too.
void SampleSnifferEvents(const core::Queue<proto::tcp::sniffer::ConnectionState>& states, const TickQueue& ticks,
                         const SampleQueue& samples, std::uint64_t host_id, bool dry_run,
                         ConnectionTally* tally = nullptr);

// SYN-response times (ns) turned into a rate and a sum of microseconds per tick.
void SampleSynResponseEvents(const core::Queue<std::int64_t>& times, const TickQueue& ticks,
                             const SampleQueue& samples, std::uint64_t host_id, bool dry_run);

using StatsSource = std::function<std::expected<proto::pcap::stat::Stat, core::Error>()>;

struct PacketStatsSettings {
  std::string device;
  std::uint64_t host_id = 0;
  bool host_totals = false;  // the first device also reports the host's byte totals
  bool dry_run = false;
  std::uint64_t scale = 1;
  std::function<std::pair<std::uint64_t, std::uint64_t>()> global_bytes;  // towards servers, from them
  std::function<bool()> alive;  // the database is seen alive
};
// Builds one tick's sample from the statistics (exposed for tests).
void PacketStatsSample(const PacketStatsSettings& s, const proto::pcap::stat::Stat& st,
                       core::aggregator::Sample& out);
// Capture metrics of one device, until the tick queue is closed or the source reaches its end.
void SamplePacketStats(const PacketStatsSettings& s, const StatsSource& stats, const TickQueue& ticks,
                       const SampleQueue& samples);

// Authentication metrics; raises done when the login queue is closed.
void SampleLoginFailureEvents(const core::Queue<LoginEvent>& logins, const TickQueue& ticks,
                              const SampleQueue& samples, std::uint64_t host_id, bool dry_run,
                              const core::Signal& done);

}  // namespace qs::queryagent
