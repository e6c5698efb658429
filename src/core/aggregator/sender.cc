#include "core/aggregator/sender.h"

#include <algorithm>
#include <utility>

#include "core/select.h"
#include "core/telemetry/scrub.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::core::aggregator {

std::string MetricsSentName(std::string_view agent_name) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

namespace internal {
namespace {

// Text datagrams are cut after the line that takes them past this size.
constexpr size_t kTextFlushSize = 507;
constexpr size_t kTextBufferSize = 1016;

}  // namespace

SampleWriter::SampleWriter(Client& client, std::string_view agent_name)
    : client_(client), metrics_sent_name_(MetricsSentName(agent_name)) {
  text_.reserve(kTextBufferSize);
}

void SampleWriter::Observations(const Sample& s) {
  obs_.clear();
  if (s.Points.empty()) return;
  for (const auto& [name, p] : s.Points) {
    if (name == metrics_sent_name_) continue;  // ours replaces a producer's
    obs_.push_back(Observation{.Host = s.Host, .Name = p.Name, .Value = p.Value, .Type = p.Type, .Timestamp = s.Timestamp});
  }
  obs_.push_back(Observation{.Host = s.Host,
                             .Name = metrics_sent_name_,
                             .Value = static_cast<double>(s.Points.size()),
                             .Type = kTypeCount,
                             .Timestamp = s.Timestamp});
}

void SampleWriter::Write(std::span<const std::byte> data, size_t count, bool packet) {
  stats_.metrics += count;
  stats_.bytes += data.size();
  ++stats_.writes;
  const auto n = client_.Write(data);
  if (n && *n == data.size()) return;
  ++stats_.write_errors;
  if (!n) {
    stats_.last_error = n.error();
  } else if (packet) {
    stats_.last_error = core::Error(format::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes",
                                                      count, data.size(), *n));
  } else {
    stats_.last_error =
        core::Error(format::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", data.size(), *n));
  }
  client_.Reset();
}

void SampleWriter::SendPackets(const Sample& s) {
  Observations(s);
  std::span<const Observation> rest(obs_);
  while (!rest.empty()) {
    const BinbufResult r = EncodeObservationsBinbuf(rest, packet_);
    stats_.skipped += r.skipped;
    if (r.consumed == 0) {
      // Only this observation cannot be sent; the rest of the sample still can.
      ++stats_.skipped;
      stats_.last_error = core::Error("encodeObservationsBinbuf returned 0");
      rest = rest.subspan(1);
      continue;
    }
    rest = rest.subspan(r.consumed);
    if (r.encoded > 0) Write(std::span<const std::byte>(packet_.data(), r.size), r.encoded, true);
  }
}

void SampleWriter::SendLines(const Sample& s) {
  Observations(s);
  text_.clear();
  size_t lines = 0;
  const auto flush = [&] {
    Write(std::as_bytes(std::span<const char>(text_.data(), text_.size())), lines, false);
    text_.clear();
    lines = 0;
  };
  for (const Observation& o : obs_) {
    EncodeObservation(o, text_);
    ++lines;
    if (text_.size() > kTextFlushSize) {
      flush();
    } else {
      text_ += '\n';
    }
  }
  if (!text_.empty()) flush();
}

void SampleWriter::LogStats(std::string_view prefix, bool exiting) {
  const std::string addr = client_.Addr();
  log::Printf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)", prefix, addr,
              exiting ? " (exiting)" : "", stats_.metrics, stats_.bytes, stats_.writes, stats_.write_errors,
              stats_.last_error);
  if (stats_.skipped > 0) {
    log::Warnf("%s(%s): skipped %d metrics whose names do not fit the packet format (more than %d bytes)", prefix, addr,
               stats_.skipped, kMaxNameLength);
  }
}

void PacketPacer::OnSample(Sample s, WallTime now) {
  const auto into = now - std::chrono::floor<std::chrono::seconds>(now);
  if (s.Timestamp < Ts::FromTime(now)) {
    writer_.SendPackets(s);
  } else if (into < kFlushAfter) {
    pending_.push_back(std::move(s));
  } else {
    Flush();
    writer_.SendPackets(s);
  }
}

void PacketPacer::OnStep(WallTime now) {
  const auto into = now - std::chrono::floor<std::chrono::seconds>(now);
  if (into <= kStep || pending_.empty()) return;
  if (into > kFlushAfter) {
    Flush();
    return;
  }
  writer_.SendPackets(pending_.front());
  pending_.pop_front();
}

void PacketPacer::Flush() {
  for (const Sample& s : pending_) writer_.SendPackets(s);
  pending_.clear();
}

}  // namespace internal

namespace {

std::unique_ptr<Client> MustCreateClient(const std::string& address) {
  auto c = NewClient("auto", address);
  if (!c) log::Fatalln("unable to create client for", address, ":", c.error());
  return std::move(*c);
}

// The next time after now on the grid start + k * period.
WallTime NextAfter(WallTime t, Duration period, WallTime now) {
  if (t > now) return t;
  return t + ((now - t) / period + 1) * period;
}

// After the wall clock was stepped back, a schedule point can lie far ahead; without this the
// steps (and with them the pending samples) would wait for the clock to catch up.
WallTime NotBeyond(WallTime t, Duration period, WallTime now) { return t - now > period ? now + period : t; }

void Finish(Client& client, const std::optional<Signal>& done) {
  client.Close();
  if (done) done->Close();
}

}  // namespace

void SendToAggregator(Queue<Sample> samples, std::optional<Signal> done, std::string address,
                      std::string_view agent_name, const SenderOptions& opts) {
  constexpr std::string_view kPrefix = "SendToAggregator";
  const auto client = MustCreateClient(address);
  internal::SampleWriter writer(*client, agent_name);
  wallclock::Clock& clock = *opts.clock;
  WallTime next_stats = clock.Now() + opts.stats_interval;
  Queue<WallTime> wake = clock.At(next_stats);
  for (bool open = true; open;) {
    if (const WallTime t = NotBeyond(next_stats, opts.stats_interval, clock.Now()); t != next_stats) {
      next_stats = t;
      wake = clock.At(next_stats);
    }
    Select(Recv(samples,
                [&](std::optional<Sample> s) {
                  if (!s) {
                    open = false;
                  } else {
                    writer.SendLines(*s);
                  }
                }),
           Recv(wake, [&] {
             const WallTime now = clock.Now();
             if (now >= next_stats) {
               writer.LogStats(kPrefix, false);
               writer.Stats().Reset();
               next_stats = NextAfter(next_stats, opts.stats_interval, now);
             }
             wake = clock.At(next_stats);
           }));
  }
  writer.LogStats(kPrefix, true);
  Finish(*client, done);
}

void SendGobsToAggregator(Queue<Sample> samples, std::optional<Signal> done, std::string address,
                          std::string_view agent_name, const SenderOptions& opts) {
  constexpr std::string_view kPrefix = "sendGobsToAggregatorPacket";
  using internal::PacketPacer;
  const auto client = MustCreateClient(address);
  internal::SampleWriter writer(*client, agent_name);
  PacketPacer pacer(writer);
  wallclock::Clock& clock = *opts.clock;

  const WallTime start = clock.Now();
  WallTime next_stats = start + opts.stats_interval;
  Duration first = PacketPacer::kStep;
  if (opts.first_step_delay) {
    first = *opts.first_step_delay;
  } else {
    // Agents on one host start their steps at different moments of the second.
    std::mt19937_64 rng(static_cast<uint64_t>(start.time_since_epoch().count()));
    first = Duration(std::uniform_int_distribution<int64_t>(0, PacketPacer::kStep.count() - 1)(rng));
  }
  (void)clock.At(start + first).Get();
  WallTime next_step = start + first + PacketPacer::kStep;

  Queue<WallTime> wake;
  WallTime wake_at{};
  for (bool open = true; open;) {
    const WallTime before = clock.Now();
    next_step = NotBeyond(next_step, PacketPacer::kStep, before);
    next_stats = NotBeyond(next_stats, opts.stats_interval, before);
    const WallTime target = std::min(next_step, next_stats);
    if (!wake || target != wake_at) {
      wake = clock.At(target);
      wake_at = target;
    }
    Select(Recv(samples,
                [&](std::optional<Sample> s) {
                  if (!s) {
                    open = false;
                  } else {
                    pacer.OnSample(std::move(*s), clock.Now());
                  }
                }),
           Recv(wake, [&] {
             wake = Queue<WallTime>();
             const WallTime now = clock.Now();
             if (now >= next_step) {
               pacer.OnStep(now);
               next_step = NextAfter(next_step, PacketPacer::kStep, now);
             }
             if (now >= next_stats) {
               writer.LogStats(kPrefix, false);
               writer.Stats().Reset();
               next_stats = NextAfter(next_stats, opts.stats_interval, now);
             }
           }));
  }
  pacer.Flush();
  writer.LogStats(kPrefix, true);
  Finish(*client, done);
}

}  // namespace qs::core::aggregator
