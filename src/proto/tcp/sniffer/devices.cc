/*
 * Works out which capture devices to sniff and which server address:port pairs ("binds") each one
 * watches, then opens a libpcap handle per device and installs a BPF filter built from those
 * binds. Interface lists and name resolution come from a process-wide NetEnv, either the system
 * one or one set through SetNetEnv. GetCaptureDevices chooses device names, DenormalizeBindings
 * turns the comma-separated binding text into concrete binds per device, and
 * NewTcpConnectionSniffer opens the handle and hands it to TcpConnectionSniffer::setup. setup
 * composes and applies the filter and resets the sniffer's connection state.
 */
#include "proto/tcp/sniffer/devices.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>

#include "format/format.h"
#include "log/log.h"

namespace qs::proto::tcp::sniffer {

using sys::ps::IP;

namespace {

// Serializes every read and replacement of env, so Env and SetNetEnv may race across threads.
std::mutex env_mu;
NetEnv* env = nullptr;  // guarded by env_mu

// Builds the system environment on first use and returns a copy, so callers use it outside the
// lock and a later SetNetEnv leaves copies already taken unchanged.
NetEnv Env() {
  std::lock_guard lk(env_mu);
  if (env == nullptr) env = new NetEnv(SystemNetEnv());
  return *env;
}

// getifaddrs yields one entry per address, so entries are grouped by name into one OsInterface
// each; the flags come from an interface's first entry only.
std::expected<std::vector<OsInterface>, Error> SystemInterfaces() {
  ifaddrs* all = nullptr;
  // errno still holds the getifaddrs failure here, since nothing runs between the call and
  // strerror.
  if (getifaddrs(&all) != 0) return std::unexpected(Error(format::Sprintf("getifaddrs: %s", std::strerror(errno))));
  std::vector<OsInterface> out;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const OsInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      OsInterface i;
      i.name = a->ifa_name;
      const unsigned f = a->ifa_flags;
      // Maps the OS IFF_* bits onto this code's own bit values 1 to 32, the same ones FlagText
      // names, e.g. IFF_UP|IFF_LOOPBACK becomes 5.
      i.flags = ((f & IFF_UP) ? 1u : 0u) | ((f & IFF_BROADCAST) ? 2u : 0u) | ((f & IFF_LOOPBACK) ? 4u : 0u) |
                ((f & IFF_POINTOPOINT) ? 8u : 0u) | ((f & IFF_MULTICAST) ? 16u : 0u) | ((f & IFF_RUNNING) ? 32u : 0u);
      out.push_back(std::move(i));
      it = out.end() - 1;
    }
    // The interface is recorded before this check, so a name whose entries carry no address still
    // appears, with an empty address list.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
      it->addrs.push_back(IP::V4(b[0], b[1], b[2], b[3]));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      it->addrs.push_back(IP::V6(b));
    }
  }
  freeifaddrs(all);
  return out;
}

// pcap addresses of any length other than 4 or 16 bytes give nullopt and are skipped by callers.
std::optional<IP> FromPcap(const pcap::IPAddress& a) {
  auto b = a.Bytes();
  if (b.size() == 4) return IP::V4(b[0], b[1], b[2], b[3]);
  if (b.size() == 16) {
    std::array<std::uint8_t, 16> x;
    std::copy(b.begin(), b.end(), x.begin());
    return IP::V6(x);
  }
  return std::nullopt;
}

// Joins the set bits in a fixed order, e.g. 5 gives "up|loopback" and 0 gives "0"; bits above 32
// are not named.
std::string FlagText(std::uint32_t flags) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {1, "up"}, {2, "broadcast"}, {4, "loopback"}, {8, "pointtopoint"}, {16, "multicast"}, {32, "running"}};
  std::string out;
  for (auto [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out.empty() ? "0" : out;
}

// Keeps empty fields: "a,,b" gives "a", "", "b", and an empty string gives one empty element.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(',', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Strips only ASCII spaces; tabs and other whitespace stay.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Device-binds log lines are written at their level unless quiet; quiet ones go nowhere.
struct Logger {
  // Set once at construction; when true, every method below drops its message.
  bool quiet;
  template <class... A>
  void Info(log::Fmt f, const A&... a) const {
    if (!quiet) log::Writef(log::kInfo, f, a...);
  }
  template <class... A>
  void Warn(log::Fmt f, const A&... a) const {
    if (!quiet) log::Writef(log::kWarn, f, a...);
  }
  template <class... A>
  void Debug(log::Fmt f, const A&... a) const {
    if (!quiet) log::Writef(log::kDebug, f, a...);
  }
  template <class... A>
  void InfoLn(const A&... a) const {
    if (!quiet) log::Writeln(log::kInfo, a...);
  }
  template <class... A>
  void DebugLn(const A&... a) const {
    if (!quiet) log::Writeln(log::kDebug, a...);
  }
};

std::vector<std::string> IPTexts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

struct Sniffable {
  std::vector<IP> addrs;
  bool loopback = false;
};

// Matches the pcap device by exact name; an unknown name gives no addresses and loopback false,
// with only a log line.
Sniffable SniffableAddresses(std::string_view device, bool ipv6, const Logger& lg) {
  Sniffable out;
  auto all = Env().findAllDevs();
  const pcap::Interface* dev = nullptr;
  if (all) {
    for (const auto& d : *all) {
      if (d.Name == device) {
        dev = &d;
        break;
      }
    }
  }
  if (dev == nullptr) {
    lg.Info("no iface matches %s", device);
    return out;
  }
  out.loopback = (dev->Flags & pcap::Interface::kFlagLoopback) != 0;
  if (dev->Addresses.empty()) lg.Info("iface %s has no addr", device);
  auto add = [&](const IP& ip) {
    if (std::find(out.addrs.begin(), out.addrs.end(), ip) == out.addrs.end()) out.addrs.push_back(ip);
  };
  for (const auto& a : dev->Addresses) {
    auto ip = FromPcap(a);
    if (!ip) continue;
    // IPv4 224.0.0.x, or IPv6 ff0X with scope nibble 2, e.g. ff02::1.
    const bool link_local_mc = ip->is_v4 ? (ip->bytes[0] == 224 && ip->bytes[1] == 0 && ip->bytes[2] == 0)
                                         : (ip->bytes[0] == 0xff && (ip->bytes[1] & 0x0f) == 0x02);
    const bool unusable = ip->IsLinkLocalUnicast() || link_local_mc || ip->IsMulticast() || ip->IsUnspecified();
    if (!unusable) {
      add(*ip);
      continue;
    }
    const std::string text = ip->String();
    if (out.loopback && (text == "0.0.0.0" || text.starts_with("169.254."))) {
      lg.Info("iface %s will be used to sniff localhost", device);
      add(IP::V4(127, 0, 0, 1));
      // Parse of this fixed literal is dereferenced without a check.
      if (ipv6) add(*IP::Parse("::1"));
    }
  }
  if (out.addrs.empty()) {
    std::vector<std::string> listed;
    for (const auto& a : dev->Addresses) listed.push_back(a.String());
    lg.Info("iface %s does not have sniffable addresses: %v", device, listed);
  } else {
    lg.Info("iface %s has addr: %v", device, IPTexts(out.addrs));
  }
  return out;
}

// Host and port of an element ("h:p", "[h]:p"), the host resolved when it is a name; IPv4
// preferred among a name's addresses.
std::expected<Bind, Error> ResolveTCPAddr(std::string_view element) {
  // The last colon splits host from port, so "[::1]:80" gives host "::1" and port 80, while "80"
  // with no colon is an error.
  const std::size_t colon = element.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(Error(format::Sprintf("address %s: missing port in address", element)));
  std::string_view host = element.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto port = sys::ps::ParsePort(element.substr(colon + 1));
  if (!port) return std::unexpected(Error(format::Sprintf("address %s: invalid port", element)));
  // A literal IP is used as is, with no lookup.
  if (auto ip = IP::Parse(host)) return Bind{*ip, *port};
  // An empty host, as in ":80", means the IPv4 wildcard 0.0.0.0.
  if (host.empty()) return Bind{IP::V4(0, 0, 0, 0), *port};
  auto ips = Env().resolve(std::string(host));
  if (!ips) return std::unexpected(ips.error());
  if (ips->empty()) return std::unexpected(Error(format::Sprintf("lookup %s: no such host", host)));
  // Among resolved addresses the first IPv4 one wins; only a name with no IPv4 address takes the
  // first entry, e.g. an IPv6 one.
  for (const auto& ip : *ips) {
    if (ip.is_v4) return Bind{ip, *port};
  }
  return Bind{ips->front(), *port};
}

// exchange(true) returns the old value, so each of these lets its guarded log run once per process
// even when threads race.
std::atomic<bool> interfaceReportDone{false};
std::atomic<bool> pcapPackageLogged{false};

// Logs two views of the interfaces, one from pcap and one from the OS, each as one line, or warns
// when a list fails or is empty.
void InterfaceReport() {
  auto devs = Env().findAllDevs();
  if (!devs) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error().String());
  } else if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const auto& d : *devs) line += format::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", d.Name, FlagText(d.Flags), d.Addresses);
    log::Printf("%s", line);
  }
  auto ifs = Env().osInterfaces();
  if (!ifs) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", ifs.error().String());
  } else if (ifs->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const auto& i : *ifs) line += format::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", i.name, FlagText(i.flags), IPTexts(i.addrs));
    log::Printf("%s", line);
  }
}

}  // namespace

