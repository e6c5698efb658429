// Capture files as a capture source: a connection table reading a capture file once, from start
// to end, on the test device (addresses 127.0.0.1 and ::1) with the usual capture filter.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/queue.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/sniffer.h"

namespace qs::qsdump::client {

// A table over the capture file. Errors: "OpenOffline(%s,nil) failed: %s", or the filter
// set-up's error.
std::expected<std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer>, core::Error> NewTcpDumpSniffer(
    const std::string& file, std::string_view binding, bool supportIPv6, int vlanLevel, int vlanId,
    bool captureResponses, unsigned subsampling, core::Queue<std::chrono::nanoseconds> synResponseChan,
    proto::tcp::sniffer::TcpConnectionHandlerFactory factory);

}  // namespace qs::qsdump::client
