// Capture devices and what each must watch: the per-device binds computed from the binding
// list, the device list, the live opener, and the capture filter that lets only the watched
// TCP traffic through.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "proto/pcap/pcap.h"
#include "proto/tcp/sniffer/bind.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "sys/ps/ps.h"

namespace qs::proto::tcp::sniffer {

// The test device of capture files: addresses 127.0.0.1 and ::1.
inline constexpr std::string_view kTestDevice = "QStestDEV";
// All addresses of the host (the capture helper).
inline constexpr std::string_view kAnyDevice = "any";
// Shortest read time-out a live handle gets, in milliseconds.
inline constexpr int kMinCaptureTimeoutMs = 10;

// One capture device with its work.
struct Netdevice {
  std::string Name;
  std::vector<Bind> Binds;
  bool IsLoopback = false;
  std::optional<Error> Err;

  // "name(Error IsLoopback a:p | b:p)", each of the first two parts only when it applies.
  std::string String() const;
};

// One interface of the operating system's list (not libpcap's).
struct OsInterface {
  std::string name;
  std::uint32_t flags = 0;  // up 1, broadcast 2, loopback 4, pointtopoint 8, multicast 16, running 32
  std::vector<sys::ps::IP> addrs;
};

// Where device lists and names come from; replaceable so tests can describe any host.
struct NetEnv {
  std::function<std::expected<std::vector<pcap::Interface>, Error>()> findAllDevs;
  std::function<std::expected<std::vector<OsInterface>, Error>()> osInterfaces;
  sys::ps::Resolver resolve;
};
// The host's own (libpcap, getifaddrs, getaddrinfo).
NetEnv SystemNetEnv();
// Replaces the environment for the whole process (tests); SystemNetEnv() restores it.
void SetNetEnv(NetEnv env);

// Every global unicast address of the interfaces whose name the pattern matches (anywhere in
// the name); IPv6 ones only with ipv6. A pattern that does not compile matches nothing.
std::vector<sys::ps::IP> SniffableDeviceIPs(const std::string& pattern, bool ipv6);

// Expands "binding-add-interfaces" ("ifaceRegex:port,...") into bind strings.
std::vector<std::string> parseIfaceBinding(std::string_view text, bool ipv6);

// Names of the capture devices to use when "capture-device" is empty.
std::expected<std::vector<std::string>, Error> NetworkDevices();

struct DeviceBinds {
  std::string device;
  std::vector<Bind> binds;
  bool isLoopback = false;
  std::optional<Error> err;
};
// The binds a device must watch for a binding list.
DeviceBinds DenormalizeBindings(std::string_view bindingText, bool ipv6, bool quiet, std::string_view device);

// The capture devices with their binds (loopback devices also watch every other device's).
std::vector<Netdevice> GetCaptureDevices(std::string_view captureDevice, std::string_view bindingText, bool ipv6,
                                         bool quiet);

// Opens and activates a live handle; failures are logged with their step.
std::expected<std::unique_ptr<pcap::Pcap>, Error> CustomPcapOpenLive(const std::string& device, int bufferSize,
                                                                     int snaplen, bool promisc, int timeoutMs);

struct ComposedFilter {
  std::string filter;
  bool hasIPv6 = false;
};
std::expected<ComposedFilter, Error> composeBPF(bool ipv6, int vlanLevel, int vlanId, unsigned subsampling,
                                               bool captureResponses, std::int32_t linkType, const Netdevice& dev);

// A table on a live device, with its filter installed.
std::expected<std::shared_ptr<TcpConnectionSniffer>, SnifferError> NewTcpConnectionSniffer(
    const Netdevice& dev, int bufferSize, int snaplen, int timeoutMs, bool ipv6, int vlanLevel, int vlanId,
    bool captureResponses, unsigned subsampling, SnifferSettings settings,
    TcpConnectionHandlerFactory factory);

}  // namespace qs::proto::tcp::sniffer
