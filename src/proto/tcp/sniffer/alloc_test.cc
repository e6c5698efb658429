// The per-packet path of a synchronous table obtains no memory once warm: packet records and
// their payload storage are reused. Counted with a replaced global operator new, so this test
// is a binary of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/testing/alloc_counter/alloc_counter.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::tcp::sniffer {
namespace {

using testutil::FakeGenerator;
using testutil::Frame;
using testutil::Segment;

// Frames whole messages (4-byte length first) without obtaining memory.
class QuietFramer : public TcpConnectionHandler {
 public:
  // Both directions are framed the same way, so replies count as messages just as requests do.
  DecoderResponse OnRequest(Timestamp, TcpReader* r) override { return Frame(r); }
  DecoderResponse OnResponse(Timestamp, TcpReader* r) override { return Frame(r); }
  void OnReset() override { start_.Reset(); }
  void OnClear() override { start_.Reset(); }
  // These counters are static and shared by every framer either test creates, so the second test
  // checks differences from their earlier values.
  static inline std::uint64_t messages = 0;
  static inline std::uint64_t skipped = 0;

 private:
  // Walks whole messages from the saved start. A message that is fully readable is passed over
  // with Seek; one longer than the hold is skipped ahead; an incomplete one releases what was
  // consumed, saves its start and asks for more.
  DecoderResponse Frame(TcpReader* r) {
    // A null reader ends framing: the saved start is dropped and the decoder reports done.
    if (r == nullptr) {
      start_.Reset();
      return DecoderDone;
    }
    // Resumes at the start of the message the previous call left incomplete.
    r->Restore(start_);
    for (;;) {
      const Offset at = r->Tell();
      std::byte hdr[4];
      auto got = r->Read(hdr);
      // No header bytes and end of data means every message was consumed.
      if (got.n == 0 && got.eof) {
        start_.Reset();
        return DecoderDone;
      }
      // Only the two low bytes carry the length, as Msg writes them, and the length counts the
      // header too: Msg(3000) starts 0xB8, 0x0B, giving 11 × 256 + 184 = 3000.
      const std::uint32_t len = got.eof ? 0 : static_cast<std::uint32_t>(hdr[0]) | static_cast<std::uint32_t>(hdr[1]) << 8;
      // Back to the header, so both the seek and SkipAhead cover the whole message, header
      // included.
      r->Restore(at);
      // A zero HoldCapacity counts as no limit; in the second test, each 10000-byte message
      // exceeds the hold that streamLimit 4 gives.
      if (!got.eof && len > r->HoldCapacity() && r->HoldCapacity() != 0) {
        // Too long to hold: the rest is discarded as it arrives.
        r->SkipAhead(len);
        ++skipped;
        continue;
      }
      // Releasing the consumed bytes before asking for more keeps only the partial message
      // buffered.
      if (got.eof || r->PayloadStats().readableBytes < len) {
        r->DropConsumed();
        start_ = r->Tell();
        return DecoderNeedMore;
      }
      (void)r->Seek(len, 1);
      ++messages;
    }
  }
  Offset start_;
};

// Builds a len-byte message whose 4-byte header holds len little-endian in two bytes with zeros
// above, so len must stay below 65536.
std::string Msg(std::uint32_t len) {
  std::string m(len, 'x');
  m[0] = static_cast<char>(len & 0xff);
  m[1] = static_cast<char>(len >> 8);
  m[2] = m[3] = 0;
  return m;
}

TEST(SteadyState, SyncTableObtainsNoMemoryPerPacket) {
  constexpr int kConns = 50, kRounds = 400;
  // Per round and connection: a request in one packet, a request split over three packets
  // (buffered until whole), and a reply in two packets.
  static const std::string small = Msg(200), big = Msg(3000), reply = Msg(1000);
  std::vector<Frame> frames;
  // Each side's sequence number advances by the bytes it sent, so every connection's segments stay
  // contiguous.
  std::vector<std::uint32_t> cseq(kConns, 1000), sseq(kConns, 50000);
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kConns; ++c) {
      const auto port = static_cast<std::uint16_t>(20000 + c);
      auto& cs = cseq[c];
      auto& ss = sseq[c];
      // 0x18 sets the TCP PSH and ACK flags.
      frames.push_back(Frame{Segment{true, cs, ss, small, 0x18, 0}, port});
      cs += 200;
      for (int k = 0; k < 3; ++k) {
        // The 3000-byte request comes as three 1000-byte parts, so the framer asks for more twice
        // before it is whole.
        frames.push_back(Frame{Segment{true, cs, ss, big.substr(k * 1000, 1000), 0x18, 0}, port});
        cs += 1000;
      }
      frames.push_back(Frame{Segment{false, ss, cs, reply.substr(0, 600), 0x18, 0}, port});
      frames.push_back(Frame{Segment{false, ss + 600, cs, reply.substr(600), 0x18, 0}, port});
      ss += 1000;
    }
  }
  // The first quarter of frames warms pools and buffers; only later frames are counted.
  const std::size_t warm = frames.size() / 4;
  std::uint64_t at_warm = 0, at_end = 0;
  auto gen = std::make_unique<FakeGenerator>(std::move(frames));
  FakeGenerator* g = gen.get();
  // Six frames per connection per round: 6 × 50 × 400 = 120000 frames, the last at index total -
  // 1.
  const std::size_t total = 6u * kConns * kRounds;
  g->after_frame = [&](std::size_t i) {
    if (i == warm) at_warm = qs::core::testing::NewCount();
    if (i == total - 1) at_end = qs::core::testing::NewCount();
  };
  core::Queue<ConnectionState> events(1024);
  SnifferSettings settings;
  settings.ConnectionEvent = events;
  auto t = TcpConnectionSniffer::New(std::move(gen), std::move(settings));
  t->SetupForTest("alloc", {Bind{sys::ps::IP::V4(10, 0, 0, 5), 27017}}, [] { return std::make_unique<QuietFramer>(); });
  ASSERT_TRUE(t->Run(4000));
  // Three messages per connection per round (the small request, the big request and the reply): 3
  // × 50 × 400 = 60000.
  EXPECT_EQ(QuietFramer::messages, 3u * kConns * kRounds);
  const std::uint64_t steady = at_end - at_warm;
  EXPECT_EQ(steady, 0u) << steady << " allocations over " << (total - warm) << " packets";
}

// Messages longer than the stream holds, discarded as they arrive: the skipped segments are
// never buffered, so they obtain no memory either.
TEST(SteadyState, SkippingLongMessagesObtainsNoMemoryPerPacket) {
  // Each round, every connection sends a 10000-byte message in 20 parts of 500 bytes and receives
  // a 300-byte reply.
  constexpr int kConns = 10, kRounds = 200, kParts = 20, kPart = 500;
  static const std::string longer = Msg(kParts * kPart), reply = Msg(300);
  std::vector<Frame> frames;
  std::vector<std::uint32_t> cseq(kConns, 1000), sseq(kConns, 50000);
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kConns; ++c) {
      const auto port = static_cast<std::uint16_t>(21000 + c);
      auto& cs = cseq[c];
      auto& ss = sseq[c];
      for (int k = 0; k < kParts; ++k) {
        frames.push_back(Frame{Segment{true, cs, ss, longer.substr(k * kPart, kPart), 0x18, 0}, port});
        cs += kPart;
      }
      frames.push_back(Frame{Segment{false, ss, cs, reply, 0x18, 0}, port});
      ss += 300;
    }
  }
  const std::size_t total = frames.size();
  const std::size_t warm = total / 4;
  std::uint64_t at_warm = 0, at_end = 0;
  auto gen = std::make_unique<FakeGenerator>(std::move(frames));
  gen->after_frame = [&](std::size_t i) {
    if (i == warm) at_warm = qs::core::testing::NewCount();
    if (i == total - 1) at_end = qs::core::testing::NewCount();
  };
  core::Queue<ConnectionState> events(1024);
  SnifferSettings settings;
  settings.ConnectionEvent = events;
  settings.reassembly.streamLimit = 4;  // 2000 bytes of 500-byte segments
  auto t = TcpConnectionSniffer::New(std::move(gen), std::move(settings));
  t->SetupForTest("alloc", {Bind{sys::ps::IP::V4(10, 0, 0, 5), 27017}}, [] { return std::make_unique<QuietFramer>(); });
  const std::uint64_t skipped_before = QuietFramer::skipped, messages_before = QuietFramer::messages;
  ASSERT_TRUE(t->Run(4000));
  // One skip per long message: 10 × 200 = 2000.
  EXPECT_EQ(QuietFramer::skipped - skipped_before, std::uint64_t{kConns} * kRounds);
  EXPECT_EQ(QuietFramer::messages - messages_before, std::uint64_t{kConns} * kRounds);  // the replies
  // The table's own count of skipped messages must agree with the framer's.
  EXPECT_EQ(t->Buffered().skippedMessages.load(), std::uint64_t{kConns} * kRounds);
  const std::uint64_t steady = at_end - at_warm;
  EXPECT_EQ(steady, 0u) << steady << " allocations over " << (total - warm) << " packets";
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer
