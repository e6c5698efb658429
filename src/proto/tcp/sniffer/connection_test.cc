#include "proto/tcp/sniffer/connection.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::tcp::sniffer {
namespace {

using testutil::RecordingHandler;
using testutil::Segment;
constexpr std::uint16_t kSynFlags = 0x002;
constexpr std::uint16_t kSynAckFlags = 0x012;

// A decoder that wants at least `need` readable bytes per direction before it consumes.
RecordingHandler::Script NeedBytes(std::size_t req_need, std::size_t rsp_need) {
  return [=](bool request, TcpReader& r) {
    return r.PayloadStats().readableBytes < (request ? req_need : rsp_need) ? DecoderNeedMore : DecoderDone;
  };
}

struct Harness {
  explicit Harness(RecordingHandler::Script script = {}, std::uint32_t limit = 400) {
    cfg.streamLimit = limit;
    conn = std::make_unique<tcpConnection>(1, std::make_unique<RecordingHandler>(log, std::move(script)), &pool);
  }
  PushResult Push(const Segment& s) {
    TcpPacket p;
    testutil::Fill(s, p);
    return conn->pushPacket(p, cfg);
  }
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  PacketPool pool;
  ReassemblyConfig cfg;
  std::unique_ptr<tcpConnection> conn;
};

struct Scenario {
  const char* name;
  RecordingHandler::Script script;
  std::vector<Segment> segments;
  std::vector<std::string> want;
  std::uint32_t limit = 400;
};

TEST(PushPacket, Scenarios) {
  const Scenario scenarios[] = {
      {"three-packet request is delivered whole at the first response packet",
       NeedBytes(9, 1),
       {{true, 1000, 500, "aaa", 0x18, 1},
        {true, 1003, 500, "bbb", 0x18, 2},
        {true, 1006, 500, "ccc", 0x18, 3},
        {false, 500, 1009, "RRR", 0x18, 4},
        {true, 1009, 503, "x", 0x18, 5}},
       {"RSP@0:<nil>", "RESET", "REQ@1:aaa", "REQ@3:aaabbbccc", "RSP@4:RRR", "RESET", "REQ@5:x"}},
      {"out-of-order packets are inserted by sequence; a copy is dropped",
       NeedBytes(9, 1),
       {{true, 1000, 500, "aaa", 0x18, 1},
        {true, 1006, 500, "ccc", 0x18, 2},
        {true, 1003, 500, "bbb", 0x18, 3},
        {true, 1003, 500, "bbb", 0x18, 4},
        {false, 500, 1009, "R", 0x18, 5}},
       // The time is the last readable packet's, which is the one that arrived before the gap filled.
       {"RSP@0:<nil>", "RESET", "REQ@1:aaa", "REQ@2:aaabbbccc", "RSP@5:R"}},
      {"data far below everything buffered starts the connection over",
       NeedBytes(100, 1),
       {{true, 100000000, 500, "aaa", 0x18, 1}, {true, 1000, 500, "new", 0x18, 2}},
       {"RSP@0:<nil>", "RESET", "REQ@1:aaa", "REQ@1:aaa", "REQ@1:<nil>", "RSP@0:<nil>", "CLEAR", "REQ@2:new"}},
      {"a retransmission just below the buffered data is dropped",
       NeedBytes(100, 1),
       {{true, 1003, 500, "bbb", 0x18, 1}, {true, 1000, 500, "aaa", 0x18, 2}},
       {"RSP@0:<nil>", "RESET", "REQ@1:bbb"}},
      {"the consumed request's last packet sent again is dropped",
       {},
       {{true, 1000, 500, "abc", 0x18, 1}, {true, 1000, 500, "abc", 0x18, 2}},
       {"RSP@0:<nil>", "RESET", "REQ@1:abc"}},
      {"a response that does not acknowledge every request byte is dropped",
       {},
       {{true, 1000, 500, "abc", 0x18, 1}, {false, 500, 1002, "R", 0x18, 2}, {false, 501, 1003, "S", 0x18, 3}},
       {"RSP@0:<nil>", "RESET", "REQ@1:abc", "RSP@0:<nil>", "RESET", "RSP@0:<nil>", "RESET"}},
      {"stream limit forces the readable packets out and tells the decoder",
       NeedBytes(100, 1),
       {{true, 1, 9, "a", 0x18, 1},
        {true, 2, 9, "b", 0x18, 2},
        {true, 3, 9, "c", 0x18, 3},
        {true, 4, 9, "d", 0x18, 4},
        {true, 5, 9, "e", 0x18, 5}},
       {"RSP@0:<nil>", "RESET", "REQ@1:a", "REQ@4:abcd", "REQ@4:<nil>", "REQ@5:e"},
       4},
      {"a request across the 2^32 wrap stays one message and keeps the decoder's state",
       NeedBytes(4, 1),
       {{true, 0xFFFFFFFE, 500, "ab", 0x18, 1}, {true, 0, 500, "cd", 0x18, 2}, {false, 500, 2, "R", 0x18, 3}},
       {"RSP@0:<nil>", "RESET", "REQ@1:ab", "REQ@2:abcd", "RSP@3:R"}},
      {"a retransmitted request after its response is not a new message",
       {},
       {{true, 1000, 500, "abc", 0x18, 1},
        {false, 500, 1003, "R", 0x18, 2},
        {true, 1000, 500, "abc", 0x18, 3},
        {true, 1003, 501, "def", 0x18, 4}},
       {"RSP@0:<nil>", "RESET", "REQ@1:abc", "RSP@2:R", "RESET", "REQ@4:def"}},
      {"a retransmission that also carries new bytes delivers only the new ones",
       {},
       {{true, 1000, 500, "abc", 0x18, 1}, {true, 1001, 500, "bcdef", 0x18, 2}},
       {"RSP@0:<nil>", "RESET", "REQ@1:abc", "REQ@2:def"}},
      {"the first segment of a message arriving second waits for the gap to fill",
       {},
       {{true, 1000, 500, "abc", 0x18, 1},
        {false, 500, 1003, "R", 0x18, 2},
        {true, 1004, 501, "ef", 0x18, 3},
        {true, 1003, 501, "d", 0x18, 4}},
       {"RSP@0:<nil>", "RESET", "REQ@1:abc", "RSP@2:R", "RESET", "REQ@4:def"}},
      {"response segments out of order are delivered in order",
       NeedBytes(1, 2),
       {{true, 1000, 500, "abc", 0x18, 1},
        {false, 500, 1003, "RR", 0x18, 2},
        {true, 1003, 502, "def", 0x18, 3},
        {false, 504, 1006, "UU", 0x18, 4},
        {false, 502, 1006, "TT", 0x18, 5}},
       {"RSP@0:<nil>", "RESET", "REQ@1:abc", "RSP@2:RR", "RESET", "REQ@3:def", "RSP@5:TTUU"}},
      {"a reply after the client's FIN acknowledges the FIN too",
       {},
       {{true, 1000, 500, "abc", 0x18, 1}, {true, 1003, 500, "", 0x11, 2}, {false, 500, 1004, "R", 0x18, 3},
        {true, 1003, 500, "", 0x11, 4}},
       {"RSP@0:<nil>", "RESET", "REQ@1:abc", "RSP@3:R"}},
      {"a FIN carrying data delivers the data",
       {},
       {{true, 1000, 500, "abc", 0x19, 1}, {false, 500, 1004, "R", 0x18, 2}},
       {"RSP@0:<nil>", "RESET", "REQ@1:abc", "RSP@2:R"}},
      {"handshake then one exchange",
       {},
       {{true, 999, 0, "", kSynFlags, 1},
        {false, 4999, 1000, "", kSynAckFlags, 2},
        {true, 1000, 5000, "abc", 0x18, 3},
        {false, 5000, 1003, "RR", 0x18, 4}},
       {"RSP@0:<nil>", "CLEAR", "RSP@0:<nil>", "CLEAR", "RSP@0:<nil>", "RESET", "REQ@3:abc", "RSP@4:RR"}},
  };
  for (const auto& sc : scenarios) {
    Harness h(sc.script, sc.limit);
    for (const auto& s : sc.segments) h.Push(s);
    EXPECT_EQ(*h.log, sc.want) << sc.name;
  }
}

TEST(PushPacket, AnswersIncompleteAndStop) {
  Harness h(NeedBytes(6, 1));
  EXPECT_TRUE(h.Push({true, 1, 9, "abc"}).incomplete);
  EXPECT_TRUE(h.Push({true, 4, 9, "def"}).incomplete);  // appended, decoder not called
  Harness s([](bool, TcpReader&) { return DecoderStop; });
  auto r = s.Push({true, 1, 9, "\x16\x03\x01"});
  EXPECT_TRUE(r.stop);
  EXPECT_EQ(s.conn->request.Count(), 0u);
}

// A message consumed at once is never copied; one left buffered owns its bytes, so the
// capture buffer may be reused.
TEST(PushPacket, OnlyBufferedPacketsOwnTheirPayload) {
  Harness h(NeedBytes(6, 1));
  h.Push({true, 1, 9, "abc"});
  ASSERT_EQ(h.conn->request.Count(), 1u);
  EXPECT_TRUE(h.conn->request.At(0).Saved);
  Harness d;
  Segment s{true, 1, 9, "abc"};
  TcpPacket p;
  testutil::Fill(s, p);
  d.conn->pushPacket(p, d.cfg);
  EXPECT_FALSE(p.Saved);
  EXPECT_EQ(d.conn->request.Count(), 0u);
}

// A segment that begins a direction is read in place: the decoder's reader refers to the
// caller's packet during the call, and whatever the decoder leaves buffered (asked for more,
// stopped partway, failed) is the stream's own copy afterwards, so the capture buffer and the
// packet record may be reused at once. The same holds for requests and replies, and the bytes
// read later across the kept copy and the next segment are the right ones.
TEST(PushPacket, InPlaceSegmentIsKeptOnlyWhenTheDecoderLeavesItBuffered) {
  enum class Answer { kDone, kNeedMore, kDropPartNeedMore, kStop, kThrow };
  struct Case {
    const char* name;
    Answer answer;
    std::size_t left_request;  // packets the direction holds afterwards
    std::size_t left_reply;
  };
  const Case cases[] = {
      {"done", Answer::kDone, 0, 0},           {"need more", Answer::kNeedMore, 1, 1},
      {"read partway", Answer::kDropPartNeedMore, 1, 1}, {"stop", Answer::kStop, 0, 1},
      {"throw", Answer::kThrow, 1, 1},
  };
  for (const Case& c : cases) {
    for (const bool in_place : {true, false}) {
      for (const bool request : {true, false}) {
        SCOPED_TRACE(testing::Message() << c.name << (in_place ? " in place" : " copied") << (request ? " request" : " reply"));
        const TcpPacket* pushed = nullptr;
        bool lent = false;
        std::vector<std::string> seen;
        bool first_call = true;
        auto script = [&](bool req, TcpReader& r) {
          if (req != request) return DecoderDone;
          lent = r.FirstPacket() == pushed;
          std::string all(r.PayloadStats().readableBytes, '\0');
          (void)r.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(all.data()), all.size()));
          seen.push_back(all);
          r.Restore({});
          if (!first_call) return DecoderDone;
          first_call = false;
          switch (c.answer) {
            case Answer::kDone:
              return DecoderDone;
            case Answer::kDropPartNeedMore:
              (void)r.Seek(2, 0);
              r.DropConsumed();
              return DecoderNeedMore;
            case Answer::kNeedMore:
              return DecoderNeedMore;
            case Answer::kStop:
              return DecoderStop;
            case Answer::kThrow:
              throw std::runtime_error("decoder failed");
          }
          return DecoderDone;
        };
        Harness h(script);
        h.cfg.inPlace = in_place;
        if (!request) h.Push({true, 1, 9, "q"});
        tcpStream& same = request ? h.conn->request : h.conn->response;
        auto seg = std::make_unique<Segment>(Segment{request, request ? 2u : 9u, request ? 9u : 2u, "abcd"});
        TcpPacket p;
        testutil::Fill(*seg, p);
        pushed = &p;
        if (c.answer == Answer::kThrow) {
          EXPECT_THROW(h.conn->pushPacket(p, h.cfg), std::runtime_error);
        } else {
          (void)h.conn->pushPacket(p, h.cfg);
        }
        EXPECT_EQ(lent, in_place);
        ASSERT_EQ(same.Count(), request ? c.left_request : c.left_reply);
        if (same.Count() == 0) continue;
        EXPECT_TRUE(same.At(0).Saved);
        EXPECT_NE(&same.At(0), &p);
        // The capture buffer and the packet record are reused for the next frame.
        seg.reset();
        Segment next{request, 6, request ? 9u : 2u, "ef"};
        if (!request) next.seq = 13;
        testutil::Fill(next, p);
        if (c.answer == Answer::kThrow || c.answer == Answer::kStop) continue;
        // Buffered behind the kept copy, then pushed out as at the end of an exchange.
        (void)h.conn->pushPacket(p, h.cfg);
        h.conn->pushFIN(true, false);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], "abcd");
        EXPECT_EQ(seen[1], "abcdef");
      }
    }
  }
}

