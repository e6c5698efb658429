// Every capture of the real corpus through the full per-packet path, compared with what other
// readers of the same files see.
//
// The corpus oracle (tshark's dissector) lists MongoDB messages, not frames, so it cannot give
// the frame count. Three independent views are compared instead:
//   - a bare libpcap read loop that counts frames and classifies each one by its EtherType and
//     IP protocol byte alone (no use of our decoder): frames and TCP segments expected;
//   - tcpdump's own decoder with the filter "tcp", when tcpdump is installed: TCP segments;
//   - the oracle: every frame number it names must be a TCP segment we decoded, with exactly
//     the source and destination endpoints tshark printed.
// Frames that are not TCP must appear under their result code; the corpus holds none (it was
// captured with a TCP filter), so the decode-error map must be empty.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "proto/pcap/generator.h"
#include "proto/pcap/pcap.h"

namespace qs::proto::pcap {
namespace {

namespace fs = std::filesystem;

struct Reference {
  std::uint32_t frames = 0;
  std::uint32_t tcp = 0;
  std::uint32_t other = 0;
};

// Classifies frames without our decoder: Ethernet, any VLAN tags, then the IP protocol byte.
Reference BareCount(const std::string& path) {
  Reference ref;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) return ref;
  EXPECT_EQ(pcap_datalink(p), DLT_EN10MB) << "the classifier below reads Ethernet only";
  pcap_pkthdr* h;
  const u_char* b;
  while (pcap_next_ex(p, &h, &b) == 1) {
    ++ref.frames;
    std::size_t at = 12;
    auto type = [&] { return at + 2 <= h->caplen ? (b[at] << 8) | b[at + 1] : -1; };
    while (type() == 0x8100 || type() == 0x88A8) at += 4;
    const int t = type();
    const std::size_t ip = at + 2;
    bool tcp = false;
    if (t == 0x0800 && ip + 10 <= h->caplen) tcp = b[ip + 9] == 6;
    if (t == 0x86DD && ip + 7 <= h->caplen) tcp = b[ip + 6] == 6;
    (tcp ? ref.tcp : ref.other)++;
  }
  pcap_close(p);
  return ref;
}

// tcpdump's count of TCP frames; -1 when tcpdump is not installed.
long TcpdumpCount(const std::string& path) {
  if (!fs::exists("/usr/bin/tcpdump") && !fs::exists("/usr/sbin/tcpdump")) return -1;
  const std::string cmd = "tcpdump -nn -r '" + path + "' tcp 2>/dev/null | wc -l";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  long n = -1;
  if (std::fscanf(f, "%ld", &n) != 1) n = -1;
  ::pclose(f);
  return n;
}

struct OracleRow {
  std::uint32_t frame;
  std::string src, dst;
};

std::vector<OracleRow> ReadOracle(const std::string& path) {
  std::vector<OracleRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) cols.push_back(c);
    if (cols.size() < 5) continue;
    rows.push_back({static_cast<std::uint32_t>(std::stoul(cols[0])), cols[3], cols[4]});
  }
  return rows;
}

std::vector<std::string> Captures() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(QS_CORPUS_DIR)) {
    if (e.path().extension() == ".pcap") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CorpusTest, FrameAndSegmentCountsMatchIndependentReaders) {
  const auto captures = Captures();
  ASSERT_GE(captures.size(), 5u) << "corpus missing at " << QS_CORPUS_DIR;
  for (const std::string& path : captures) {
    SCOPED_TRACE(path);
    const Reference ref = BareCount(path);
    ASSERT_GT(ref.frames, 0u);

    auto opened = Pcap::OpenOffline(path);
    ASSERT_TRUE(opened.has_value()) << opened.error().String();
    LibpcapTcpPacketGenerator gen(std::move(*opened));
    Pcap& handle = gen.pcap();
    // Endpoints by frame number. The number of the frame in hand is the running frame count,
    // which the handle's statistics carry; a bare counter of our own would only see TCP.
    std::map<std::uint32_t, std::pair<std::string, std::string>> by_frame;
    std::uint32_t segments = 0;
    std::uint64_t payload_bytes = 0;
    gen.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& p) {
      ++segments;
      payload_bytes += p.Payload.size();
      by_frame[handle.Getstats()->Captured] = {p.GetSrc(), p.GetDst()};
      return false;
    });
    auto st = gen.GetStats();
    ASSERT_TRUE(st.has_value()) << st.error().String();

    EXPECT_EQ(st->Captured, ref.frames);
    EXPECT_EQ(segments, ref.tcp);
    EXPECT_EQ(st->DecodeErrTotal(), ref.other);
    EXPECT_TRUE(st->DecodeErr.empty()) << st->String();
    EXPECT_GT(payload_bytes, 0u);
    if (const long n = TcpdumpCount(path); n >= 0) {
      EXPECT_EQ(static_cast<long>(segments), n);
    }

    fs::path oracle = path;
    oracle.replace_extension(".oracle.tsv");
    const auto rows = ReadOracle(oracle.string());
    ASSERT_FALSE(rows.empty()) << oracle;
    std::size_t checked = 0;
    for (const OracleRow& r : rows) {
      auto it = by_frame.find(r.frame);
      ASSERT_NE(it, by_frame.end()) << "oracle frame " << r.frame << " was not decoded as TCP";
      EXPECT_EQ(it->second.first, r.src) << "frame " << r.frame;
      EXPECT_EQ(it->second.second, r.dst) << "frame " << r.frame;
      ++checked;
    }
    EXPECT_EQ(checked, rows.size());
  }
}

}  // namespace
}  // namespace qs::proto::pcap
