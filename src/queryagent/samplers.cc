/*
 * Turns event queues into one metric Sample per tick. Each event sampler loops on Next, which
 * waits on its input queue and its tick queue at once. An item updates local counters, a tick
 * builds a Sample stamped with the host and the tick time and hands it to the shared queue unless
 * running dry, and a closed queue ends the loop. Connection counters keep growing across ticks,
 * while the SYN and login counters restart after each tick. The packet sampler instead pulls
 * statistics from a source once per tick.
 */
#include "queryagent/samplers.h"

#include <algorithm>
#include <optional>

#include "common/identity.h"
#include "core/batch.h"
#include "core/select.h"
#include "core/telemetry/scrub.h"
#include "log/log.h"

namespace qs::queryagent {

namespace {

using core::aggregator::kTypeGauge;
using core::aggregator::kTypeTotal;
using core::aggregator::Sample;

Sample NewSample(std::uint64_t host, core::WallTime t) {
  Sample s;
  s.Host = host;
  s.Timestamp = core::aggregator::Ts::FromTime(t);
  return s;
}

// The result of Put is discarded, and in a dry run the sample is simply dropped.
void Hand(const SampleQueue& q, Sample s, bool dry_run) {
  if (!dry_run) (void)q.Put(std::move(s));
}

// Waits for an item of in or a tick; answers which, with closed flags.
template <typename T>
struct Step {
  std::optional<T> item;
  std::optional<core::WallTime> tick;
  bool in_closed = false, ticks_closed = false;
};
template <typename T>
Step<T> Next(const core::Queue<T>& in, const TickQueue& ticks) {
  Step<T> st;
  // Whichever receive fires fills item or tick; a receive that yields nothing means that queue is
  // closed.
  core::Select(core::Recv(in,
                          [&](std::optional<T> v) {
                            if (v) {
                              st.item = v;
                            } else {
                              st.in_closed = true;
                            }
                          }),
               core::Recv(ticks, [&](std::optional<core::WallTime> v) {
                 if (v) {
                   st.tick = v;
                 } else {
                   st.ticks_closed = true;
                 }
               }));
  return st;
}

// Indexed by connection state; slot 0 stays empty because state 0 is never counted, and Put reads
// only slots 1…9.
const char* const kStateNames[10] = {nullptr,       "open.syn",   "open.nosyn",    "open.hint",       "close.fin",
                                     "close.rst",   "close.lru",  "close.hint",    "close.decoder",   "encrypted"};

}  // namespace

std::int64_t ConnectionCounts::Tracked() const {
  // Capping each counter at INT64_MAX/8 keeps a sum of five counters in range, since 5 ×
  // INT64_MAX/8 < INT64_MAX.
  auto clamp = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX / 8)); };
  // States 1–3 open a connection and states 4–8 close one; state 9 counts in neither. For example,
  // 4 opens and 6 closes give −2, which is returned as 0.
  const std::int64_t opened = clamp(byState[1]) + clamp(byState[2]) + clamp(byState[3]);
  const std::int64_t closed = clamp(byState[4]) + clamp(byState[5]) + clamp(byState[6]) + clamp(byState[7]) + clamp(byState[8]);
  return std::max<std::int64_t>(opened - closed, 0);
}

void ConnectionCounts::Add(std::uint8_t state) {
  // Values outside 1…9 are ignored, which keeps the index inside byState.
  if (state >= 1 && state <= 9) ++byState[state];
}

void ConnectionCounts::Put(Sample& s) const {
  const std::string prefix = "agents." + std::string(common::AgentMetricName) + ".connections";
  for (int i = 1; i <= 9; ++i) {
    // These are totals since the task started, not since the last tick.
    s.Add(prefix + "." + kStateNames[i] + ".tput", static_cast<double>(byState[static_cast<std::size_t>(i)]), kTypeTotal);
  }
  s.Add(prefix + ".tracked.count", static_cast<double>(Tracked()), kTypeGauge);
}

std::uint64_t ConnectionTally::Opened() const {
  return byState[1].load(std::memory_order_relaxed) + byState[2].load(std::memory_order_relaxed) +
         byState[3].load(std::memory_order_relaxed);
}

std::uint64_t ConnectionTally::Closed() const {
  std::uint64_t n = 0;
  for (int i = 4; i <= 8; ++i) n += byState[static_cast<std::size_t>(i)].load(std::memory_order_relaxed);
  return n;
}

void SampleSnifferEvents(const core::Queue<proto::tcp::sniffer::ConnectionState>& states, const TickQueue& ticks,
                         const SampleQueue& samples, std::uint64_t host_id, bool dry_run, ConnectionTally* tally) {
  ConnectionCounts counts;
  for (;;) {
    auto st = Next(states, ticks);
    // Either queue closing ends the sampler at once.
    if (st.in_closed || st.ticks_closed) return;
    if (st.item) {
      const auto v = static_cast<std::uint8_t>(*st.item);
      counts.Add(v);
      // The tally gets the same range check as Add, so it never indexes past slot 9.
      if (tally != nullptr && v >= 1 && v <= 9) tally->byState[v].fetch_add(1, std::memory_order_relaxed);
      core::PauseWhenDrained(states, core::kConsumerLinger);
    }
    if (st.tick) {
      Sample s = NewSample(host_id, *st.tick);
      counts.Put(s);
      Hand(samples, std::move(s), dry_run);
    }
  }
}

