// Capture source B of the run loop: the capture helper ("pcap-helper") captures on the agent's
// behalf and a connection table reads its stream.
#pragma once

#include "core/queue.h"
#include "proto/tcp/sniffer/handler.h"
#include "snifferagent/capturefile.h"
#include "snifferagent/snifferagent.h"

namespace qs::snifferagent {

// "creating %s sniffer agent with capture helper: %s", the table over the helper's stream (fatal
// "error running helper: %s" when it cannot be made), configured from cs and the options, its
// connection events going to connection_states, run on this task until the stream ends. The
// helper is the one the start-up check accepted; unchecked, it is checked here (status 9 and
// "pcap-helper %q invalid: %s" on failure).
FileRunResult RunHelperTable(const std::string& binding, const CaptureSettings& cs,
                             proto::tcp::sniffer::TcpConnectionHandlerFactory factory,
                             const core::Queue<proto::tcp::sniffer::ConnectionState>& connection_states);

}  // namespace qs::snifferagent
