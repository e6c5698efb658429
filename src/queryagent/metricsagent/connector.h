// The connector to the companion metrics agent: one local connection over which query samples
// go out and server variables come in, reconnecting for as long as the agent runs.
//
//   auto holder = std::make_shared<StopHolder>();
//   GoRobust("ConnectToMetrics", [=] { ConnectToMetrics(samples, done, settings, data, holder); });
//   ... at shutdown: close samples; holder->Close(); done.Wait();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/records.h"
#include "conduit/channel.h"
#include "core/queue.h"
#include "core/signal.h"
#include "queryagent/metricsagent/records.h"

namespace qs::queryagent::metricsagent {

using QuerySamplePtr = std::shared_ptr<const apiclient::QuerySample>;

inline constexpr std::size_t kMetricAgentDataCapacity = 512;

// The socket path: run_dir, "<name>_<host id>" and "ipc" joined and cleaned.
std::string PipeAddress(std::string_view run_dir, std::string_view name, std::uint64_t host_id);

// Where the connector leaves the channel's stop signal for the run loop. A Close that comes
// before the connector has set it is remembered and takes effect when it is set, so that a
// shutdown racing the connector's start never waits for a channel nobody will stop.
class StopHolder {
 public:
  void Set(const conduit::MultiClose& stop);
  void Close();

 private:
  std::mutex mu_;
  std::optional<conduit::MultiClose> stop_;
  bool closed_ = false;
};

struct ConnectSettings {
  std::string run_dir;
  std::string agent_name;  // the metrics agent's name, "metrics-agent-name"
  std::uint64_t host_id = 0;
  // Overrides for tests: the dial, retry and back-off timings.
  conduit::ChannelSettings channel;
  // Absent: the body runs under the process's restart policy.
  conduit::TaskStarter starter;
};

// The activity that reads server variables and puts each with a non-zero type on data.
conduit::CommFunc CollectServerVars(core::Queue<MetricAgentData> data);

// A sample taken from the queue but not written because the connection broke waits here for
// the next connection.
struct PendingSample {
  QuerySamplePtr sample;
};

// The activity that writes every query sample onto the connection.
conduit::CommFunc ForwardSamples(core::Queue<QuerySamplePtr> samples, std::shared_ptr<PendingSample> pending);

// Runs the channel until it is done, then raises metrics_agent_done. samples nil: only the
// server variables are read.
void ConnectToMetrics(core::Queue<QuerySamplePtr> samples, core::Signal metrics_agent_done, const ConnectSettings& settings,
                      core::Queue<MetricAgentData> data, const std::shared_ptr<StopHolder>& holder);

}  // namespace qs::queryagent::metricsagent