// The production environment: pcap for capture devices, getifaddrs for OS interfaces, the system
// resolver for host names.
NetEnv SystemNetEnv() { return NetEnv{pcap::FindAllDevs, SystemInterfaces, sys::ps::SystemResolve}; }

// Deletes the old environment under the same lock Env takes; copies already returned by Env are
// independent values and keep working.
void SetNetEnv(NetEnv e) {
  std::lock_guard lk(env_mu);
  delete env;
  env = new NetEnv(std::move(e));
}

// Shows e.g. "lo(IsLoopback A | B)", where A and B are the binds' own text; "Error " marks a set
// Err.
std::string Netdevice::String() const {
  std::string binds;
  for (std::size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) binds += " | ";
    binds += Binds[i].String();
  }
  std::string flags = Err ? "Error " : "";
  if (IsLoopback) flags += "IsLoopback ";
  return format::Sprintf("%s(%s%s)", Name, flags, binds);
}

// The pattern is a regex searched anywhere in OS interface names, so "eth" matches "eth0" and
// "veth1"; an invalid regex or a failed listing gives an empty result.
std::vector<IP> SniffableDeviceIPs(const std::string& pattern, bool ipv6) {
  std::vector<IP> out;
  std::regex re;
  try {
    re = std::regex(pattern);
  } catch (const std::regex_error&) {
    return out;
  }
  auto ifs = Env().osInterfaces();
  if (!ifs) return out;
  for (const auto& i : *ifs) {
    if (!std::regex_search(i.name, re)) continue;
    for (const auto& ip : i.addrs) {
      // Only global unicast addresses count, and IPv6 ones only when ipv6 is on.
      if (!ip.IsGlobalUnicast() || (!ip.is_v4 && !ipv6)) continue;
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  }
  return out;
}

std::vector<std::string> parseIfaceBinding(std::string_view text, bool ipv6) {
  std::vector<std::string> out;
  bool warn = false;
  for (std::string_view element : SplitComma(text)) {
    const std::size_t colon = element.rfind(':');
    // The port follows the last colon, so a pattern may itself hold colons; an element with no
    // colon, or one at either end, is flagged and skipped.
    if (colon == std::string_view::npos || colon == 0 || colon == element.size() - 1) {
      warn = true;
      continue;
    }
    const std::string_view pattern = Trim(element.substr(0, colon));
    const std::string_view port_text = Trim(element.substr(colon + 1));
    auto port = sys::ps::ParsePort(port_text);
    // Ports 0 and 65535 are rejected along with an empty pattern or an unparsable port.
    if (pattern.empty() || !port || *port == 0 || *port == 65535) {
      warn = true;
      continue;
    }
    for (const IP& ip : SniffableDeviceIPs(std::string(pattern), ipv6)) {
      const std::string t = ip.String();
      std::string b = t.find(':') != std::string::npos ? format::Sprintf("[%s]:%d", t, *port) : format::Sprintf("%s:%d", t, *port);
      if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
    }
  }
  // Valid elements still contribute when others are bad; only the log level differs. A pattern
  // that matches no address is not flagged.
  if (warn) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", text, out);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", text, out);
  }
  return out;
}

// Lists pcap devices and keeps the names to monitor; a listing failure returns an error, which
// GetCaptureDevices treats as no devices.
std::expected<std::vector<std::string>, Error> NetworkDevices() {
  if (!pcapPackageLogged.exchange(true)) log::Printf("Using pcap package to list network interfaces");
  auto devs = Env().findAllDevs();
  if (!devs) return std::unexpected(Error(format::Sprintf("Cannot list network interfaces: %v", devs.error().String())));
  std::vector<std::string> out;
  for (const auto& d : *devs) {
    // Up devices with an address, and the loopback device; never the "any" pseudo-device.
    const bool loop = (d.Flags & pcap::Interface::kFlagLoopback) != 0;
    const bool up = (d.Flags & pcap::Interface::kFlagUp) != 0;
    const bool monitored = d.Name != kAnyDevice && (loop || (up && !d.Addresses.empty()));
    log::Debugf("%s <Iface: %s> <Flags: %s> <Desc: %s> <Addrs: %v>", monitored ? "Monitoring" : "Ignoring", d.Name,
                FlagText(d.Flags), d.Description, d.Addresses);
    if (monitored) out.push_back(d.Name);
  }
  return out;
}

// Turns binding text into concrete binds for one device: first it picks the device's candidate
// addresses, then each element is resolved and either kept or spread over those addresses.
DeviceBinds DenormalizeBindings(std::string_view bindingText, bool ipv6, bool quiet, std::string_view device) {
  const Logger lg{quiet};
  DeviceBinds out;
  out.device = std::string(device);
  lg.Info("bindingscsv %s iface %s", bindingText, device);
  std::vector<IP> addrs;
  // The test device has a fixed pair of addresses and needs no lookup.
  if (device == kTestDevice) {
    addrs = {IP::V4(127, 0, 0, 1), *IP::Parse("::1")};
    lg.Info("testing device addr: %v", IPTexts(addrs));
  } else if (device == kAnyDevice) {
    auto ifs = Env().osInterfaces();
    if (ifs) {
      for (const auto& i : *ifs) {
        for (const auto& ip : i.addrs) addrs.push_back(ip);
      }
    }
    if (!ifs || addrs.empty()) {
      const std::string why = ifs ? "" : ifs.error().String();
      lg.Warn("iface %s error retrieving addresses: %s", device, why);
      out.err = Error(format::Sprintf("iface %s error retrieving addresses: %s", device, why));
      return out;
    }
    lg.Info("iface %s addresses: %v", device, IPTexts(addrs));
  } else {
    Sniffable s = SniffableAddresses(device, ipv6, lg);
    out.isLoopback = s.loopback;
    // A named device with no sniffable addresses returns here with no binds and err unset.
    if (s.addrs.empty()) return out;
    addrs = std::move(s.addrs);
  }

  bool v4capable = false, v6capable = false;
  for (const auto& ip : addrs) {
    if (ip.is_v4) {
      v4capable = true;
    } else {
      v6capable = true;
      // An IPv6 wildcard address also counts as IPv4-capable.
      if (ip.IsUnspecified()) v4capable = true;
    }
  }
  if (!v4capable && !v6capable) {
    const std::string msg = format::Sprintf("iface %s does not support IPv4 nor IPv6", device);
    lg.Info("%s", msg);
    out.err = Error(msg);
    return out;
  }

  std::vector<Bind> binds;
  for (std::string_view element : SplitComma(bindingText)) {
    auto addr = ResolveTCPAddr(element);
    if (!addr) {
      lg.Warn("Unable to resolve TCP address %s: %s", element, addr.error().String());
      continue;
    }
    Bind b = *addr;
    if (b.ip.is_v4) {
      if (!v4capable) {
        lg.InfoLn("ResolveTCPAddr", element, "=>", b.String(), "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      lg.InfoLn("ResolveTCPAddr", element, "=>", b.String(), "(IPv4)");
    } else if (ipv6 && v6capable) {
      lg.InfoLn("ResolveTCPAddr", element, "=>", b.String(), "(IPv6)");
    } else if (b.ip.IsUnspecified()) {
      Bind v4{IP::V4(0, 0, 0, 0), b.port};
      lg.InfoLn("ResolveTCPAddr", element, "=>", b.String(), "(IPv6) =>", v4.String(), "(IPv4)");
      b = v4;
    } else {
      lg.InfoLn("ResolveTCPAddr", element, "=>", b.String(), "(IPv6) -- skipping (specific IPv6)");
      continue;
    }
    if (b.ip.IsUnspecified()) {
      lg.DebugLn("tcpAddr IP IsUnspecified");
      for (const IP& a : addrs) {
        if (a.is_v4) {
          lg.DebugLn("if", a.String(), "ip", a.String(), "(IPv4)");
          binds.push_back({a, b.port});
        } else if (!b.ip.is_v4) {
          lg.DebugLn("if", a.String(), "ip", a.String(), "(IPv6)");
          binds.push_back({a, b.port});
        } else {
          lg.DebugLn("if", a.String(), "ip", a.String(), "(IPv6) -- skipping (bind is IPv4)");
        }
      }
    } else {
      lg.Debug(b.ip.is_v4 ? "ip %s (IPv4)" : "ip %s (IPv6)", b.ip.String());
      binds.push_back(b);
    }
  }
  std::sort(binds.begin(), binds.end(), [](const Bind& x, const Bind& y) { return x.String() < y.String(); });
  binds.erase(std::unique(binds.begin(), binds.end(), [](const Bind& x, const Bind& y) { return x.String() == y.String(); }),
              binds.end());
  for (const Bind& b : binds) lg.Info(b.ip.is_v4 ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", b.String());
  out.binds = std::move(binds);
  return out;
}

// An explicit capture device is used alone; otherwise every monitored pcap device is tried.
// Devices whose DenormalizeBindings set err are left out.
std::vector<Netdevice> GetCaptureDevices(std::string_view captureDevice, std::string_view bindingText, bool ipv6,
                                         bool quiet) {
  // The interface report runs only on the first call in the process.
  if (!interfaceReportDone.exchange(true)) InterfaceReport();
  std::vector<std::string> names;
  if (!captureDevice.empty()) {
    names.emplace_back(captureDevice);
  } else if (auto nd = NetworkDevices()) {
    names = std::move(*nd);
  }
  std::vector<Netdevice> out;
  for (const auto& name : names) {
    DeviceBinds d = DenormalizeBindings(bindingText, ipv6, quiet, name);
    if (d.err) continue;
    out.push_back(Netdevice{d.device, std::move(d.binds), d.isLoopback, std::nullopt});
  }
  // The loopback device also watches every other device's binds: local clients may reach a
  // server's external address over it.
  for (auto& lo : out) {
    if (!lo.IsLoopback) continue;
    for (const auto& other : out) {
      if (other.IsLoopback) continue;
      for (const Bind& b : other.Binds) {
        // Duplicates are found by bind text; binds copied from several devices are added once.
        const bool have = std::any_of(lo.Binds.begin(), lo.Binds.end(), [&](const Bind& x) { return x.String() == b.String(); });
        if (!have) lo.Binds.push_back(b);
      }
    }
  }
  return out;
}

// libpcap options must be set before Activate, so the order here is fixed; each failure after
// Create closes the handle before returning the error.
std::expected<std::unique_ptr<pcap::Pcap>, Error> CustomPcapOpenLive(const std::string& device, int bufferSize,
                                                                     int snaplen, bool promisc, int timeoutMs) {
  auto h = pcap::Pcap::Create(device);
  if (!h) {
    log::Warnln("Create failed:", h.error().String());
    return std::unexpected(h.error());
  }
  auto fail = [&](const char* label, const Error& e) -> std::expected<std::unique_ptr<pcap::Pcap>, Error> {
    log::Warnln(label, e.String());
    (*h)->Close();
    return std::unexpected(e);
  };
  if (auto r = (*h)->SetBufferSize(bufferSize); !r) return fail("SetBufferSize failed:", r.error());
  if (auto r = (*h)->SetSnaplen(snaplen); !r) return fail("SetSnaplen failed:", r.error());
  if (promisc) {
    // Failing to enter promiscuous mode only warns; the capture still opens.
    if (auto r = (*h)->SetPromisc(1); !r) log::Warnln("Cannot set promiscuous mode");
  }
  // Timeouts below kMinCaptureTimeoutMs are raised to it, e.g. 0 becomes kMinCaptureTimeoutMs.
  if (auto r = (*h)->SetTimeout(std::max(timeoutMs, kMinCaptureTimeoutMs)); !r) return fail("SetTimeout failed:", r.error());
  if (auto r = (*h)->Activate(); !r) return fail("Activate failed:", r.error());
  return std::move(*h);
}

std::expected<ComposedFilter, Error> composeBPF(bool ipv6, int vlanLevel, int vlanId, unsigned subsampling,
                                               bool captureResponses, std::int32_t linkType, const Netdevice& dev) {
  (void)ipv6;
  (void)captureResponses;
  // A device with no binds or with an error gets no filter, so binds left empty by
  // DenormalizeBindings fail here.
  if (dev.Binds.empty() || dev.Err) return std::unexpected(Error(format::Sprintf("composeBPF error: %v", dev.String())));
  ComposedFilter out;
  out.hasIPv6 = std::any_of(dev.Binds.begin(), dev.Binds.end(), [](const Bind& b) { return b.IsIPv6(); });
  // With any IPv6 bind the plain "tcp" keyword covers both families; otherwise the filter is
  // limited to IPv4 TCP.
  const std::string prefix = out.hasIPv6 ? "tcp and (" : "ip proto \\tcp and (";
  const unsigned n = std::min(subsampling, 8u);
  std::string mask;
  // Subsampling n keeps connections whose client port has its low n bits zero, about one in 2^n;
  // n=3 gives "&7". n=8 leaves the mask empty, so the whole low byte must be zero.
  if (n >= 1 && n <= 7) mask = format::Sprintf("&%d", (1u << n) - 1);
  const bool one_port = std::all_of(dev.Binds.begin(), dev.Binds.end(), [&](const Bind& b) { return b.port == dev.Binds[0].port; });
  std::string body;
  // With several binds on one port and no subsampling the filter is shortened, e.g. "(dst port 80
  // and (dst host A or dst host B)) or (src port 80 and (src host A or src host B))".
  if (one_port && dev.Binds.size() > 1 && n == 0) {
    std::string h;
    for (std::size_t i = 0; i < dev.Binds.size(); ++i) {
      if (i > 0) h += " or ";
      h += format::Sprintf("dst host %s", dev.Binds[i].ip.String());
    }
    std::string s = h;
    // Every "dst" in the host list becomes "src"; the search resumes past each replacement.
    for (std::size_t p = s.find("dst"); p != std::string::npos; p = s.find("dst", p + 3)) s.replace(p, 3, "src");
    const int port = dev.Binds[0].port;
    body = format::Sprintf("(dst port %d and (%s)) or (src port %d and (%s))", port, h, port, s);
  } else {
    for (std::size_t i = 0; i < dev.Binds.size(); ++i) {
      if (i > 0) body += " or ";
      const Bind& b = dev.Binds[i];
      const std::string a = b.ip.String();
      if (n > 0 && b.ip.is_v4) {
        // tcp[1] is the low byte of the source port, the client's port on packets to the server,
        // and tcp[3] the low byte of the destination port on replies. Only IPv4 binds are
        // subsampled.
        body += format::Sprintf("(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
                                a, b.port, mask, a, b.port, mask);
      } else {
        body += format::Sprintf("(dst host %s and dst port %d) or (src host %s and src port %d)", a, b.port, a, b.port);
      }
    }
  }
  std::string f = prefix + body + ")";
  if (vlanLevel > 0) {
    if (linkType == pcap::pkt::kLinkTypeEthernet) {
      // In libpcap each vlan keyword shifts decoding offsets for the rest of the expression, so
      // each added clause reaches one tag deeper. Level 1 with id 5 gives "(f) or ((vlan 5) and
      // (f))".
      const std::string g = "(" + f + ")";
      std::string v = g;
      for (int i = 0; i < vlanLevel; ++i) {
        if (i == 0 && vlanId != 0) {
          v += format::Sprintf(" or ((vlan %d) and %s)", vlanId, g);
        } else {
          v += format::Sprintf(" or (vlan and %s)", g);
        }
      }
      f = v;
    } else {
      // On any link type other than Ethernet, VLAN clauses are left out and only a log line
      // records it.
      log::Println("Cannot support VLAN in", dev.Name, "due to DLT:", linkType, "!= DLT_EN10MB");
    }
  }
  out.filter = std::move(f);
  return out;
}

// Closes the handle on either filter failure. The SnifferError flag is false when composing fails
// and shows whether the binds held IPv6 when applying fails.
std::expected<void, SnifferError> TcpConnectionSniffer::setup(bool ipv6, int vlanLevel, int vlanId,
                                                              TcpConnectionHandlerFactory factory, unsigned subsampling,
                                                              bool captureResponses, const std::string& device,
                                                              std::vector<Bind> binds, bool isLoopback,
                                                              const std::optional<Error>& deviceErr) {
  device_ = device;
  const Netdevice dev{device, binds, isLoopback, deviceErr};
  linkType_ = handle_->Datalink();
  auto composed = composeBPF(ipv6, vlanLevel, vlanId, subsampling, captureResponses, linkType_, dev);
  if (!composed) {
    handle_->Close();
    return std::unexpected(SnifferError{composed.error(), false});
  }
  std::string filter = composed->filter;
  auto n = handle_->Setfilter(filter);
  // Only the unknown-protocol error gets one retry, with "ip proto \tcp" swapped for "tcp"; any
  // other error, or a second failure, ends setup.
  if (!n && n.error().kind() == Error::Kind::kFilterUnknownProtocol) {
    // A filter compiler that does not know the escaped protocol name gets the plain form.
    if (const auto p = filter.find("ip proto \\tcp"); p != std::string::npos) {
      filter.replace(p, std::string_view("ip proto \\tcp").size(), "tcp");
      n = handle_->Setfilter(filter);
    }
  }
  if (!n) {
    handle_->Close();
    return std::unexpected(SnifferError{
        Error(format::Sprintf("Error: setting filter [%s] on %s failed: %s", filter, device, n.error().String())),
        composed->hasIPv6});
  }
  log::Printf("[%s] Applying filter [%d]: %s", device, *n, filter);
  // The endpoints go to the handle only when the filter is exactly host and port matching, since
  // VLAN and subsampling clauses admit or drop frames these endpoints cannot express.
  if (vlanLevel == 0 && subsampling == 0) {
    // Without VLAN or subsampling clauses the filter admits exactly the TCP traffic to and from
    // the binds: a capture file's reader may pass such frames without running the filter.
    std::vector<pcap::FilterEndpoint> endpoints;
    for (const Bind& b : binds) {
      if (auto ip = pcap::IPAddress::Parse(b.ip.String())) endpoints.push_back({*ip, b.port});
    }
    handle_->SetFilterEndpoints(std::move(endpoints));
  }
  {
    // Connections and owners are cleared under the lock shared by all sniffers, before the new
    // factory and binds are stored.
    std::lock_guard lk(internal::SniffersLock());
    connections_.Clear();
    for (auto& c : owners_) c.reset();
  }
  handlerFactory_ = std::move(factory);
  supportIPv6_ = ipv6;
  captureResponses_ = captureResponses;
  isLoopback_ = isLoopback;
  bindings_ = std::move(binds);
  return {};
}

std::expected<std::shared_ptr<TcpConnectionSniffer>, SnifferError> NewTcpConnectionSniffer(
    const Netdevice& dev, int bufferSize, int snaplen, int timeoutMs, bool ipv6, int vlanLevel, int vlanId,
    bool captureResponses, unsigned subsampling, SnifferSettings settings,
    TcpConnectionHandlerFactory factory) {
  // Promiscuous mode is always off for these handles.
  auto h = CustomPcapOpenLive(dev.Name, bufferSize, snaplen, false, timeoutMs);
  if (!h) return std::unexpected(SnifferError{Error(format::Sprintf("Openlive(%s) failed: %s", dev.Name, h.error().String())), false});
  auto t = TcpConnectionSniffer::New(std::make_unique<pcap::LibpcapTcpPacketGenerator>(std::move(*h)), std::move(settings));
  // setup closes the handle on failure, so the error is passed on without further cleanup.
  if (auto r = t->setup(ipv6, vlanLevel, vlanId, std::move(factory), subsampling, captureResponses, dev.Name, dev.Binds,
                        dev.IsLoopback, dev.Err);
      !r) {
    return std::unexpected(r.error());
  }
  return t;
}

}  // namespace qs::proto::tcp::sniffer
