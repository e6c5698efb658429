#include "qsdump/client/client.h"

#include "format/format.h"
#include "proto/pcap/generator.h"
#include "proto/pcap/pcap.h"
#include "proto/tcp/sniffer/devices.h"

namespace qs::qsdump::client {

namespace sniffer = proto::tcp::sniffer;

std::expected<std::shared_ptr<sniffer::TcpConnectionSniffer>, core::Error> NewTcpDumpSniffer(
    const std::string& file, std::string_view binding, bool supportIPv6, int vlanLevel, int vlanId,
    bool captureResponses, unsigned subsampling, core::Queue<std::chrono::nanoseconds> synResponseChan,
    sniffer::TcpConnectionHandlerFactory factory) {
  auto handle = proto::pcap::Pcap::OpenOffline(file);
  if (!handle) {
    return std::unexpected(core::Error(format::Sprintf("OpenOffline(%s,nil) failed: %s", file, handle.error().String())));
  }
  auto table = sniffer::TcpConnectionSniffer::New(
      std::make_unique<proto::pcap::LibpcapTcpPacketGenerator>(std::move(*handle)), std::move(synResponseChan));
  // An unspecified bind watches the test device's addresses; a specific one stays as it is.
  const std::string device(sniffer::kTestDevice);
  auto binds = sniffer::DenormalizeBindings(binding, supportIPv6, true, device);
  if (auto r = table->setup(supportIPv6, vlanLevel, vlanId, std::move(factory), subsampling, captureResponses, device,
                            std::move(binds.binds), binds.isLoopback, binds.err);
      !r) {
    return std::unexpected(r.error().err);
  }
  return table;
}

}  // namespace qs::qsdump::client
