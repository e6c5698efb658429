// The operator's metrics endpoint and status page of the run loop ("prometheus-listen"): the
// statistics' snapshots and the agent's health figures, read where they already are.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/aggregator/sample.h"
#include "core/queue.h"
#include "opsview/server.h"
#include "proto/mongo/query_event.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "snifferagent/analytics.h"
#include "snifferagent/opts/options.h"

namespace qs::snifferagent {

// The live connection tables, as the capture starts them.
class CaptureBoard {
 public:
  void Add(std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer> t);
  std::vector<std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer>> Tables() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer>> tables_;
};

// Null when "prometheus-listen" is empty or the listener could not start (logged). A listener
// on an address other than loopback is started with a warning.
std::unique_ptr<opsview::Server> StartOperatorView(const opts::Options& o, const Analytics& a,
                                                   const proto::mongo::EventQueue& events,
                                                   const core::Queue<core::aggregator::Sample>& samples,
                                                   std::shared_ptr<CaptureBoard> capture);

}  // namespace qs::snifferagent
