#include "proto/tcp/sniffer/devices.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "proto/pcap/generator.h"
#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::tcp::sniffer {
namespace {

using sys::ps::IP;

pcap::IPAddress PA(const char* s) { return *pcap::IPAddress::Parse(s); }
IP I(const char* s) { return *IP::Parse(s); }
Bind B(const char* ip, std::uint16_t port) { return Bind{I(ip), port}; }

// A host with eth0 (10.0.0.5, 2001:db8::5), wlan0 (only link-local), and the loopback device,
// which libpcap lists last carrying what the test gives it.
class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override { Use({PA("127.0.0.1"), PA("::1")}); }
  void TearDown() override { SetNetEnv(SystemNetEnv()); }

  void Use(std::vector<pcap::IPAddress> lo_addrs) {
    std::vector<pcap::Interface> devs;
    pcap::Interface eth;
    eth.Name = "eth0";
    eth.Flags = pcap::Interface::kFlagUp;
    eth.Addresses = {PA("10.0.0.5"), PA("2001:db8::5"), PA("fe80::1")};
    devs.push_back(eth);
    pcap::Interface wlan;
    wlan.Name = "wlan0";
    wlan.Flags = pcap::Interface::kFlagUp;
    wlan.Addresses = {PA("fe80::2")};
    devs.push_back(wlan);
    pcap::Interface lo;
    lo.Name = "lo";
    lo.Flags = pcap::Interface::kFlagUp | pcap::Interface::kFlagLoopback;
    lo.Addresses = std::move(lo_addrs);
    devs.push_back(lo);
    std::vector<OsInterface> os = {
        {"lo", 1 | 4 | 32, {I("127.0.0.1"), I("::1")}},
        {"eth0", 1 | 2 | 16 | 32, {I("10.0.0.5"), I("2001:db8::5"), I("fe80::1")}},
        {"eth1", 1 | 2 | 16 | 32, {I("192.168.7.9"), I("10.0.0.5")}},
        {"docker0", 1 | 2, {I("172.17.0.1")}},
    };
    SetNetEnv(NetEnv{[devs] { return std::expected<std::vector<pcap::Interface>, Error>(devs); },
                     [os] { return std::expected<std::vector<OsInterface>, Error>(os); },
                     [](const std::string& host) -> std::expected<std::vector<IP>, Error> {
                       if (host == "db1") return std::vector<IP>{I("2001:db8::9"), I("10.0.0.9")};
                       return std::unexpected(Error("lookup " + host + ": no such host"));
                     }});
  }

  static std::vector<std::string> Texts(const std::vector<Bind>& b) {
    std::vector<std::string> out;
    for (const auto& x : b) out.push_back(x.String());
    return out;
  }
};

TEST_F(FakeHost, DenormalizeBindings) {
  struct Case {
    const char* binding;
    bool ipv6;
    const char* device;
    std::vector<std::string> want;
    bool loopback = false;
  };
  const Case cases[] = {
      // [::] with IPv6 off is taken as 0.0.0.0: every IPv4 address of the device.
      {"[::]:27017", false, "eth0", {"10.0.0.5:27017"}},
      // 0.0.0.0 is IPv4: the device's IPv6 address is skipped.
      {"0.0.0.0:27017", true, "eth0", {"10.0.0.5:27017"}},
      {"[::]:27017", true, "eth0", {"10.0.0.5:27017", "[2001:db8::5]:27017"}},
      // Specific binds stay as they are, sorted by text and without repeats.
      {"10.0.0.6:1,10.0.0.5:27017,10.0.0.6:1", false, "eth0", {"10.0.0.5:27017", "10.0.0.6:1"}},
      {"[2001:db8::7]:27017", false, "eth0", {}},  // specific IPv6 without IPv6 support
      {"[2001:db8::7]:27017", true, "eth0", {"[2001:db8::7]:27017"}},
      {"db1:27017", false, "eth0", {"10.0.0.9:27017"}},  // a name: its IPv4 address
      {"nohost:27017,10.0.0.5:1", false, "eth0", {"10.0.0.5:1"}},
      // Only link-local addresses: nothing to sniff.
      {"0.0.0.0:27017", true, "wlan0", {}},
      {"0.0.0.0:27017", true, "nosuchdev", {}},
      {"0.0.0.0:27017", false, "QStestDEV", {"127.0.0.1:27017"}},
      {"[::]:27017", true, "QStestDEV", {"127.0.0.1:27017", "[::1]:27017"}},
      {"10.0.0.5:27017", true, "QStestDEV", {"10.0.0.5:27017"}},
      {"0.0.0.0:27017", false, "lo", {"127.0.0.1:27017"}, true},
      {"0.0.0.0:27017", false, "any", {"10.0.0.5:27017", "127.0.0.1:27017", "172.17.0.1:27017", "192.168.7.9:27017"}},
  };
  for (const auto& c : cases) {
    auto got = DenormalizeBindings(c.binding, c.ipv6, true, c.device);
    EXPECT_FALSE(got.err) << c.binding << " " << c.device;
    EXPECT_EQ(Texts(got.binds), c.want) << c.binding << " " << c.device;
    EXPECT_EQ(got.isLoopback, c.loopback) << c.device;
  }
}

