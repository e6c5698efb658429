#include "snifferagent/startup.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "log/log.h"
#include "snifferagent/derived.h"
#include "snifferagent/live.h"
#include "sys/ps/ps.h"

namespace qs::snifferagent {
namespace {

// The API may tune the agent, not redirect what it runs, writes, talks to or authenticates with.
TEST(StartupTest, RemoteConfigurationCannotSetPathsProgramsAddressesOrSecrets) {
  const std::map<std::string, std::string> fetched = {
      {"max-conn", "3000"},          {"digest-sort", "none"},        {"pcap-helper", "/tmp/x"},
      {"dump-file", "/tmp/c.pcap"},  {"events-file", "/tmp/e"},      {"query-log", "/tmp/q"},
      {"log-dir", "/tmp"},           {"lock-dir", "/tmp"},           {"run-dir", "/tmp"},
      {"aggr-uri", "10.0.0.1:1"},    {"api-uri", "https://x/api"},   {"proxy-uri", "http://p:3128"},
      {"api-token", "stolen"},       {"config-file", "/tmp/c.conf"}, {"parameter-store-prefix", "/x"},
      {"prometheus-listen", "0.0.0.0:9216"},
  };
  log::ScopedCapture lines;
  const auto kept = FilterRemoteConfig(fetched);
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"digest-sort", "none"}, {"max-conn", "3000"}}));
  ASSERT_EQ(lines.Lines().size(), 14u);
  for (const std::string& l : lines.Lines()) EXPECT_NE(l.find("[WARN] pid["), std::string::npos) << l;
  for (const std::string& name : RemoteConfigDenied()) {
    EXPECT_NE(lines.Text().find("remote configuration cannot set \"" + name + "\": ignored"), std::string::npos)
        << name;
  }
}

TEST(StartupTest, LogFileNameAndSubsamplingScale) {
  EXPECT_EQ(LogFilePath("/var/log/quillstream/", 1234), "/var/log/quillstream/qs-durid-odido_1234.log");
  EXPECT_EQ(LogFilePath("logs", 7), "logs/qs-durid-odido_7.log");

  struct Case {
    bool scaling;
    std::uint64_t power;
    std::uint64_t want;
  } cases[] = {{true, 0, 1}, {true, 3, 8}, {true, 63, std::uint64_t{1} << 63}, {true, 64, 0}, {true, 200, 0},
               {false, 3, 1}};
  for (const Case& c : cases) {
    opts::Options o;
    o.subsample_scaling = c.scaling;
    o.capture_subsampling = c.power;
    EXPECT_EQ(SubsamplingScale(o), c.want) << c.scaling << " " << c.power;
  }
}

TEST(StartupTest, ProcessorLimitTakesTheFirstAllowedProcessors) {
  const std::string all = LimitProcessors(0);  // no limit: only reports
  ASSERT_FALSE(all.empty());
  const std::string first = all.substr(0, all.find(','));
  EXPECT_EQ(LimitProcessors(1), first);
  cpu_set_t now;
  ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
  EXPECT_EQ(CPU_COUNT(&now), 1);
  EXPECT_TRUE(CPU_ISSET(std::stoi(first), &now));
}

TEST(LiveTest, DevicesWithoutBindsOrWithAnErrorAreDropped) {
  namespace sniffer = proto::tcp::sniffer;
  const auto bind = [](std::string ip) {
    return sniffer::Bind{.ip = *sys::ps::IP::Parse(ip), .port = 27017};
  };
  const auto device = [](std::string name, std::vector<sniffer::Bind> binds, bool loopback = false,
                          std::optional<common::Error> err = std::nullopt) {
    sniffer::Netdevice d;
    d.Name = std::move(name);
    d.Binds = std::move(binds);
    d.IsLoopback = loopback;
    d.Err = std::move(err);
    return d;
  };
  const sniffer::Netdevice eth0 = device("eth0", {bind("10.0.0.5")});
  const sniffer::Netdevice eth1 = device("eth1", {});
  const sniffer::Netdevice lo = device("lo", {bind("127.0.0.1"), bind("10.0.0.5")}, true);
  const sniffer::Netdevice broken = device("eth2", {bind("10.0.0.6")}, false, common::Error("down"));
  struct Case {
    std::vector<sniffer::Netdevice> listed;
    std::vector<std::string> kept;
    std::vector<std::string> lines;
  } cases[] = {
      {{eth0, eth1, lo},
       {"eth0", "lo"},
       {"Capture devices (3) can be: [eth0(10.0.0.5:27017) eth1() lo(IsLoopback 127.0.0.1:27017 | 10.0.0.5:27017)]",
        "Capture devices (2) will be: [eth0(10.0.0.5:27017) lo(IsLoopback 127.0.0.1:27017 | 10.0.0.5:27017)]"}},
      {{eth0}, {"eth0"}, {"Capture devices (1) can be: [eth0(10.0.0.5:27017)]"}},
      {{eth1, broken},
       {},
       {"Capture devices (2) can be: [eth1() eth2(Error 10.0.0.6:27017)]",
        "No capture device matched binding=10.0.0.5:27017"}},
      {{}, {}, {"Capture devices (0) can be: []"}},
  };
  for (const Case& c : cases) {
    log::ScopedCapture capture;
    std::vector<std::string> kept;
    for (const auto& d : ChooseCaptureDevices(c.listed, "10.0.0.5:27017")) kept.push_back(d.Name);
    EXPECT_EQ(kept, c.kept);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << capture.Text();
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with("] " + c.lines[i])) << lines[i];
  }
}

}  // namespace
}  // namespace qs::snifferagent