// Many gaps pushed out at once: delivery is a loop, so the stack does not grow with the count.
TEST(PushPacket, ForcedDeliveryOfManyGapsIsNotRecursive) {
  constexpr int kPackets = 200000;
  std::vector<Segment> segs;
  segs.reserve(kPackets);
  for (int i = 0; i < kPackets; ++i) segs.push_back({true, static_cast<std::uint32_t>(10 + 2 * i), 9, "x"});
  std::size_t with_reader = 0, without = 0;
  struct Counting : TcpConnectionHandler {
    std::size_t* a;
    std::size_t* b;
    DecoderResponse OnRequest(Timestamp, TcpReader* r) override {
      ++*(r ? a : b);
      return DecoderNeedMore;
    }
    DecoderResponse OnResponse(Timestamp, TcpReader*) override { return DecoderDone; }
    void OnReset() override {}
    void OnClear() override {}
  };
  auto handler = std::make_unique<Counting>();
  handler->a = &with_reader;
  handler->b = &without;
  PacketPool pool;
  tcpConnection c(1, std::move(handler), &pool);
  ReassemblyConfig cfg{.streamLimit = 0};
  for (auto& s : segs) {
    TcpPacket p;
    testutil::Fill(s, p);
    c.pushPacket(p, cfg);
  }
  EXPECT_EQ(c.request.Count(), static_cast<std::size_t>(kPackets));
  c.pushFIN(true, false);
  EXPECT_EQ(c.request.Count(), 0u);
  EXPECT_EQ(without, static_cast<std::size_t>(kPackets));
}

TEST(CloseInline, FlushesClearsAndReleasesEvenWhenTheDecoderThrows) {
  Harness h(NeedBytes(100, 1));
  h.Push({true, 1, 9, "abc"});
  h.conn->closeInline();
  EXPECT_EQ(h.conn->syncStatus.load(), statusClosed);
  EXPECT_EQ(h.conn->handler, nullptr);
  const std::vector<std::string> want = {"RSP@0:<nil>", "RESET", "REQ@0:abc", "REQ@0:abc", "REQ@0:<nil>", "RSP@0:<nil>", "CLEAR"};
  EXPECT_EQ(*h.log, want);

  Harness t([](bool, TcpReader&) -> DecoderResponse { throw std::runtime_error("decoder bug"); });
  EXPECT_THROW(t.Push({true, 1, 9, "abc"}), std::runtime_error);
  EXPECT_NO_THROW(t.conn->closeInline());
  EXPECT_EQ(t.conn->syncStatus.load(), statusClosed);
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer

namespace qs::proto::tcp::sniffer {
namespace {

// A length-prefixed message of n bytes with id in bytes 4..7, the framing FramingRecorder cuts.
std::string WireMessage(std::uint32_t n, std::uint32_t id) {
  std::string m(n, 'm');
  for (int i = 0; i < 4; ++i) {
    m[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
    m[static_cast<std::size_t>(4 + i)] = static_cast<char>(id >> (8 * i));
  }
  return m;
}

// One connection driven packet by packet, sharing the budget of its table.
struct Peer {
  Peer(std::uint64_t key, PacketPool* pool, std::shared_ptr<BufferBudget> budget)
      : conn(key, std::make_unique<testutil::FramingRecorder>(&rec, false), pool, std::move(budget)) {}
  void Push(bool request, std::uint32_t seq, std::uint32_t ack, std::string_view payload, const ReassemblyConfig& cfg) {
    Segment s{request, seq, ack, {}, 0x18, 0};
    TcpPacket p;
    testutil::Fill(s, p);
    p.Payload = std::span<const std::byte>(reinterpret_cast<const std::byte*>(payload.data()), payload.size());
    (void)conn.pushPacket(p, cfg);
  }
  testutil::StreamRecord rec;
  tcpConnection conn;
};

// A healthy connection's exchange number i: a request in three segments, a one-segment reply.
void HealthyExchange(Peer& h, int i, std::uint32_t& cseq, std::uint32_t& sseq, const ReassemblyConfig& cfg) {
  const std::string req = WireMessage(3000, static_cast<std::uint32_t>(i));
  const std::string rsp = WireMessage(200, static_cast<std::uint32_t>(1000 + i));
  for (std::size_t off = 0; off < req.size(); off += 1000) {
    h.Push(true, cseq + static_cast<std::uint32_t>(off), sseq, std::string_view(req).substr(off, 1000), cfg);
  }
  cseq += static_cast<std::uint32_t>(req.size());
  h.Push(false, sseq, cseq, rsp, cfg);
  sseq += static_cast<std::uint32_t>(rsp.size());
}

TEST(BufferBudget, HolesOfManyConnectionsStayWithinTheBudgetBesideAHealthyConnection) {
  constexpr int kHostile = 20;
  constexpr std::uint32_t kSegment = 64000;
  constexpr int kSegments = 400;
  const std::string big(kSegment, 'h');
  ReassemblyConfig cfg;  // defaults: 400 packets, 64 MiB
  const auto budget_bytes = static_cast<std::int64_t>(cfg.bufferBudget);

  // The healthy connection alone, for reference.
  PacketPool pool;
  testutil::StreamRecord alone;
  {
    Peer h(1, &pool, std::make_shared<BufferBudget>());
    std::uint32_t cseq = 5000, sseq = 9000;
    for (int i = 0; i < kSegments; ++i) HealthyExchange(h, i, cseq, sseq, cfg);
    h.conn.pushFIN(false, false);
    alone = h.rec;
  }
  ASSERT_EQ(alone.requestMessages, static_cast<std::uint64_t>(kSegments));

  auto budget = std::make_shared<BufferBudget>();
  Peer healthy(1, &pool, budget);
  std::vector<std::unique_ptr<Peer>> hostile;
  for (int k = 0; k < kHostile; ++k) {
    hostile.push_back(std::make_unique<Peer>(100 + k, &pool, budget));
    // One whole message, so each direction knows where its stream stands; then a lost segment.
    hostile.back()->Push(true, 1000, 7, WireMessage(16, 1), cfg);
  }
  std::uint32_t cseq = 5000, sseq = 9000;
  for (int i = 0; i < kSegments; ++i) {
    for (auto& peer : hostile) {
      const std::uint32_t seq = 1016 + kSegment + static_cast<std::uint32_t>(i) * kSegment;
      peer->Push(true, seq, 7, big, cfg);
      ASSERT_LE(budget->Used(), budget_bytes);
    }
    HealthyExchange(healthy, i, cseq, sseq, cfg);
  }
  healthy.conn.pushFIN(false, false);
  for (auto& peer : hostile) peer->conn.pushFIN(false, false);

  EXPECT_LE(budget->peak.load(), budget_bytes);
  EXPECT_GT(budget->peak.load(), budget_bytes / 2);  // the holes did fill it
  EXPECT_GT(budget->gaps.load(), 0u);
  EXPECT_GT(budget->droppedBytes.load(), 0u);
  EXPECT_EQ(budget->Used(), 0);
  EXPECT_EQ(healthy.rec.requestMsgs, alone.requestMsgs);
  EXPECT_EQ(healthy.rec.responseMsgs, alone.responseMsgs);
  EXPECT_EQ(healthy.rec.lost, 0u);
  EXPECT_EQ(healthy.rec.corrupt, 0u);
}

TEST(BufferBudget, AConnectionOverTheBudgetRecoversOnItsNextMessage) {
  ReassemblyConfig cfg;
  cfg.bufferBudget = 100000;
  PacketPool pool;
  auto budget = std::make_shared<BufferBudget>();
  Peer peer(1, &pool, budget);
  const std::string big(30000, 'h');
  peer.Push(true, 1000, 7, WireMessage(16, 1), cfg);
  // Behind a lost segment: three fit in three quarters of the budget, the fourth does not.
  for (std::uint32_t i = 1; i <= 6; ++i) peer.Push(true, 1016 + i * 30000, 7, big, cfg);
  EXPECT_LE(budget->peak.load(), 75000);
  EXPECT_GT(budget->gaps.load(), 0u);
  // The client moves on with a new message right after the last lost byte.
  const std::uint32_t next = 1016 + 7 * 30000;
  peer.Push(true, next, 7, WireMessage(40, 2), cfg);
  peer.Push(false, 7, next + 40, WireMessage(20, 3), cfg);
  peer.Push(true, next + 40, 27, WireMessage(40, 4), cfg);
  peer.conn.pushFIN(false, false);
  ASSERT_FALSE(peer.rec.requestMsgs.empty());
  EXPECT_EQ(peer.rec.requestMsgs.back(), (std::pair<std::uint32_t, std::uint32_t>(4, 40)));
  EXPECT_EQ(budget->Used(), 0);
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer

namespace qs::proto::tcp::sniffer {
namespace {

// A decoder that gives up on a message starting with 'L' after its first bytes: the rest of it
// (30 bytes in all) is discarded as it arrives, whatever the order, retransmissions and holes,
// and the next message is delivered from its first byte.
TEST(PushPacket, SkippedRestOfAMessageIsDiscardedAsItArrives) {
  Harness h([](bool request, TcpReader& r) {
    std::byte first{};
    if (request && !r.Read(std::span<std::byte>(&first, 1)).eof && first == std::byte{'L'}) {
      r.Seek(0, 0);
      r.SkipAhead(30);
    }
    return DecoderDone;
  });
  h.Push({true, 1000, 500, "L123456789", 0x18, 1});
  EXPECT_TRUE(h.conn->request.skipping);
  h.Push({true, 1010, 500, "aaaaaaaaaa", 0x18, 2});
  h.Push({true, 1010, 500, "aaaaaaaaaa", 0x18, 3});  // a retransmission: not counted twice
  EXPECT_TRUE(h.conn->request.Empty());
  h.Push({true, 1025, 500, "bbbbbXYZ", 0x18, 4});  // 1020..1025 never arrives: not waited for
  EXPECT_FALSE(h.conn->request.skipping);
  h.Push({false, 500, 1033, "R", 0x18, 5});  // acknowledges every request byte
  EXPECT_EQ(*h.log, (std::vector<std::string>{"RSP@0:<nil>", "RESET", "REQ@1:L123456789", "REQ@4:XYZ", "RSP@5:R"}));
  EXPECT_EQ(h.conn->request.skippedMessages, 1u);
  EXPECT_EQ(h.conn->request.skippedBytes, 25u);  // 10 read past, 10 discarded, 5 discarded
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer
