/*
 * Tests the capture handle against libpcap itself, on synthetic captures written with libpcap's
 * dumper, corpus captures, pipes, the loopback device and the device listing. Many expectations
 * come from libpcap, not hand-kept lists. ReferenceRead and the filter test read the same file
 * with pcap_open_offline and pcap_next_ex, and the handle must give the same frames. Helpers build
 * Ethernet frames carrying IPv4 or IPv6 TCP byte by byte, swap their endpoints to make replies,
 * and give each written frame a microsecond time stamp equal to its index so frames can be told
 * apart after filtering. Live tests skip when a handle on "lo" cannot be activated.
 */
#include "proto/pcap/pcap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "proto/pcap/generator.h"

namespace qs::proto::pcap {
namespace {

namespace fs = std::filesystem;
using Frame = std::vector<std::uint8_t>;

// Several tests rely on this capture: 32 frames that all decode as TCP, an Ethernet link type, a
// snaplen of 262144, and segments from source port 28055 as well as others.
const std::string kCapture = std::string(QS_CORPUS_DIR) + "/s5_raw_checksum.pcap";

// Ethernet + IPv4 + TCP (20-byte headers) carrying payload bytes, from 10.0.0.1:40000 to
// 10.0.0.2:27017.
Frame TcpFrame(std::size_t payload) {
  // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP: 54 bytes before the payload. The IPv4 total
  // length starts at zero and is patched once the payload is appended. Both checksums stay zero.
  Frame f = {
      0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1,  // MACs
      0x08, 0x00,                          // IPv4
      0x45, 0x00, 0x00, 0x00,              // version/IHL, DSCP, total length (below)
      0x00, 0x01, 0x40, 0x00, 0x40, 0x06,  // id, DF, TTL, protocol TCP
      0x00, 0x00,                          // checksum
      10, 0, 0, 1, 10, 0, 0, 2,            // addresses
      0x9C, 0x40, 0x69, 0x89,              // ports 40000 -> 27017
      0, 0, 0, 1, 0, 0, 0, 0,              // seq, ack
      0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0,  // offset 5, PSH|ACK, window, checksum, urgent
  };
  f.resize(f.size() + payload, 'x');
  // The IPv4 total length counts the IP header, the TCP header and the payload, but not the
  // 14-byte Ethernet header. With a payload of 5 the frame is 59 bytes, so total is 45.
  const std::size_t total = f.size() - 14;
  // Frame bytes 16 and 17 hold the total length, high byte first. For 45 that is 0x00, 0x2D.
  f[16] = static_cast<std::uint8_t>(total >> 8);
  f[17] = static_cast<std::uint8_t>(total);
  return f;
}

// A broadcast frame whose EtherType is not IP, padded with zeros to 60 bytes. The decoder refuses
// it, and the loop test expects it counted under "eth".
Frame ArpFrame() {
  Frame f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 1, 0x08, 0x06};  // EtherType ARP
  f.resize(60, 0);
  return f;
}

// Writes frames to a classic capture file with the given link type.
void WriteCapture(const std::string& path, const std::vector<Frame>& frames, int dlt = DLT_EN10MB) {
  // A dead handle only supplies the link type and a snaplen of 65535 for the file header. An
  // ASSERT failing here returns from this void helper and writes nothing.
  pcap_t* dead = pcap_open_dead(dlt, 65535);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(d, nullptr) << pcap_geterr(dead);
  long usec = 0;
  for (const Frame& f : frames) {
    pcap_pkthdr h{};
    // The seconds are fixed. The microsecond field counts up from 0, so each frame's time stamp is
    // its index in frames.
    h.ts.tv_sec = 1797308384;
    h.ts.tv_usec = usec++;
    // caplen equals len: every frame is stored whole.
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
  }
  // Closing the dumper flushes the records to the file. Only then is the dead handle closed.
  pcap_dump_close(d);
  pcap_close(dead);
}

// A fresh directory under /tmp, removed with everything in it when the object goes. mkdtemp
// rewrites the X's in tmpl in place, which is why tmpl is a writable array.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qs_pcap_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Only the "unknown ip proto" wording gets kFilterUnknownProtocol. Other "unknown" messages and
// the empty string stay generic, and String returns the text unchanged.
TEST(FilterErrorTest, OnlyAnUnknownProtocolNameGetsItsKind) {
  const struct {
    const char* text;
    Error::Kind kind;
  } cases[] = {
      {"unknown ip proto 'tcp'", Error::Kind::kFilterUnknownProtocol},
      {"unknown ip proto 'frob'", Error::Kind::kFilterUnknownProtocol},
      {"syntax error in filter expression", Error::Kind::kGeneric},
      {"unknown host 'nowhere'", Error::Kind::kGeneric},
      {"", Error::Kind::kGeneric},
  };
  for (const auto& c : cases) {
    const Error e = FilterError(c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.String(), c.text);
  }
}

// The real filter compiler's answer to a protocol name it does not know, as the sniffer's retry
// with a plainer filter depends on it.
TEST(SetfilterTest, UnknownProtocolNameFromTheCompilerHasItsKind) {
  auto h = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(h) << h.error().String();
  // The backslash makes the compiler read frobnicate as a protocol name rather than a keyword, so
  // it fails with an unknown-protocol message instead of a syntax error.
  auto unknown = (*h)->Setfilter("ip proto \\frobnicate");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Error::Kind::kFilterUnknownProtocol) << unknown.error().String();
  auto syntax = (*h)->Setfilter("tcp and and");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind(), Error::Kind::kGeneric) << syntax.error().String();
  // The same escaped form with a name the compiler knows compiles, so only the unknown name was at
  // fault.
  EXPECT_TRUE((*h)->Setfilter("ip proto \\tcp"));
  (*h)->Close();
}

TEST(OpenOfflineTest, MissingFileReportsLibpcapText) {
  auto p = Pcap::OpenOffline("/nonexistent/nothing.pcap");
  ASSERT_FALSE(p.has_value());
  // The text is libpcap's own: the path, a colon and the system's error text.
  EXPECT_EQ(p.error().String(), "/nonexistent/nothing.pcap: No such file or directory");
}

TEST(OpenOfflineTest, NeedsANameOrAStream) {
  auto p = Pcap::OpenOffline("");
  ASSERT_FALSE(p.has_value());
  // An empty name with no stream is refused before libpcap is asked.
  EXPECT_EQ(p.error().String(), "OpenOffline() requires a filename or an open stream");
}

TEST(OpenOfflineTest, NotACaptureFile) {
  TempDir dir;
  const std::string path = dir.File("garbage.pcap");
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("this is not a capture file at all", f);
  std::fclose(f);
  auto p = Pcap::OpenOffline(path);
  ASSERT_FALSE(p.has_value());
  // libpcap refuses the file for its leading bytes. Only this phrase of its message is checked.
  EXPECT_NE(p.error().String().find("unknown file format"), std::string::npos) << p.error().String();
}

TEST(OpenOfflineTest, FileRecordsNameSnaplenAndLinkType) {
  auto p = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(p.has_value()) << p.error().String();
  EXPECT_EQ((*p)->FileName(), kCapture);
  EXPECT_EQ((*p)->Datalink(), DLT_EN10MB);
  // The snaplen is read from the file's header, not set on the handle.
  EXPECT_EQ((*p)->Snaplen(), 262144);
}

// A capture stream from an open descriptor, as the capture helper's pipe delivers it.
TEST(OpenOfflineTest, ReadsAnOpenStreamFromAPipe) {
  // The writer copies the capture into the pipe in 1024-byte chunks and then closes its end. That
  // end of stream is what lets a count-0 loop return.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    std::FILE* in = std::fopen(kCapture.c_str(), "rb");
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
      if (::write(w, buf, n) != static_cast<ssize_t>(n)) break;
    }
    std::fclose(in);
    ::close(w);
  });
  // The name "helper" only labels the handle. From here the handle owns the FILE* over the read
  // end.
  auto p = Pcap::OpenOffline("helper", ::fdopen(fds[0], "rb"));
  ASSERT_TRUE(p.has_value()) << p.error().String();
  int segments = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
    ++segments;
    return false;
  });
  // The loop returned only after the writer closed its end, so the join cannot wait on an
  // unfinished writer.
  writer.join();
  EXPECT_EQ(segments, 32);
  auto st = (*p)->Getstats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Captured, 32u);
}

TEST(OpenOfflineTest, BadStreamIsClosedAndReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);  // an empty stream
  auto p = Pcap::OpenOffline("", ::fdopen(fds[0], "rb"));
  ASSERT_FALSE(p.has_value());
  EXPECT_FALSE(p.error().String().empty());
  // F_GETFD fails on a descriptor that is no longer open, which shows OpenOffline closed the
  // stream on its failure path.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // the stream was closed with the failure
}

// Three frames of which one is not TCP: three frames handed over, two callbacks, one decode
// error under its result name.
TEST(LoopTest, CountsEveryFrameAndDecodeErrorsByName) {
  TempDir dir;
  const std::string path = dir.File("three.pcap");
  WriteCapture(path, {TcpFrame(5), ArpFrame(), TcpFrame(0)});
  auto p = Pcap::OpenOffline(path);
  ASSERT_TRUE(p.has_value());
  std::vector<std::size_t> payloads;
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
    payloads.push_back(pk.Payload.size());
    EXPECT_EQ(pk.GetDst(), "10.0.0.2:27017");
    return false;
  });
  // Payload sizes come in file order. The ARP frame never reaches the callback.
  EXPECT_EQ(payloads, (std::vector<std::size_t>{5, 0}));
  auto st = (*p)->Getstats();
  ASSERT_TRUE(st.has_value()) << st.error().String();
  EXPECT_EQ(st->Captured, 3u);
  EXPECT_EQ(st->Received, 3u);
  // A decode failure is counted under its result's name, and the ARP frame fails as "eth".
  // Received still counts it: 3 frames read, 2 handed to the callback.
  EXPECT_EQ(st->DecodeErr, (std::map<std::string, std::uint32_t>{{"eth", 1}}));
  EXPECT_EQ(st->String(), "Captured: 3, DecodeErr: 1, Received: 3, Dropped: 0, IfDropped: 0");
}

// What identifies one decoded frame: its time, sequence numbers and a hash of its payload.
struct Seen {
  // Time stamp count, sequence and acknowledgement numbers, a payload hash and the payload length.
  std::int64_t ts = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint64_t payload = 0;
  std::size_t len = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen SeenOf(const pkt::TcpPacket& p) {
  std::uint64_t h = 1469598103934665603ULL;
  // Each payload byte is xored into the running value, which is then multiplied by a fixed odd
  // constant. Equal payloads give equal hashes, and a changed or shifted byte almost surely
  // changes it.
  for (std::byte b : p.Payload) h = (h ^ std::to_integer<std::uint64_t>(b)) * 1099511628211ULL;
  return {p.Timestamp.time_since_epoch().count(), p.Seq, p.AckSeq, h, p.Payload.size()};
}

// The frames libpcap's own reader gives for a file, decoded as the loop decodes them.
std::vector<Seen> ReferenceRead(const std::string& path) {
  // pcap_next_ex returns 1 per record and stops on end of file or on an error such as a record cut
  // short. Frames the decoder refuses are left out, as the loop never hands them over.
  std::vector<Seen> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* r = pcap_open_offline(path.c_str(), err);
  EXPECT_NE(r, nullptr) << err;
  if (r == nullptr) return out;
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  pkt::TcpPacket p;
  while (pcap_next_ex(r, &h, &d) == 1) {
    // Builds from libpcap's header the same FrameHeader the loop builds, so both sides decode
    // identical input.
    const pkt::FrameHeader fh{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len};
    if (pkt::NewPacketAllocless(fh, {reinterpret_cast<const std::byte*>(d), h->caplen}, pcap_datalink(r), p) ==
        pkt::Result::kOk) {
      out.push_back(SeenOf(p));
    }
  }
  pcap_close(r);
  return out;
}

// A file is read through a buffer of its own, much larger than stdio's: records that straddle
// the buffer's refills, and a file cut off inside a record, must come out exactly as libpcap's
// own reader gives them.
TEST(LoopTest, LargeAndTruncatedFilesGiveWhatLibpcapReads) {
  // The file must exceed three read buffers of 256 KiB, so reading it refills the handle's buffer
  // several times.
  const std::string big = std::string(QS_CORPUS_DIR) + "/s2_concurrent.pcap";
  ASSERT_GT(fs::file_size(big), 3 * (std::size_t{256} << 10));
  TempDir dir;
  const std::string cut = dir.File("cut.pcap");
  fs::copy_file(big, cut);
  // 2 × 262144 + 1001 = 525289 bytes.
  fs::resize_file(cut, (std::size_t{256} << 10) * 2 + 1001);  // inside a record past two refills
  for (const std::string& path : {big, cut}) {
    SCOPED_TRACE(path);
    const std::vector<Seen> want = ReferenceRead(path);
    // Over a hundred frames so that the comparison covers many refill boundaries.
    ASSERT_GT(want.size(), 100u);
    auto p = Pcap::OpenOffline(path);
    ASSERT_TRUE(p.has_value()) << p.error().String();
    std::vector<Seen> got;
    (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
      got.push_back(SeenOf(pk));
      return false;
    });
    // Compares the whole sequences; on a mismatch only the two counts are printed.
    EXPECT_TRUE(got == want) << got.size() << " frames read, " << want.size() << " expected";
  }
}

// Ethernet + IPv6 + TCP from [::2]:40000 to [::1]:27017 carrying payload bytes.
Frame Tcp6Frame(std::size_t payload) {
  // Ethernet with EtherType 0x86DD, then a 40-byte IPv6 header: version 6, zero flow label,
  // payload length 0 (patched below), next header 6 (TCP), hop limit 64, then 16-byte source and
  // destination addresses.
  Frame f = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0x86, 0xDD, 0x60, 0, 0, 0, 0, 0, 6, 64};
  for (int i = 0; i < 15; ++i) f.push_back(0);
  f.push_back(2);  // source ::2
  for (int i = 0; i < 15; ++i) f.push_back(0);
  f.push_back(1);  // destination ::1
  const Frame tcp = {0x9C, 0x40, 0x69, 0x89, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0};
  f.insert(f.end(), tcp.begin(), tcp.end());
  f.resize(f.size() + payload, 'y');
  // The IPv6 payload length excludes the 40-byte IPv6 header, so 14 + 40 = 54 bytes are
  // subtracted. Payload 13 gives 20 + 13 = 33.
  const std::size_t plen = f.size() - 54;
  // Frame bytes 18 and 19 hold the payload length, high byte first.
  f[18] = static_cast<std::uint8_t>(plen >> 8);
  f[19] = static_cast<std::uint8_t>(plen);
  return f;
}

// The frame with source and destination (addresses and ports) swapped: the server's reply.
Frame Reply(Frame f) {
  // Byte 12 is the high byte of the EtherType: 0x86 for IPv6, 0x08 for IPv4.
  const bool v6 = f[12] == 0x86;
  // Source addresses start at frame byte 26 for IPv4 and 22 for IPv6, and the destination follows
  // right after. Swapping alen bytes with the next alen bytes therefore swaps the addresses. TCP
  // starts at 34 or 54, with its two 2-byte ports first.
  const std::size_t ip = 14, alen = v6 ? 16 : 4, src = ip + (v6 ? 8 : 12), tcp = ip + (v6 ? 40 : 20);
  std::swap_ranges(f.begin() + static_cast<long>(src), f.begin() + static_cast<long>(src + alen),
                   f.begin() + static_cast<long>(src + alen));
  std::swap_ranges(f.begin() + static_cast<long>(tcp), f.begin() + static_cast<long>(tcp + 2),
                   f.begin() + static_cast<long>(tcp + 2));
  return f;
}

// A file's filter is applied by the loop, and frames to or from the endpoints it is told the
// filter admits skip the filter program: every frame must still be admitted exactly when
// libpcap's own filtering admits it, including those that look like the endpoints' traffic but
// that the filter refuses (VLAN-tagged, later fragments, not TCP, ports cut off by the capture).
TEST(LoopTest, FileFilterAndItsEndpointsAdmitWhatLibpcapAdmits) {
  // Returns a copy of f with bytes written starting at offset at.
  auto edit = [](Frame f, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
    return f;
  };
  // A 4-byte 802.1Q tag after the MACs (VLAN 5) moves the IPv4 header back 4 bytes. libpcap's
  // "tcp" without a vlan term refuses such a frame.
  Frame vlan = TcpFrame(3);
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x05});
  struct Case {
    const char* name;
    Frame frame;
    // A non-zero caplen stores only that many leading bytes, while len keeps the frame's full
    // size.
    std::uint32_t caplen;  // 0: the whole frame
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"request", TcpFrame(4), 0, true},
      {"reply", Reply(TcpFrame(5)), 0, true},
      {"first fragment", edit(TcpFrame(6), 20, {0x20, 0x00}), 0, true},
      {"later fragment", edit(TcpFrame(7), 20, {0x00, 0x10}), 0, false},
      {"vlan tagged", vlan, 0, false},
      {"udp", edit(TcpFrame(8), 23, {17}), 0, false},
      {"other port", edit(TcpFrame(9), 36, {0x69, 0x8A}), 0, false},
      {"other host", edit(TcpFrame(10), 33, {3}), 0, false},
      {"server's host, port on the other side", edit(TcpFrame(11), 34, {0x69, 0x89, 0x9C, 0x40}), 0, false},
      {"ports cut off", TcpFrame(12), 35, false},
      {"ipv6 request", Tcp6Frame(13), 0, true},
      {"ipv6 reply", Reply(Tcp6Frame(14)), 0, true},
      {"ipv6 other port", edit(Tcp6Frame(15), 56, {0x69, 0x8A}), 0, false},
      {"ipv6 hop-by-hop", edit(Tcp6Frame(16), 20, {0}), 0, false},
      {"arp", ArpFrame(), 0, false},
  };
  TempDir dir;
  const std::string path = dir.File("mixed.pcap");
  {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(d, nullptr);
    long usec = 0;
    for (const Case& c : cases) {
      pcap_pkthdr h{};
      h.ts.tv_sec = 1797308384;
      h.ts.tv_usec = usec++;
      h.len = static_cast<bpf_u_int32>(c.frame.size());
      // len stays the full frame size while caplen may be shorter, as a short snaplen would
      // record.
      h.caplen = c.caplen != 0 ? c.caplen : h.len;
      pcap_dump(reinterpret_cast<u_char*>(d), &h, c.frame.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
  }
  const std::string filter =
      "tcp and ((dst port 27017 and (dst host 10.0.0.2 or dst host ::1)) or (src port 27017 and (src host 10.0.0.2 or "
      "src host ::1)))";
  // What libpcap's own filtering admits, by time stamp (the case's index).
  std::vector<long> want;
  {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* r = pcap_open_offline(path.c_str(), err);
    ASSERT_NE(r, nullptr) << err;
    bpf_program prog{};
    ASSERT_EQ(pcap_compile(r, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(r);
    ASSERT_EQ(pcap_setfilter(r, &prog), 0);
    pcap_freecode(&prog);
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(r, &h, &data) == 1) want.push_back(h->ts.tv_usec);
    pcap_close(r);
  }
  // Checks the admitted column of the table against libpcap, so a wrong table entry fails here
  // rather than hiding behind the loop's result.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool in = std::find(want.begin(), want.end(), static_cast<long>(i)) != want.end();
    EXPECT_EQ(in, cases[i].admitted) << cases[i].name << ": libpcap's filter disagrees with the table";
  }
  // With no endpoints every frame goes through the filter program. With both endpoints the
  // shortcut path runs. Both runs must give what libpcap gives.
  const std::vector<std::vector<FilterEndpoint>> hints = {
      {},
      {{*IPAddress::Parse("10.0.0.2"), 27017}, {*IPAddress::Parse("::1"), 27017}},
  };
  for (const auto& endpoints : hints) {
    SCOPED_TRACE(endpoints.size());
    auto p = Pcap::OpenOffline(path);
    ASSERT_TRUE(p.has_value());
    ASSERT_TRUE((*p)->Setfilter(filter));
    (*p)->SetFilterEndpoints(endpoints);
    std::vector<long> got;
    (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
      // Dividing the count by 1000 and taking the remainder by 1,000,000 recovers the microsecond
      // field, that is the case index (usec 10 gives 10).
      got.push_back(static_cast<long>(pk.Timestamp.time_since_epoch().count() / 1000 % 1000000));
      return false;
    });
    EXPECT_EQ(got, want);
    auto st = (*p)->Getstats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Captured, want.size());
    // Frames the filter refuses never reach the decoder, so the ARP frame adds no decode error
    // here.
    EXPECT_TRUE(st->DecodeErr.empty()) << st->String();
    // A count is of admitted frames, as with libpcap's own filtering.
    auto q = Pcap::OpenOffline(path);
    ASSERT_TRUE((*q)->Setfilter(filter));
    (*q)->SetFilterEndpoints(endpoints);
    std::vector<long> first;
    (*q)->LoopWithCallbackAllocless(5, [&](pkt::TcpPacket& pk) {
      first.push_back(static_cast<long>(pk.Timestamp.time_since_epoch().count() / 1000 % 1000000));
      return false;
    });
    EXPECT_EQ(first, std::vector<long>(want.begin(), want.begin() + 5));
  }
}

TEST(LoopTest, NoDecodeErrorsGivesAnEmptyMap) {
  auto p = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(p.has_value());
  (*p)->LoopWithCallbackAllocless(0, nullptr);  // no callback: frames are decoded and dropped
  auto st = (*p)->Getstats();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->DecodeErr.empty());
  EXPECT_EQ(st->String(), "Captured: 32, DecodeErr: 0, Received: 32, Dropped: 0, IfDropped: 0");
}

TEST(LoopTest, CountAndCallbackStopEndTheLoop) {
  auto p = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(p.has_value());
  int calls = 0;
  (*p)->LoopWithCallbackAllocless(5, [&](pkt::TcpPacket&) { return ++calls < 0; });
  EXPECT_EQ(calls, 5);
  // The callback asks to stop at the third segment: the loop ends after that frame.
  calls = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls == 3; });
  EXPECT_EQ(calls, 3);
  // BreakLoop from inside the callback does the same.
  calls = 0;
  Pcap* raw = p->get();
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
    if (++calls == 2) raw->BreakLoop();
    return false;
  });
  EXPECT_EQ(calls, 2);
  // And the loop continues where it stopped: 5 + 3 + 2 frames are behind us.
  calls = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls < 0; });
  EXPECT_EQ(calls, 32 - 10);
}

TEST(LoopTest, ExceptionFromCallbackLeavesTheLoopCleanly) {
  auto p = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(p.has_value());
  int calls = 0;
  // The exception is held until libpcap's loop has returned and is then rethrown from this call.
  EXPECT_THROW((*p)->LoopWithCallbackAllocless(0,
                                               [&](pkt::TcpPacket&) -> bool {
                                                 if (++calls == 4) throw std::runtime_error("boom");
                                                 return false;
                                               }),
               std::runtime_error);
  EXPECT_EQ(calls, 4);
  // The handle is usable and closable afterwards.
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls < 0; });
  EXPECT_EQ(calls, 32);
  (*p)->Close();
}

// After Close, Getstats and Setfilter fail, BreakLoop does nothing, and a loop returns without a
// single call. Datalink keeps the link type read at open.
TEST(CloseTest, TwiceClosesOnceAndLaterCallsFailCleanly) {
  auto p = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(p.has_value());
  (*p)->Close();
  (*p)->Close();
  EXPECT_FALSE((*p)->Getstats().has_value());
  EXPECT_FALSE((*p)->Setfilter("tcp").has_value());
  (*p)->BreakLoop();
  int calls = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls < 0; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ((*p)->Datalink(), DLT_EN10MB);
}

TEST(CloseTest, FromInsideTheCallbackClosesWhenTheLoopReturns) {
  auto p = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(p.has_value());
  Pcap* raw = p->get();
  int calls = 0;
  raw->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) {
    // Close inside the callback is deferred until the loop returns. It also ends the loop after
    // this frame, which is why calls stays at 2.
    if (++calls == 2) raw->Close();
    return false;
  });
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(raw->Getstats().has_value());  // closed
}

// A filter that fails to compile leaves Filters untouched. One that compiles is appended and
// returns a positive instruction count.
TEST(SetfilterTest, InvalidLeavesFiltersUnchangedValidAppends) {
  auto p = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(p.has_value());
  auto bad = (*p)->Setfilter("tcp port");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().String().find("syntax error"), std::string::npos) << bad.error().String();
  EXPECT_TRUE((*p)->Filters().empty());
  auto good = (*p)->Setfilter("tcp and src port 28055");
  ASSERT_TRUE(good.has_value()) << good.error().String();
  EXPECT_GT(*good, 0u);
  EXPECT_EQ((*p)->Filters(), (std::vector<std::string>{"tcp and src port 28055"}));
  // The filter applies to the file: only the server's segments come through.
  int calls = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
    ++calls;
    EXPECT_EQ(pk.Source, 28055);
    return false;
  });
  EXPECT_GT(calls, 0);
  EXPECT_LT(calls, 32);
}

// The generator takes ownership of the handle, and every call goes through the base
// TcpPacketGenerator reference. After its Close the statistics fail as the handle's do.
TEST(GeneratorTest, ForwardsToTheHandle) {
  auto p = Pcap::OpenOffline(kCapture);
  ASSERT_TRUE(p.has_value());
  LibpcapTcpPacketGenerator g(std::move(*p));
  TcpPacketGenerator& gen = g;
  EXPECT_EQ(gen.Datalink(), DLT_EN10MB);
  ASSERT_TRUE(gen.Setfilter("tcp").has_value());
  int calls = 0;
  gen.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket&) { return ++calls == 10; });
  EXPECT_EQ(calls, 10);
  auto st = gen.GetStats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Captured, 10u);
  gen.Close();
  EXPECT_FALSE(gen.GetStats().has_value());
}

// ---- Live handles on the loopback device (the tests run as root) -----------------------------

bool CanCaptureLive() {
  // Activation on "lo" succeeds only with capture permission. The trial handle is dropped on
  // return.
  auto p = Pcap::Create("lo");
  return p.has_value() && (*p)->Activate().has_value();
}

// Sends messages of 5 bytes over a fresh TCP connection on 127.0.0.1 to the given listening
// socket; the server side reads everything before either side closes, so the connection ends
// with FINs, not a reset.
void TcpExchange(int listener, std::uint16_t port, int messages) {
  // accept4 after connect succeeds because the listener's backlog already holds the connection.
  // shutdown(SHUT_WR) sends the client's FIN, so the server's recv returns 0 once it has all the
  // bytes. Three messages give 15 bytes.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  for (int i = 0; i < messages; ++i) ASSERT_EQ(::send(c, "hello", 5, 0), 5);
  ::shutdown(c, SHUT_WR);
  char buf[64];
  int got = 0;
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got += static_cast<int>(n);
  EXPECT_EQ(got, 5 * messages);
  ::close(s);
  ::close(c);
}

int Listen(std::uint16_t& port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 4);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

TEST(LiveTest, SettersRecordValuesAndReportLibpcapResults) {
  auto p = Pcap::Create("lo");
  ASSERT_TRUE(p.has_value()) << p.error().String();
  Pcap& h = **p;
  EXPECT_EQ(h.Device(), "lo");
  // The link type is unknown until Activate.
  EXPECT_EQ(h.Datalink(), -1);
  auto neg = h.SetBufferSize(-1);
  ASSERT_FALSE(neg.has_value());
  // A negative size fails with libpcap's message text rather than an errnum.
  EXPECT_EQ(neg.error().String(), "negative buffer size");
  ASSERT_TRUE(h.SetBufferSize(1 << 20).has_value());
  ASSERT_TRUE(h.SetSnaplen(65535).has_value());
  ASSERT_TRUE(h.SetPromisc(0).has_value());
  ASSERT_TRUE(h.SetTimeout(100).has_value());
  EXPECT_EQ(h.Snaplen(), 65535);
  EXPECT_EQ(h.Timeout(), 100);
  // The setters above need no capture permission, so they are checked before the skip.
  if (!CanCaptureLive()) GTEST_SKIP() << "no permission to capture";
  ASSERT_TRUE(h.Activate().has_value());
  EXPECT_EQ(h.Datalink(), DLT_EN10MB);
  // Settings are refused once active: libpcap's PCAP_ERROR_ACTIVATED.
  auto late = h.SetSnaplen(100);
  ASSERT_FALSE(late.has_value());
  // After activation libpcap returns PCAP_ERROR_ACTIVATED (−4) without a message, so the error
  // reads only the errnum. The recorded snaplen keeps its earlier value.
  EXPECT_EQ(late.error().String(), "(errnum=-4)");
  EXPECT_EQ(h.Snaplen(), 65535);
}

TEST(LiveTest, ActivateOnMissingDeviceFailsWithErrnum) {
  // Create accepts any name; the device is only looked up on Activate.
  auto p = Pcap::Create("qsnosuchdev0");
  ASSERT_TRUE(p.has_value());
  auto r = (*p)->Activate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "(errnum=-5)");  // PCAP_ERROR_NO_SUCH_DEVICE
  (*p)->Close();
}

TEST(LiveTest, CapturesLoopbackTcpAndBreaksFromAnotherTask) {
  if (!CanCaptureLive()) GTEST_SKIP() << "no permission to capture";
  std::uint16_t port = 0;
  int listener = Listen(port);
  auto p = Pcap::Create("lo");
  ASSERT_TRUE(p.has_value());
  Pcap& h = **p;
  ASSERT_TRUE(h.SetSnaplen(65535).has_value());
  // A 50 ms timeout makes libpcap's read return often, so the loop keeps seeing the break.
  ASSERT_TRUE(h.SetTimeout(50).has_value());
  ASSERT_TRUE(h.Activate().has_value());
  ASSERT_TRUE(h.Setfilter("tcp port " + std::to_string(port)).has_value());

  std::atomic<int> payload_segments{0};
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    h.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
      // Counts only client-to-server segments carrying one 5-byte message.
      if (pk.Dest == port && pk.Payload.size() == 5) payload_segments.fetch_add(1);
      return false;
    });
    ended = true;
  });
  // Gives the loop time to start before traffic flows; nothing in the test guarantees it has
  // started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TcpExchange(listener, port, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (payload_segments.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(payload_segments.load(), 1);
  auto st = h.Getstats();  // live statistics while the loop runs
  ASSERT_TRUE(st.has_value()) << st.error().String();
  // At least 3, since the connection's handshake alone has three segments.
  EXPECT_GE(st->Captured, 3u);
  EXPECT_GE(st->Received, st->Captured);
  // The break comes from this task while the loop runs on another.
  h.BreakLoop();
  loop.join();
  EXPECT_TRUE(ended);
  ::close(listener);
}

// Close from another task while the loop runs: the loop is broken and the handle freed only
// after libpcap has returned (the sanitizer builds would catch a use after free).
TEST(LiveTest, CloseWhileLoopRunsWaitsForTheLoop) {
  if (!CanCaptureLive()) GTEST_SKIP() << "no permission to capture";
  // Five rounds with delays of 0 to 20 ms let Close land at different points of the loop.
  for (int round = 0; round < 5; ++round) {
    auto p = Pcap::Create("lo");
    ASSERT_TRUE(p.has_value());
    Pcap& h = **p;
    // With a 1000 ms timeout the loop is likely waiting inside libpcap when Close arrives.
    ASSERT_TRUE(h.SetTimeout(1000).has_value());
    ASSERT_TRUE(h.Activate().has_value());
    std::atomic<bool> started{false};
    std::thread loop([&] {
      started = true;
      h.LoopWithCallbackAllocless(0, [](pkt::TcpPacket&) { return false; });
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
    // BreakLoop runs on a third task at the same time as Close.
    std::thread breaker([&] { h.BreakLoop(); });
    h.Close();
    breaker.join();
    loop.join();
    EXPECT_FALSE(h.Getstats().has_value());
  }
}

// What a (possibly still growing) cooked v2 capture holds, read by header bytes alone.
struct CookedV2Count {
  int udp4 = 0, udp6 = 0;
  int tcp_payload = 0;  // IPv4 TCP payload bytes
};
// The file may still be growing. pcap_next_ex stops at a record cut short, and a file without a
// complete header yet gives all zeros.
CookedV2Count CountCookedV2(const std::string& path) {
  CookedV2Count n;
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  if (p == nullptr) return n;
  pcap_pkthdr* h;
  const u_char* b;
  while (pcap_next_ex(p, &h, &b) == 1) {
    // Needs the 20-byte cooked v2 header plus a 20-byte IP header.
    if (h->caplen < 20 + 20) continue;
    const int proto = (b[0] << 8) | b[1];  // cooked v2: protocol first, IP header at 20
    const u_char* ip = b + 20;
    // Byte 6 of an IPv6 header is the next header; 17 is UDP.
    if (proto == 0x86DD && ip[6] == 17) ++n.udp6;
    if (proto != 0x0800) continue;
    if (ip[9] == 17) ++n.udp4;
    // Only TCP frames with room for a 20-byte TCP header add to the payload count.
    if (ip[9] == 6 && h->caplen >= 20 + 20 + 20) {
      // Payload = IP total length − IP header − TCP header; total 45 with 20-byte headers gives 5.
      const int ihl = (ip[0] & 15) * 4, total = (ip[2] << 8) | ip[3], thl = (ip[ihl + 12] >> 4) * 4;
      n.tcp_payload += total - ihl - thl;
    }
  }
  pcap_close(p);
  return n;
}

// Sends one 1-byte datagram to the loopback address of family on port. Nothing on that port
// receives it, but it still crosses the wire tcpdump captures.
void SendUdp(int family, std::uint16_t port) {
  int u = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  EXPECT_EQ(::sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len), 1);
  ::close(u);
}

// A real Linux cooked v2 capture: tcpdump on "any" writes link type 276. TCP decodes; every
// UDP frame is counted under invip4 or invip6.
TEST(LiveTest, TcpdumpAnyCaptureDecodesAsCookedV2) {
  if (!CanCaptureLive()) GTEST_SKIP() << "no permission to capture";
  const char* tcpdump = fs::exists("/usr/bin/tcpdump") ? "/usr/bin/tcpdump" : "/usr/sbin/tcpdump";
  if (!fs::exists(tcpdump)) GTEST_SKIP() << "tcpdump not installed";
  TempDir dir;
  const std::string path = dir.File("any.pcap");
  std::uint16_t port = 0;
  int listener = Listen(port);
  const std::string filter = "port " + std::to_string(port);
  int err[2];
  // A pipe for tcpdump's stderr. Both ends are close-on-exec, but dup2 onto descriptor 2 in the
  // child gives a copy without that flag, so the child keeps only its stderr.
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Immediate mode and -U make tcpdump write each packet as it comes. The filter keeps only
  // traffic on the test's port.
  const char* argv[] = {tcpdump, "-i", "any", "--immediate-mode", "-s", "1500", "-U", "-n", "-w", path.c_str(), filter.c_str(),
                        nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, tcpdump, &fa, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  // tcpdump says "listening on any" once its capture is open.
  std::string said;
  char c;
  while (said.find("listening on") == std::string::npos && ::read(err[0], &c, 1) == 1) said += c;
  ASSERT_NE(said.find("listening on"), std::string::npos) << said;

  // Three 5-byte messages: 15 payload bytes expected in the file.
  TcpExchange(listener, port, 3);
  // tcpdump writes behind the traffic: send datagrams until the file shows the whole exchange
  // and both kinds of datagram.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  CookedV2Count seen;
  while (std::chrono::steady_clock::now() < deadline) {
    SendUdp(AF_INET, port);
    SendUdp(AF_INET6, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = CountCookedV2(path);
    // Stops once the file holds both kinds of datagram and the whole exchange.
    if (seen.udp4 > 0 && seen.udp6 > 0 && seen.tcp_payload == 15) break;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(err[0]);
  ::close(listener);
  // Counted again after tcpdump has exited and flushed its output.
  seen = CountCookedV2(path);
  ASSERT_EQ(seen.tcp_payload, 15);
  ASSERT_GT(seen.udp4, 0);
  ASSERT_GT(seen.udp6, 0);

  auto p = Pcap::OpenOffline(path);
  ASSERT_TRUE(p.has_value()) << p.error().String();
  // tcpdump on "any" writes link type 276, which is kLinkTypeLinuxSll2.
  EXPECT_EQ((*p)->Datalink(), pkt::kLinkTypeLinuxSll2);
  int data = 0, syn = 0;
  (*p)->LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
    EXPECT_TRUE(pk.IsIPv4);
    if (pk.Dest == port) data += static_cast<int>(pk.Payload.size());
    // Exactly one segment carries SYN alone, the client's; the server's SYN has ACK set as well.
    if (pk.Flags == pkt::kFlagSyn) ++syn;
    return false;
  });
  EXPECT_EQ(data, 15);  // three "hello"s
  EXPECT_EQ(syn, 1);
  auto st = (*p)->Getstats();
  ASSERT_TRUE(st.has_value());
  // The TCP frames decode without error; each UDP datagram is a decode error under invip4 or
  // invip6.
  EXPECT_EQ(st->DecodeErr, (std::map<std::string, std::uint32_t>{
                               {"invip4", static_cast<std::uint32_t>(seen.udp4)},
                               {"invip6", static_cast<std::uint32_t>(seen.udp6)}}));
}

// ---- Device listing --------------------------------------------------------------------------

TEST(FindAllDevsTest, LoopbackLastWithEveryAddressOnce) {
  auto devs = FindAllDevs();
  ASSERT_TRUE(devs.has_value()) << devs.error().String();
  ASSERT_FALSE(devs->empty());
  // The loopback device comes last.
  const Interface& lo = devs->back();
  EXPECT_EQ(lo.Name, "lo");
  EXPECT_EQ(lo.Flags & Interface::kFlagLoopback, Interface::kFlagLoopback);
  EXPECT_EQ(lo.HardwareAddr, (std::array<std::uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
  std::set<std::string> lo_addrs;
  for (const IPAddress& a : lo.Addresses) {
    // Each loopback address has the 16-byte form, IPv4 as mapped addresses.
    EXPECT_EQ(a.Bytes().size(), 16u);
    EXPECT_TRUE(lo_addrs.insert(a.String()).second) << "twice: " << a.String();
  }
  EXPECT_TRUE(lo_addrs.count("127.0.0.1"));
  EXPECT_TRUE(lo_addrs.count("::1"));
  // Every device before the last has addresses, the broadcast placeholder hardware address, and
  // only addresses that the loopback entry also lists.
  for (std::size_t i = 0; i + 1 < devs->size(); ++i) {
    const Interface& d = (*devs)[i];
    SCOPED_TRACE(d.Name);
    EXPECT_NE(d.Name, "any");  // no addresses, so not listed
    EXPECT_NE(d.Name, "lo");
    EXPECT_FALSE(d.Addresses.empty());
    EXPECT_EQ(d.HardwareAddr, (std::array<std::uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    for (const IPAddress& a : d.Addresses) EXPECT_TRUE(lo_addrs.count(a.String())) << a.String();
  }
}

// Four tasks list devices five times each while the listing is serialized; every listing must
// succeed with the first one's device count.
TEST(FindAllDevsTest, ConcurrentListingsAgree) {
  auto first = FindAllDevs();
  ASSERT_TRUE(first.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto again = FindAllDevs();
        if (!again || again->size() != first->size()) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(FindOneDevTest, ExactNameOrEof) {
  auto lo = FindOneDev("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->Name, "lo");
  // Matching is exact and case-sensitive: a prefix, other case or empty name finds nothing.
  for (const char* name : {"qsnosuchdev0", "l", "LO", ""}) {
    auto none = FindOneDev(name);
    ASSERT_FALSE(none.has_value()) << name;
    EXPECT_TRUE(none.error().IsEof());
    EXPECT_EQ(none.error().String(), "EOF");
  }
}

TEST(IPAddressTest, ParseAndText) {
  EXPECT_EQ(IPAddress::Parse("10.1.2.3")->String(), "10.1.2.3");
  // An IPv4 address in its 16-byte form still prints dotted.
  EXPECT_EQ(IPAddress::Parse("10.1.2.3")->To16().String(), "10.1.2.3");
  EXPECT_EQ(IPAddress::Parse("10.1.2.3")->To16().Bytes().size(), 16u);
  // Hex is printed lower-case and the longest zero run collapses to "::".
  EXPECT_EQ(IPAddress::Parse("2001:DB8:0:0:0:0:0:1")->String(), "2001:db8::1");
  EXPECT_FALSE(IPAddress::Parse("10.1.2").has_value());
  // Three dotted parts and a zone suffix are both refused.
  EXPECT_FALSE(IPAddress::Parse("fe80::1%lo").has_value());
  EXPECT_EQ(IPAddress().String(), "<nil>");
}

}  // namespace
}  // namespace qs::proto::pcap