void SampleSynResponseEvents(const core::Queue<std::int64_t>& times, const TickQueue& ticks,
                             const SampleQueue& samples, std::uint64_t host_id, bool dry_run) {
  std::uint64_t count = 0;
  std::int64_t sum_ns = 0;
  for (;;) {
    auto st = Next(times, ticks);
    if (st.in_closed || st.ticks_closed) return;
    if (st.item) {
      ++count;
      // A non-positive time counts as 1000 ns. For example, times of 2000, 0 and 500 sum to 3500
      // ns, which is reported as 3.5 µs with a count of 3.
      const std::int64_t t = *st.item <= 0 ? 1000 : *st.item;
      // On overflow the sum saturates at INT64_MAX instead of wrapping.
      if (__builtin_add_overflow(sum_ns, t, &sum_ns)) sum_ns = INT64_MAX;
    }
    if (st.tick) {
      Sample s = NewSample(host_id, *st.tick);
      s.Add("host.connections.tput", static_cast<double>(count), kTypeGauge);
      s.Add("host.connections.time_us", static_cast<double>(sum_ns) / 1000, kTypeGauge);
      // Both figures restart for each tick.
      count = 0;
      sum_ns = 0;
      Hand(samples, std::move(s), dry_run);
    }
  }
}

void PacketStatsSample(const PacketStatsSettings& s, const proto::pcap::stat::Stat& st, Sample& out) {
  const std::string prefix = "agents.all.libpcap." + core::telemetry::ScrubMetricNameComponent(s.device);
  out.Add(prefix + ".packets_received.tput", st.Received, kTypeTotal);
  out.Add(prefix + ".packets_captured.tput", st.Captured, kTypeTotal);
  out.Add(prefix + ".packets_dropped.tput", st.Dropped, kTypeTotal);
  out.Add(prefix + ".packets_ifdropped.tput", st.IfDropped, kTypeTotal);
  for (const auto& [kind, n] : st.DecodeErr) out.Add(prefix + ".packets_decerr_" + kind + ".tput", n, kTypeTotal);
  out.Add(prefix + ".connections_tracked.count", st.ConnTracked, kTypeGauge);
  // Host byte totals need host_totals set, both callbacks present and the database seen alive;
  // otherwise only the device metrics are added.
  if (s.host_totals && s.global_bytes && s.alive && s.alive()) {
    const auto [received, sent] = s.global_bytes();
    auto scaled = [&](std::uint64_t v) {
      std::uint64_t r;
      // Multiplying by scale saturates to UINT64_MAX on overflow; for example, 100 bytes at scale
      // 8 gives 800.
      return __builtin_mul_overflow(v, s.scale, &r) ? static_cast<double>(UINT64_MAX) : static_cast<double>(r);
    };
    out.Add("host.status.bytes_received", scaled(received), kTypeTotal);
    out.Add("host.status.bytes_sent", scaled(sent), kTypeTotal);
  }
}

void SamplePacketStats(const PacketStatsSettings& s, const StatsSource& stats, const TickQueue& ticks,
                       const SampleQueue& samples) {
  for (core::WallTime t : ticks) {
    auto st = stats();
    if (!st) {
      // An end-of-file error ends the sampler; any other error is logged, and that tick yields no
      // sample.
      if (st.error().IsEof()) return;
      log::Warnf("PacketStats: %s", st.error().String());
      continue;
    }
    Sample out = NewSample(s.host_id, t);
    PacketStatsSample(s, *st, out);
    Hand(samples, std::move(out), s.dry_run);
  }
}

void SampleLoginFailureEvents(const core::Queue<LoginEvent>& logins, const TickQueue& ticks,
                              const SampleQueue& samples, std::uint64_t host_id, bool dry_run,
                              const core::Signal& done) {
  std::uint64_t blocked = 0, failure = 0, other = 0;
  // This is a local copy of the queue handle, so it can be reset once closed without touching the
  // caller's handle.
  core::Queue<LoginEvent> in = logins;
  for (;;) {
    auto st = Next(in, ticks);
    // Closing the tick queue ends the sampler without raising done.
    if (st.ticks_closed) return;
    if (st.in_closed) {
      in = {};
      done.Close();
      return;
    }
    if (st.item) {
      // 0 counts as blocked, 1 as a failure, and any other value as other.
      if (*st.item == 0) {
        ++blocked;
      } else if (*st.item == 1) {
        ++failure;
      } else {
        ++other;
      }
    }
    if (st.tick) {
      Sample s = NewSample(host_id, *st.tick);
      s.Add("host.auth.blocked.tput", static_cast<double>(blocked), kTypeGauge);
      s.Add("host.auth.failure.tput", static_cast<double>(failure), kTypeGauge);
      s.Add("host.auth.other.tput", static_cast<double>(other), kTypeGauge);
      // Login counts restart after each tick.
      blocked = failure = other = 0;
      Hand(samples, std::move(s), dry_run);
    }
  }
}

}  // namespace qs::queryagent
