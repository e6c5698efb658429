#include "qsdump/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "proto/tcp/sniffer/testutil/testutil.h"
#include "tcpvariants/variants.h"

namespace qs::qsdump::client {
namespace {

namespace sniffer = proto::tcp::sniffer;
using sniffer::testutil::FramingRecorder;
using sniffer::testutil::StreamRecord;
using Msgs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

const char* const kCaptures[] = {"s1_varied", "s2_concurrent", "s3_pymongo_legacy", "s4_pymongo_modern",
                                 "s5_raw_checksum"};

// What the oracle (tshark's MongoDB dissector) says: per TCP stream, the (requestID, length)
// of every message in each direction, and the server port.
struct Oracle {
  std::uint16_t port = 0;
  std::map<int, std::pair<Msgs, Msgs>> streams;
};

Oracle ReadOracle(const std::string& name) {
  Oracle o;
  std::ifstream in(std::string(QS_CORPUS_DIR) + "/" + name + ".oracle.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    const int stream = std::stoi(f[2]);
    const bool c2s = f[5] == "C>S";
    if (c2s) o.port = static_cast<std::uint16_t>(std::stoi(f[4].substr(f[4].rfind(':') + 1)));
    auto& s = o.streams[stream];
    (c2s ? s.first : s.second).emplace_back(static_cast<std::uint32_t>(std::stoul(f[8])), std::stoul(f[6]));
  }
  return o;
}

struct Result {
  std::vector<sniffer::ConnectionState> events;
  std::vector<std::shared_ptr<StreamRecord>> conns;
  // Per connection: both message lists, sorted, for comparing as multisets.
  std::vector<std::pair<Msgs, Msgs>> Sorted() const {
    std::vector<std::pair<Msgs, Msgs>> v;
    for (auto& c : conns) v.emplace_back(c->requestMsgs, c->responseMsgs);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::pair<std::string, std::string>> Data() const {
    std::vector<std::pair<std::string, std::string>> v;
    for (auto& c : conns) v.emplace_back(c->requestData, c->responseData);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::size_t Count(sniffer::ConnectionState s) const { return std::count(events.begin(), events.end(), s); }
};

Result Replay(const std::string& file, const std::string& binding, sniffer::CapSyncMode mode = sniffer::CapSyncModeSync) {
  Result r;
  auto mu = std::make_shared<std::mutex>();
  auto conns = std::make_shared<std::vector<std::shared_ptr<StreamRecord>>>();
  core::Queue<sniffer::ConnectionState> events(1 << 16);
  sniffer::SnifferSettings settings;
  settings.reportIncompletePayload = true;
  settings.syncMode = mode;
  settings.ConnectionEvent = events;
  auto table = NewTcpDumpSniffer(file, binding, true, 0, 0, true, 0, settings, [conns, mu] {
    auto rec = std::make_shared<StreamRecord>();
    std::lock_guard lk(*mu);
    conns->push_back(rec);
    return std::make_unique<FramingRecorder>(rec.get(), true);
  });
  EXPECT_TRUE(table) << (table ? "" : table.error().String());
  if (!table) return r;
  EXPECT_TRUE((*table)->Run(4000));
  events.Close();
  for (auto s : events) r.events.push_back(s);
  r.conns = *conns;
  for (auto& c : r.conns) {
    EXPECT_EQ(c->lost, 0u) << file;
    EXPECT_EQ(c->corrupt, 0u) << file;
  }
  return r;
}

// Reports the connections on only one side, briefly, rather than both whole lists.
template <class T>
void ExpectSameConnections(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
  EXPECT_EQ(got.size(), want.size()) << what;
  std::vector<T> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty() && extra.empty())
      << what << ": " << missing.size() << " connections differ from the oracle; " << extra.size() << " unexpected"
      << ::testing::PrintToString(missing).substr(0, 3000) << "\n vs \n" << ::testing::PrintToString(extra).substr(0, 3000);
}

std::string Binding(std::uint16_t port) { return "[::]:" + std::to_string(port); }

TEST(NewTcpDumpSniffer, EveryCorpusCaptureMatchesTheOracle) {
  for (const char* name : kCaptures) {
    const Oracle o = ReadOracle(name);
    std::vector<std::pair<Msgs, Msgs>> want;
    for (auto& [id, s] : o.streams) want.push_back(s);
    std::sort(want.begin(), want.end());
    for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync, sniffer::CapSyncModeAuto}) {
      const Result r = Replay(std::string(QS_CORPUS_DIR) + "/" + name + ".pcap", Binding(o.port), mode);
      // Every connection of the capture opened with its SYN and closed with its FIN.
      EXPECT_EQ(r.Count(sniffer::ConnOpenSyn), o.streams.size()) << name << " mode " << int(mode);
      EXPECT_EQ(r.Count(sniffer::ConnOpenNoSyn), 0u) << name;
      EXPECT_EQ(r.Count(sniffer::ConnCloseFin) + r.Count(sniffer::ConnCloseRst), o.streams.size()) << name;
      ExpectSameConnections(r.Sorted(), want, std::string(name) + " mode " + std::to_string(int(mode)));
    }
  }
}

// tshark's own TCP view of the same files: payload bytes per stream and direction. The oracle
// files come from tshark already; this asks its TCP layer directly, on the two smallest
// captures only, since tshark takes seconds to start.
TEST(NewTcpDumpSniffer, CorpusCapturesMatchTshark) {
  if (!std::filesystem::exists("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
  for (const char* name : {"s3_pymongo_legacy", "s5_raw_checksum"}) {
    const Oracle o = ReadOracle(name);
    const std::string file = std::string(QS_CORPUS_DIR) + "/" + name + ".pcap";
    const std::string cmd = "/usr/bin/tshark -r " + file + " -T fields -e tcp.stream -e tcp.dstport -e tcp.len 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> streams;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      int stream = 0, dport = 0;
      unsigned long len = 0;
      if (std::sscanf(line, "%d\t%d\t%lu", &stream, &dport, &len) != 3) continue;
      auto& s = streams[stream];
      (dport == o.port ? s.first : s.second) += len;
    }
    pclose(p);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
    for (auto& [id, s] : streams) want.push_back(s);
    std::sort(want.begin(), want.end());
    const Result r = Replay(file, Binding(o.port));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (auto& c : r.conns) got.emplace_back(c->requestBytes, c->responseBytes);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << name;
  }
}

TEST(NewTcpDumpSniffer, VariantsDeliverTheSameByteStreams) {
  namespace tv = tools::tcpvariants;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qs_variants_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::pair<const char*, unsigned> kinds[] = {{"split", tv::kSplit},
                                                     {"split+reorder", tv::kSplit | tv::kReorder},
                                                     {"duplicate", tv::kDuplicate},
                                                     {"retransmit", tv::kRetransmit},
                                                     {"split+coalesce", tv::kSplit | tv::kCoalesce},
                                                     {"all", tv::kAll}};
  for (const char* name : kCaptures) {
    const Oracle o = ReadOracle(name);
    const std::string orig = std::string(QS_CORPUS_DIR) + "/" + name + ".pcap";
    const Result base = Replay(orig, Binding(o.port));
    auto cap = tv::ReadCapture(orig);
    ASSERT_TRUE(cap);
    for (auto [kind_name, kind_bits] : kinds) {
      for (std::uint64_t seed : {1, 2}) {
        const auto path = (dir / (std::string(name) + "_" + kind_name + ".pcap")).string();
        const auto variant = tv::MakeVariant(*cap, kind_bits, seed);
        ASSERT_TRUE(tv::WriteCapture(path, variant));
        for (auto mode : {sniffer::CapSyncModeSync, sniffer::CapSyncModeAsync}) {
          const Result r = Replay(path, Binding(o.port), mode);
          ExpectSameConnections(r.Data(), base.Data(),
                                std::string(name) + " " + kind_name + " seed " + std::to_string(seed) + " mode " +
                                    std::to_string(int(mode)));
          EXPECT_EQ(r.Count(sniffer::ConnOpenSyn), o.streams.size()) << name << " " << kind_name;
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(NewTcpDumpSniffer, ABindingElsewhereAdmitsNothing) {
  const Oracle o = ReadOracle("s5_raw_checksum");
  const Result r = Replay(std::string(QS_CORPUS_DIR) + "/s5_raw_checksum.pcap", "10.0.0.5:" + std::to_string(o.port));
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(r.conns.empty());
}

// A binding that cannot be used is refused by name before anything is captured.
TEST(NewTcpDumpSniffer, UnusableBindingsAreNamed) {
  const std::string file = std::string(QS_CORPUS_DIR) + "/s5_raw_checksum.pcap";
  const struct {
    std::string binding;
    bool ipv6;
    std::string error;
  } cases[] = {
      {"127.0.0.1:0", false, "binding 127.0.0.1:0: port 0 cannot be captured"},
      {"[::]:0", true, "binding [::]:0: port 0 cannot be captured"},
      {"[::1]:27017", false, "binding [::1]:27017 gives no address to capture (supportIPv6=false): "},
  };
  for (const auto& c : cases) {
    auto t = NewTcpDumpSniffer(file, c.binding, c.ipv6, 0, 0, true, 0, {}, nullptr);
    ASSERT_FALSE(t) << c.binding;
    EXPECT_TRUE(t.error().String().starts_with(c.error)) << t.error().String();
  }
}

TEST(NewTcpDumpSniffer, MissingFile) {
  auto t = NewTcpDumpSniffer("/nonexistent/x.pcap", "[::]:27017", true, 0, 0, true, 0, {}, nullptr);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().String().starts_with("OpenOffline(/nonexistent/x.pcap,nil) failed: ")) << t.error().String();
  EXPECT_NE(t.error().String().find("No such file"), std::string::npos) << t.error().String();
}

}  // namespace
}  // namespace qs::qsdump::client
