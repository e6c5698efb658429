// Segments handed to the decoder in place against segments always copied into the stream
// first: over real captures, as captured and with their segments split, reordered,
// retransmitted and lost, the decoders must see the same bytes and the table must count the
// same events and losses either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "proto/pcap/generator.h"
#include "proto/pcap/pcap.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::tcp::sniffer {
namespace {

namespace fs = std::filesystem;
using testutil::FramingRecorder;
using testutil::StreamRecord;

// A captured segment with its own copy of the payload; handed over as a capture buffer would
// be, a view valid for one call.
struct Seg {
  TcpPacket head;
  std::string bytes;
};

std::vector<Seg> Load(const std::string& path) {
  std::vector<Seg> out;
  auto opened = pcap::Pcap::OpenOffline(path);
  EXPECT_TRUE(opened.has_value());
  if (!opened) return out;
  pcap::LibpcapTcpPacketGenerator gen(std::move(*opened));
  gen.LoopWithCallbackAllocless(0, [&](TcpPacket& p) {
    Seg s;
    s.bytes.assign(reinterpret_cast<const char*>(p.Payload.data()), p.Payload.size());
    s.head = p;
    s.head.Payload = {};
    out.push_back(std::move(s));
    return false;
  });
  return out;
}

// The server: where the first connection attempt goes, else where the first data goes.
std::optional<Bind> Server(const std::vector<Seg>& segs) {
  const Seg* pick = nullptr;
  for (const Seg& s : segs) {
    if ((s.head.Flags & 0x012) == 0x002) {
      pick = &s;
      break;
    }
  }
  if (pick == nullptr) {
    for (const Seg& s : segs) {
      if (!s.bytes.empty()) {
        pick = &s;
        break;
      }
    }
  }
  if (pick == nullptr) return std::nullopt;
  // Address words hold four bytes each, the first byte lowest.
  const TcpPacket& h = pick->head;
  std::array<std::uint8_t, 16> b{};
  const std::uint32_t words[4] = {h.DstAddr0, h.DstAddr1, h.DstAddr2, h.DstAddr3};
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return Bind{h.IsIPv4 ? sys::ps::IP::V4(b[0], b[1], b[2], b[3]) : sys::ps::IP::V6(b), h.Dest};
}

Seg Part(const Seg& s, std::size_t from, std::size_t n) {
  Seg out{s.head, s.bytes.substr(from, n)};
  out.head.Seq = s.head.Seq + static_cast<std::uint32_t>(from);
  return out;
}

// Every payload of two bytes or more in two segments, cut at a random point.
std::vector<Seg> Split(const std::vector<Seg>& in, std::mt19937& rng) {
  std::vector<Seg> out;
  for (const Seg& s : in) {
    if (s.bytes.size() < 2 || (s.head.Flags & 0x007) != 0) {
      out.push_back(s);
      continue;
    }
    const std::size_t cut = 1 + rng() % (s.bytes.size() - 1);
    out.push_back(Part(s, 0, cut));
    out.push_back(Part(s, cut, s.bytes.size() - cut));
  }
  return out;
}

// Neighbours swapped now and then.
std::vector<Seg> Reorder(std::vector<Seg> v, std::mt19937& rng) {
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    if (rng() % 4 == 0) std::swap(v[i], v[i + 1]);
  }
  return v;
}

// Some payloads sent again right away, some again later, some overlapping what came before.
std::vector<Seg> Retransmit(const std::vector<Seg>& in, std::mt19937& rng) {
  std::vector<Seg> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (in[i].bytes.empty()) continue;
    const unsigned r = rng() % 8;
    if (r == 0) out.push_back(in[i]);
    if (r == 1 && i >= 2) out.push_back(in[i - 2]);
    if (r == 2 && in[i].bytes.size() >= 4) out.push_back(Part(in[i], in[i].bytes.size() / 2, in[i].bytes.size() / 2));
  }
  return out;
}

// Some payloads never arrive.
std::vector<Seg> Lose(const std::vector<Seg>& in, std::mt19937& rng) {
  std::vector<Seg> out;
  for (const Seg& s : in) {
    if (!s.bytes.empty() && rng() % 16 == 0) continue;
    out.push_back(s);
  }
  return out;
}

struct Outcome {
  std::vector<StreamRecord> records;
  std::vector<ConnectionState> events;
  std::uint64_t gaps = 0, dropped = 0, skipped = 0, evicted = 0, late = 0, failures = 0;
  std::size_t open = 0;
};

Outcome Replay(const std::vector<Seg>& segs, const Bind& server, bool in_place, std::uint32_t stream_limit,
               std::int64_t max_conn) {
  auto records = std::make_shared<std::vector<std::unique_ptr<StreamRecord>>>();
  core::Queue<ConnectionState> events(1 << 20);
  SnifferSettings settings;
  settings.ConnectionEvent = events;
  settings.reassembly.inPlace = in_place;
  settings.reassembly.streamLimit = stream_limit;
  auto table = TcpConnectionSniffer::New(nullptr, std::move(settings));
  table->SetupForTest("replay", {server}, [records] {
    records->push_back(std::make_unique<StreamRecord>());
    return std::make_unique<FramingRecorder>(records->back().get(), true);
  });
  EXPECT_TRUE(table->StartForTest(max_conn));
  TcpPacket p;
  for (const Seg& s : segs) {
    // A fresh copy of the bytes per frame, gone after the call, as a reused capture buffer.
    std::string frame = s.bytes;
    p = s.head;
    p.Payload = std::span<const std::byte>(reinterpret_cast<const std::byte*>(frame.data()), frame.size());
    table->onPacket(p);
    std::fill(frame.begin(), frame.end(), '\xEE');
  }
  Outcome o;
  o.open = table->ConnectionCount();
  table->StopForTest();
  events.Close();
  for (ConnectionState e : events) o.events.push_back(e);
  for (const auto& r : *records) o.records.push_back(*r);
  o.gaps = table->Buffered().gaps.load();
  o.dropped = table->Buffered().droppedBytes.load();
  o.skipped = table->Buffered().skippedBytes.load();
  o.evicted = table->EvictedConnections();
  o.late = table->LateAfterReset();
  o.failures = table->DecoderFailures();
  return o;
}

void ExpectSame(const Outcome& a, const Outcome& b) {
  ASSERT_EQ(a.records.size(), b.records.size());
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "connection " << i);
    const StreamRecord& x = a.records[i];
    const StreamRecord& y = b.records[i];
    EXPECT_EQ(x.requestData, y.requestData);
    EXPECT_EQ(x.responseData, y.responseData);
    EXPECT_EQ(x.requestMsgs, y.requestMsgs);
    EXPECT_EQ(x.responseMsgs, y.responseMsgs);
    EXPECT_EQ(x.lost, y.lost);
    EXPECT_EQ(x.corrupt, y.corrupt);
  }
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.gaps, b.gaps);
  EXPECT_EQ(a.dropped, b.dropped);
  EXPECT_EQ(a.skipped, b.skipped);
  EXPECT_EQ(a.evicted, b.evicted);
  EXPECT_EQ(a.late, b.late);
  EXPECT_EQ(a.failures, b.failures);
  EXPECT_EQ(a.open, b.open);
}

TEST(InPlaceSegments, DecodersSeeTheSameAsWithCopiedSegments) {
  std::vector<std::string> captures;
  for (const auto& e : fs::directory_iterator(QS_CORPUS_DIR)) {
    if (e.path().extension() == ".pcap") captures.push_back(e.path().string());
  }
  std::sort(captures.begin(), captures.end());
  ASSERT_GE(captures.size(), 5u);
  std::uint64_t messages = 0;
  for (const std::string& path : captures) {
    const std::vector<Seg> segs = Load(path);
    const auto server = Server(segs);
    ASSERT_TRUE(server.has_value()) << path;
    std::mt19937 rng(7);
    struct Variant {
      const char* name;
      std::vector<Seg> segs;
    };
    const std::vector<Seg> split = Split(segs, rng);
    const std::vector<Variant> variants = {
        {"as captured", segs},
        {"split", split},
        {"reordered", Reorder(segs, rng)},
        {"split and reordered", Reorder(split, rng)},
        {"retransmitted", Retransmit(segs, rng)},
        {"lossy", Lose(segs, rng)},
    };
    for (const Variant& v : variants) {
      // The usual limits, and a short stream limit and a small table that force push-outs
      // and evictions.
      for (const auto& [limit, max_conn] : {std::pair<std::uint32_t, std::int64_t>{400, 4000}, {3, 2}}) {
        SCOPED_TRACE(testing::Message() << path << ": " << v.name << ", limit " << limit << ", max-conn " << max_conn);
        const Outcome copied = Replay(v.segs, *server, false, limit, max_conn);
        const Outcome in_place = Replay(v.segs, *server, true, limit, max_conn);
        ExpectSame(copied, in_place);
        for (const StreamRecord& r : in_place.records) messages += r.requestMessages + r.responseMessages;
      }
    }
  }
  // The captures carry real exchanges: the comparison is not over nothing.
  EXPECT_GT(messages, 1000u);
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer
