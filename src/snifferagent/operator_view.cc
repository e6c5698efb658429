/*
 * Starts the operator view's HTTP server for metrics and the status page, and keeps the list of
 * capture tables it reports on. The live capture adds each table to the CaptureBoard as the table
 * is made; the health sources read that list under the board's mutex. StartOperatorView returns
 * null when no listen address or no publisher is set, and also, after a warning, when the address
 * does not parse or the server fails to start. Otherwise it registers a snapshot source and health
 * sources: process health, per-device capture counters, decoder drops, and queue, fan-out,
 * decision and API counters.
 */
#include "snifferagent/operator_view.h"

#include <string>

#include "common/identity.h"
#include "log/log.h"
#include "proto/mongo/connection.h"

namespace qs::snifferagent {

namespace {

using opsview::HealthPoint;
using Kind = HealthPoint::Kind;

// A metric name is the agent's metric name, an underscore and the suffix; for example, a metric
// name "agent" and the suffix "queue_depth" give "agent_queue_depth".
std::string Name(std::string_view suffix) {
  std::string n(common::AgentMetricName);
  n.append("_").append(suffix);
  return n;
}

HealthPoint Point(std::string_view suffix, std::string help, Kind kind, double value,
                  std::vector<std::pair<std::string, std::string>> labels = {}) {
  return HealthPoint{Name(suffix), std::move(help), kind, std::move(labels), value};
}

// Counters arrive as 64-bit integers, and health points carry doubles.
double D(std::uint64_t v) { return static_cast<double>(v); }

}  // namespace

void CaptureBoard::Add(std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> t) {
  std::lock_guard lk(mu_);
  tables_.push_back(std::move(t));
}

std::vector<std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer>> CaptureBoard::Tables() const {
  std::lock_guard lk(mu_);
  // Returns a copy taken under the lock, so callers iterate over it without holding mu_ while Add
  // may still run.
  return tables_;
}

std::unique_ptr<opsview::Server> StartOperatorView(const opts::Options& o, const Analytics& a,
                                                   const proto::mongo::EventQueue& events,
                                                   const core::Queue<core::aggregator::Sample>& samples,
                                                   std::shared_ptr<CaptureBoard> capture) {
  // A missing address or publisher means no endpoint at all, with no warning.
  if (o.prometheus_listen.empty() || !a.publisher) return nullptr;
  auto addr = opsview::ParseListen(o.prometheus_listen);
  if (!addr) {
    log::Warnf("%s; metrics endpoint disabled", addr.error().String());
    return nullptr;
  }
  // A non-loopback address is still served; it only draws a warning.
  if (!addr->loopback) {
    log::Warnf("prometheus-listen %s is not a loopback address: metrics and the status page are reachable from "
               "other hosts",
               o.prometheus_listen);
  }

  opsview::Sources src;
  src.snapshot = [p = a.publisher] { return p->Latest(); };
  src.health.push_back(opsview::ProcessHealth);
  // Capture: each device's packet counts, decode errors and tracked connections.
  src.health.push_back([capture](std::vector<HealthPoint>& out) {
    std::uint64_t evicted = 0, failed = 0;
    // A table without packet statistics yet still adds to the evicted and failed sums but emits no
    // per-device points.
    for (const auto& t : capture->Tables()) {
      evicted += t->EvictedConnections();
      failed += t->DecoderFailures();
      const auto st = t->GetPacketStats();
      if (!st) continue;
      const std::vector<std::pair<std::string, std::string>> dev{{"device", t->Device()}};
      out.push_back(Point("capture_packets_received_total", "Packets the capture library received", Kind::kCounter,
                          st->Received, dev));
      out.push_back(Point("capture_packets_captured_total", "Packets the capture library handed over",
                          Kind::kCounter, st->Captured, dev));
      out.push_back(Point("capture_packets_dropped_total", "Packets dropped for lack of room in the kernel buffer",
                          Kind::kCounter, st->Dropped, dev));
      out.push_back(Point("capture_packets_if_dropped_total", "Packets dropped by the interface", Kind::kCounter,
                          st->IfDropped, dev));
      out.push_back(Point("capture_connections_tracked", "Connections the table tracks", Kind::kGauge,
                          st->ConnTracked, dev));
      // One counter per decode error kind, labelled with both the device and the kind.
      for (const auto& [kind, n] : st->DecodeErr) {
        out.push_back(Point("capture_decode_errors_total", "Frames the packet decoder rejected, by kind",
                            Kind::kCounter, n, {{"device", t->Device()}, {"kind", kind}}));
      }
    }
    // These totals are summed across every table and carry no labels.
    out.push_back(Point("capture_evicted_connections_total", "Connections closed early to make room in a full table",
                        Kind::kCounter, D(evicted)));
    out.push_back(Point("capture_failed_decoders_total", "Connections dropped because their decoder failed",
                        Kind::kCounter, D(failed)));
  });
  // The decoders' drop counters.
  src.health.push_back([](std::vector<HealthPoint>& out) {
    // The counters are process-wide and read fresh on each call, giving one point per kind under a
    // single metric name with a kind label.
    const auto d = proto::mongo::DecoderDropCounts();
    const std::pair<const char*, std::uint64_t> kinds[] = {
        {"corrupted_stream", d.corruptedStreams}, {"discarded_request", d.discardedRequests},
        {"evicted_request", d.evictedRequests},   {"unmatched_reply", d.unmatchedReplies},
        {"evicted_cursor", d.evictedCursors}};
    for (const auto& [kind, n] : kinds) {
      out.push_back(Point("decoder_drops_total", "What the wire decoders gave up, by kind", Kind::kCounter, D(n),
                          {{"kind", kind}}));
    }
  });
  // Connections, queues, fan-out losses, decisions and API outcomes.
  src.health.push_back([events, samples, fanout = a.fanout.outputs, dropped = a.fanout.dropped,
                        states = a.digest_states, query_samples = a.query_samples, connections = a.connections,
                        decisions = a.decisions, api = a.api, tally = a.tally](std::vector<HealthPoint>& out) {
    // connections, dropped, tally, decisions and api are each checked before use; when one is
    // null, only its points are left out.
    if (connections) {
      out.push_back(Point("connections_opened_total", "Connections the capture saw open", Kind::kCounter,
                          D(connections->Opened())));
      out.push_back(Point("connections_closed_total", "Connections the capture saw close", Kind::kCounter,
                          D(connections->Closed())));
    }
    // Emits one gauge labelled with the queue name; fan-out outputs are named by their index, such
    // as fanout_0.
    const auto depth = [&](const std::string& q, std::size_t len) {
      out.push_back(Point("queue_depth", "Items waiting in an internal queue", Kind::kGauge, D(len), {{"queue", q}}));
    };
    depth("events", events.Len());
    depth("samples", samples.Len());
    depth("digest_states", states.Len());
    depth("query_samples", query_samples.Len());
    for (std::size_t i = 0; i < fanout.size(); ++i) depth("fanout_" + std::to_string(i), fanout[i].Len());
    if (dropped) {
      for (std::size_t i = 0; i < dropped->size(); ++i) {
        // Each counter is loaded on its own with relaxed order, with no ordering between the
        // outputs.
        out.push_back(Point("fanout_lost_events_total", "Query events a fan-out output lost for lack of room",
                            Kind::kCounter, D((*dropped)[i].load(std::memory_order_relaxed)),
                            {{"output", std::to_string(i)}}));
      }
    }
    if (tally) {
      std::uint64_t lost = 0;
      {
        // tags_lost is read under the tally's own mutex and copied out, so the lock is released
        // before the point is built.
        std::lock_guard lk(tally->mu);
        lost = tally->tags_lost;
      }
      out.push_back(Point("query_tags_lost_total", "Query tags lost to a full tag queue", Kind::kCounter, D(lost)));
    }
    // All six digest, sample and API points need both decisions and api; with either one missing,
    // none of them is emitted.
    if (!decisions || !api) return;
    out.push_back(Point("digests_queued_total", "New query digests queued for the API", Kind::kCounter,
                        D(decisions->Of(dbagent::kStateDigestQueued))));
    out.push_back(Point("digests_queue_full_total", "Query digests lost for now to a full digest queue",
                        Kind::kCounter, D(decisions->Of(dbagent::kStateDigestQueueFull))));
    out.push_back(Point("digests_sent_total", "Query digests the API accepted", Kind::kCounter,
                        D(api->digests_sent.load(std::memory_order_relaxed))));
    out.push_back(Point("samples_sent_total", "Query samples handed to the metrics-agent channel", Kind::kCounter,
                        D(decisions->Of(dbagent::kStateSampleSent))));
    out.push_back(Point("samples_lost_total", "Query samples lost to a full queue", Kind::kCounter,
                        D(decisions->Of(dbagent::kStateSampleLost))));
    out.push_back(Point("api_errors_total", "API calls of the analytics that failed", Kind::kCounter,
                        D(api->errors.load(std::memory_order_relaxed))));
  });

  auto srv = opsview::Server::Start(*addr, std::move(src));
  // A server that fails to start is handled like a bad address: a warning and no endpoint.
  if (!srv) {
    log::Warnf("%s; metrics endpoint disabled", srv.error().String());
    return nullptr;
  }
  log::Printf("serving metrics and the status page on http://%s/", addr->civet);
  return std::move(*srv);
}

}  // namespace qs::snifferagent
