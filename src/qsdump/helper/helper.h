// The capture helper as a capture source: a helper program captures on "any" on the agent's
// behalf and writes a capture stream into a pipe; a connection table reads the stream.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "qsdump/helper/exe.h"

namespace qs::qsdump::helper {

// The helper's arguments after its name: "-i" "any" "-B" <buffer in KiB, rounded down> "-s"
// <snaplen> "-q" "-p" "-n" "-w" "-" "-f" <filter>. KiB is the unit the helpers on this system
// read "-B" in.
std::vector<std::string> HelperArgs(std::int64_t bufferBytes, std::int64_t snaplen, std::string_view filter);

// The device name of the helper's table.
inline constexpr std::string_view kHelperDevice = "helper";

// Starts the helper from exe and returns a table over its stream (link type as the stream says;
// no filter on the handle: the helper filters). When the table's Run ends, the helper is
// killed ("sniffer exited, killing helper"); when the helper ends, "qs-dump finished with exit
// code: %v" is logged and the process interrupts itself (the stop-signal path). Errors: the
// filter's, "error creating pipe: %s", "Pcap Helper exec %q failed: %s", "OpenOffline<%q>
// failed: %s".
std::expected<std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer>, core::Error> NewTcpDumpHelper(
    std::shared_ptr<const CheckedExe> exe, std::string_view binding, std::int64_t bufferBytes, std::int64_t snaplen,
    bool supportIPv6, int vlanLevel, int vlanId, bool captureResponses, unsigned subsampling,
    proto::tcp::sniffer::SnifferSettings settings, proto::tcp::sniffer::TcpConnectionHandlerFactory factory);

}  // namespace qs::qsdump::helper