TEST_F(FakeHost, LoopbackWithOnlyALinkLocalAddressSniffsLocalhost) {
  Use({PA("169.254.1.1")});
  auto v4 = DenormalizeBindings("0.0.0.0:27017", false, true, "lo");
  EXPECT_EQ(Texts(v4.binds), (std::vector<std::string>{"127.0.0.1:27017"}));
  auto v6 = DenormalizeBindings("[::]:27017", true, true, "lo");
  EXPECT_EQ(Texts(v6.binds), (std::vector<std::string>{"127.0.0.1:27017", "[::1]:27017"}));
}

TEST_F(FakeHost, CaptureDevicesAndLoopbackAugmentation) {
  // The loopback device lists only 127.0.0.1; it also watches eth0's binds.
  Use({PA("127.0.0.1")});
  auto devs = GetCaptureDevices("", "0.0.0.0:27017", false, true);
  std::vector<std::string> texts;
  for (const auto& d : devs) texts.push_back(d.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"eth0(10.0.0.5:27017)", "wlan0()",
                                             "lo(IsLoopback 127.0.0.1:27017 | 10.0.0.5:27017)"}));
  auto one = GetCaptureDevices("eth0", "10.0.0.5:27017", false, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].String(), "eth0(10.0.0.5:27017)");
  Netdevice bad{"x", {}, true, Error("broken")};
  EXPECT_EQ(bad.String(), "x(Error IsLoopback )");
}

TEST_F(FakeHost, NetworkDevicesSkipsAnyAndKeepsLoopback) {
  Use({PA("127.0.0.1")});
  auto names = NetworkDevices();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"eth0", "wlan0", "lo"}));
}

TEST_F(FakeHost, ParseIfaceBinding) {
  EXPECT_EQ(parseIfaceBinding("eth:27017", false), (std::vector<std::string>{"10.0.0.5:27017", "192.168.7.9:27017"}));
  EXPECT_EQ(parseIfaceBinding("^eth0$:27017", true), (std::vector<std::string>{"10.0.0.5:27017", "[2001:db8::5]:27017"}));
  // Invalid elements are skipped; the valid ones still count. A bad pattern matches nothing.
  EXPECT_EQ(parseIfaceBinding("eth1:1, docker : 2 ,eth0:0,eth0:65535,:5,lo:,([:9", false),
            (std::vector<std::string>{"192.168.7.9:1", "10.0.0.5:1", "172.17.0.1:2"}));
  EXPECT_TRUE(parseIfaceBinding("lo:27017", true).empty());  // loopback addresses are not global
}

