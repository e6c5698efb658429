// The analytics stage of the run loop: the fan-out of the query events, the per-query metrics
// and statistics tasks, the query log with its flusher, and the connection and login samplers,
// started in their fixed order and wound down stage by stage.
//
//   Analytics a = StartAnalytics(rt, events, samples);   // after the runtime tasks
//   ... capture, with a.connection_states as the tables' connection events ...
//   ... close the events queue ...
//   DrainAnalytics(a);        // statistics done, query samples, logins: in order
//   StopTicker(rt);           // the periodic tasks end; per-query metrics has sent its last sample
//   ... close the samples queue, wait for the sender ...
//   CloseAnalytics(a);        // the query log's last rows reach the file
#pragma once

#include <atomic>
#include <memory>

#include "core/aggregator/sample.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/task.h"
#include "dbagent/metrics.h"
#include "dbagent/querylog.h"
#include "dbagent/stats.h"
#include "proto/mongo/query_event.h"
#include "proto/tcp/sniffer/handler.h"
#include "queryagent/fanout.h"
#include "queryagent/metricsagent/connector.h"
#include "queryagent/samplers.h"
#include "snifferagent/runtime.h"

namespace qs::snifferagent {

// What the analytics' API calls came to, for the operator's view.
struct ApiTally {
  std::atomic<std::uint64_t> digests_sent{0};
  std::atomic<std::uint64_t> errors{0};
};

struct Analytics {
  queryagent::FanOutResult fanout;
  core::Signal statistics_done;
  core::Queue<dbagent::SampleDigestState> digest_states;
  core::Queue<dbagent::QuerySamplePtr> query_samples;  // nil with "disable-sampling"
  core::Signal metrics_agent_done;
  bool has_metrics_agent_done = false;
  // The channel to the metrics agent (not in dry-run): its stop signal, and the server
  // variables it receives, consumed by the decoder's server-variable task.
  std::shared_ptr<queryagent::metricsagent::StopHolder> metrics_agent_stop;
  core::Queue<queryagent::metricsagent::MetricAgentData> metrics_agent_data;
  core::Task server_variables;
  core::Queue<proto::tcp::sniffer::ConnectionState> connection_states;
  core::Queue<queryagent::LoginEvent> login_failures;
  core::Signal login_done;
  std::shared_ptr<dbagent::QueryLog> query_log;
  // What the run added up to: query families for the summary, connection events seen.
  std::shared_ptr<dbagent::RunTally> tally;
  std::shared_ptr<queryagent::ConnectionTally> connections;
  core::Task connection_statistics;
  // With "prometheus-listen": the statistics' published snapshots, the statistics task's
  // decisions and the API calls' outcomes.
  std::shared_ptr<dbagent::SnapshotPublisher> publisher;
  std::shared_ptr<dbagent::DecisionCounts> decisions = std::make_shared<dbagent::DecisionCounts>();
  std::shared_ptr<ApiTally> api = std::make_shared<ApiTally>();
};

// Run-loop steps 6 (query log), 9 (query samples), 10 (the metrics-agent connector), 14 (fan-out), 15 (digest states),
// 17 (per-query metrics), 18 (digest tracker), 19 (per-query statistics), 20 (connection statistics) and 22 (login failures).
Analytics StartAnalytics(const Runtime& rt, const proto::mongo::EventQueue& events,
                         const core::Queue<core::aggregator::Sample>& samples);

// Shutdown steps 3 to 10, once the events queue is closed.
void DrainAnalytics(Analytics& a);

// After the ticker has stopped: the query log is flushed a last time and closed.
void CloseAnalytics(Analytics& a);

}  // namespace qs::snifferagent