// Every filter composed here must also compile with libpcap on its link type.
bool Compiles(const std::string& filter, int dlt) {
  pcap_t* p = pcap_open_dead(dlt, 65535);
  bpf_program prog;
  const bool ok = pcap_compile(p, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
  if (ok) pcap_freecode(&prog);
  pcap_close(p);
  return ok;
}

TEST(ComposeBPF, Filters) {
  const std::string f2 =
      "ip proto \\tcp and ((dst port 27017 and (dst host 10.0.0.5 or dst host 10.0.0.6)) or (src port 27017 and (src "
      "host 10.0.0.5 or src host 10.0.0.6)))";
  const std::string f1 = "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017))";
  struct Case {
    std::vector<Bind> binds;
    unsigned sub;
    int vlan_level, vlan_id, dlt;
    std::string want;
    bool ipv6;
  };
  const Case cases[] = {
      {{B("10.0.0.5", 27017), B("10.0.0.6", 27017)}, 0, 0, 0, 1, f2, false},
      {{B("10.0.0.5", 27017)}, 0, 0, 0, 1, f1, false},
      {{B("10.0.0.5", 27017), B("10.0.0.6", 27018)},
       0, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017) or (dst host "
       "10.0.0.6 and dst port 27018) or (src host 10.0.0.6 and src port 27018))",
       false},
      {{B("10.0.0.5", 27017)}, 3, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]&7=0) or (src host 10.0.0.5 and src port "
       "27017 and tcp[3]&7=0))",
       false},
      {{B("10.0.0.5", 27017)}, 8, 0, 0, 1,
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]=0) or (src host 10.0.0.5 and src port 27017 "
       "and tcp[3]=0))",
       false},
      {{B("10.0.0.5", 27017)}, 12, 0, 0, 1,  // capped at 8
       "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]=0) or (src host 10.0.0.5 and src port 27017 "
       "and tcp[3]=0))",
       false},
      // Subsampling turns the shared-port form off; IPv6 binds are never subsampled.
      {{B("10.0.0.5", 27017), B("2001:db8::5", 27017)}, 1, 0, 0, 1,
       "tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]&1=0) or (src host 10.0.0.5 and src port 27017 and "
       "tcp[3]&1=0) or (dst host 2001:db8::5 and dst port 27017) or (src host 2001:db8::5 and src port 27017))",
       true},
      {{B("10.0.0.5", 27017)}, 0, 2, 100, 1, "(" + f1 + ") or ((vlan 100) and (" + f1 + ")) or (vlan and (" + f1 + "))",
       false},
      {{B("10.0.0.5", 27017)}, 0, 1, 0, 1, "(" + f1 + ") or (vlan and (" + f1 + "))", false},
      {{B("10.0.0.5", 27017)}, 0, 2, 100, 0, f1, false},  // null link: no VLAN parts
      {{B("10.0.0.5", 27017)}, 0, 0, 0, 113, f1, false},
  };
  for (const auto& c : cases) {
    Netdevice dev{"dev0", c.binds, false, std::nullopt};
    auto got = composeBPF(true, c.vlan_level, c.vlan_id, c.sub, true, c.dlt, dev);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(got->filter, c.want);
    EXPECT_EQ(got->hasIPv6, c.ipv6);
    EXPECT_TRUE(Compiles(got->filter, c.dlt)) << got->filter;
  }
  auto none = composeBPF(true, 0, 0, 0, true, 1, Netdevice{"dev0", {}, true, std::nullopt});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().String(), "composeBPF error: dev0(IsLoopback )");
  auto err = composeBPF(true, 0, 0, 0, true, 1, Netdevice{"dev0", {B("10.0.0.5", 1)}, false, Error("x")});
  EXPECT_EQ(err.error().String(), "composeBPF error: dev0(Error 10.0.0.5:1)");
}

TEST(Setup, InstallsTheFilterOrClosesTheSource) {
  using testutil::FakeGenerator;
  {
    auto gen = std::make_unique<FakeGenerator>(std::vector<testutil::Frame>{});
    FakeGenerator* g = gen.get();
    auto t = TcpConnectionSniffer::New(std::move(gen));
    ASSERT_TRUE(t->setup(false, 0, 0, nullptr, 0, true, "dev0", {B("10.0.0.5", 27017)}, false, std::nullopt));
    EXPECT_EQ(g->filters.size(), 1u);
    EXPECT_EQ(t->Device(), "dev0");
    EXPECT_FALSE(g->closed());
  }
  {
    // A compiler that does not know "\tcp" gets one retry with plain "tcp", which fails too here.
    auto gen = std::make_unique<FakeGenerator>(std::vector<testutil::Frame>{});
    FakeGenerator* g = gen.get();
    g->fail_filter = "unknown ip proto 'tcp'";
    auto t = TcpConnectionSniffer::New(std::move(gen));
    auto r = t->setup(true, 0, 0, nullptr, 0, true, "dev0", {B("2001:db8::5", 27017)}, false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ipv6issue);
    EXPECT_EQ(g->filters.size(), 1u);  // "tcp and (" has no "ip proto \tcp" to replace
    EXPECT_TRUE(g->closed());
    auto gen4 = std::make_unique<FakeGenerator>(std::vector<testutil::Frame>{});
    FakeGenerator* g4 = gen4.get();
    g4->fail_filter = "unknown ip proto 'tcp'";
    auto t4 = TcpConnectionSniffer::New(std::move(gen4));
    auto r4 = t4->setup(false, 0, 0, nullptr, 0, true, "dev0", {B("10.0.0.5", 27017)}, false, std::nullopt);
    ASSERT_FALSE(r4);
    EXPECT_FALSE(r4.error().ipv6issue);
    ASSERT_EQ(g4->filters.size(), 2u);
    EXPECT_EQ(g4->filters[1], "tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017))");
    EXPECT_EQ(r4.error().String(),
              "Error: setting filter [tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port "
              "27017))] on dev0 failed: unknown ip proto 'tcp'");
  }
}

// A capture file's filter is run by the loop, which lets frames to and from the binds skip it
// when the table vouches that the filter admits them all. With subsampling the filter admits only
// some of them: whatever the settings, the table's source must deliver exactly what libpcap's own
// filtering of the composed filter delivers.
TEST(Setup, FileFilterDeliversWhatLibpcapFiltersWithEverySetting) {
  const std::string file = std::string(QS_CORPUS_DIR) + "/s2_concurrent.pcap";
  const std::vector<Bind> binds = {B("127.0.0.1", 28052), B("::1", 28052)};
  struct Case {
    int vlan;
    unsigned sub;
  };
  std::size_t all = 0;
  for (const Case c : {Case{0, 0}, Case{0, 2}, Case{0, 3}, Case{1, 0}}) {
    SCOPED_TRACE(testing::Message() << "vlan " << c.vlan << " subsampling " << c.sub);
    auto composed = composeBPF(true, c.vlan, 0, c.sub, true, DLT_EN10MB, Netdevice{"dev0", binds, true, std::nullopt});
    ASSERT_TRUE(composed);
    std::vector<long> want;
    {
      char err[PCAP_ERRBUF_SIZE];
      pcap_t* r = pcap_open_offline(file.c_str(), err);
      ASSERT_NE(r, nullptr) << err;
      bpf_program prog{};
      ASSERT_EQ(pcap_compile(r, &prog, composed->filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(r);
      ASSERT_EQ(pcap_setfilter(r, &prog), 0);
      pcap_freecode(&prog);
      pcap_pkthdr* h = nullptr;
      const u_char* d = nullptr;
      while (pcap_next_ex(r, &h, &d) == 1) want.push_back(h->ts.tv_sec * 1000000L + h->ts.tv_usec);
      pcap_close(r);
    }
    ASSERT_GT(want.size(), 100u);
    auto h = pcap::Pcap::OpenOffline(file);
    ASSERT_TRUE(h);
    auto gen = std::make_unique<pcap::LibpcapTcpPacketGenerator>(std::move(*h));
    pcap::LibpcapTcpPacketGenerator* g = gen.get();
    auto t = TcpConnectionSniffer::New(std::move(gen));
    ASSERT_TRUE(t->setup(true, c.vlan, 0, nullptr, c.sub, true, "dev0", binds, true, std::nullopt));
    std::vector<long> got;
    g->LoopWithCallbackAllocless(0, [&](pcap::pkt::TcpPacket& p) {
      got.push_back(static_cast<long>(p.Timestamp.time_since_epoch().count() / 1000));
      return false;
    });
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    if (c.sub == 0) all = want.size();
    if (c.sub != 0) {
      EXPECT_LT(want.size(), all) << "subsampling admitted every frame: the case shows nothing";
    }
  }
}

TEST(CustomPcapOpenLive, OpensTheLoopbackDeviceAndRejectsUnknownOnes) {
  auto lo = CustomPcapOpenLive("lo", 1 << 20, 65535, false, 0);
  ASSERT_TRUE(lo) << lo.error().String();
  EXPECT_EQ((*lo)->Timeout(), kMinCaptureTimeoutMs);
  (*lo)->Close();
  EXPECT_FALSE(CustomPcapOpenLive("nosuchdev0", 1 << 20, 65535, false, 100));
  Netdevice dev{"nosuchdev0", {B("127.0.0.1", 1)}, false, std::nullopt};
  auto t = NewTcpConnectionSniffer(dev, 1 << 20, 65535, 100, false, 0, 0, true, 0, {}, nullptr);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().String().starts_with("Openlive(nosuchdev0) failed: ")) << t.error().String();
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer
