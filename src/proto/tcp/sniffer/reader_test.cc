#include "proto/tcp/sniffer/reader.h"

#include <gtest/gtest.h>

#include "core/panic.h"
#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::tcp::sniffer {
namespace {

using testutil::Segment;

// A stream built from segments (all requests); the segments own the payload bytes.
struct StreamFixture {
  explicit StreamFixture(std::vector<Segment> segs) : segs_(std::move(segs)) {
    for (const auto& s : segs_) {
      TcpPacket p;
      testutil::Fill(s, p);
      stream.InsertAt(stream.Count(), p);
    }
  }
  std::vector<Segment> segs_;
  PacketPool pool;
  tcpStream stream{&pool};
};

std::string ReadN(TcpReader& r, std::size_t n, ReadResult* res = nullptr) {
  std::string out(n, '\0');
  auto got = r.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), n));
  if (res) *res = got;
  out.resize(got.n);
  return out;
}

std::string Str(const std::vector<std::byte>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

TEST(TcpReader, ReadStopsAtGapsAndAckChanges) {
  // "hello" + "world" contiguous, then a packet with another ack, then one after a gap.
  StreamFixture f({{true, 100, 7, "hello"}, {true, 105, 7, "world"}, {true, 110, 8, "ACK"}, {true, 200, 8, "gap"}});
  TcpReader r(&f.stream);
  auto st = r.PayloadStats();
  EXPECT_EQ(st.remainingPackets, 4u);
  EXPECT_EQ(st.readablePackets, 2u);
  EXPECT_EQ(st.readableBytes, 10u);

  ReadResult res;
  // 16 asked, 10 readable: the 10 are copied, end-of-data, the cursor stays.
  EXPECT_EQ(ReadN(r, 16, &res), "helloworld");
  EXPECT_TRUE(res.eof);
  EXPECT_TRUE(res.Err()->IsEof());
  EXPECT_EQ(r.Tell(), (Offset{0, 0}));
  EXPECT_EQ(ReadN(r, 7), "hellowo");
  EXPECT_EQ(r.Tell(), (Offset{1, 2}));
  EXPECT_EQ(ReadN(r, 3), "rld");
  EXPECT_EQ(r.Tell(), (Offset{1, 5}));  // the end of packet 1, not the start of packet 2
  EXPECT_FALSE(r.ReadByte());
  st = r.PayloadStats();
  EXPECT_EQ(st.remainingPackets, 2u);
  EXPECT_EQ(st.readablePackets, 0u);
  EXPECT_EQ(st.readableBytes, 0u);
}

// Bytes within one packet are handed out in place, at the same positions Read would leave;
// bytes across a packet boundary are not, and the cursor stays for Read to copy them.
TEST(TcpReader, ReadInPlaceOnlyWithinOnePacket) {
  StreamFixture f({{true, 100, 7, "hello"}, {true, 105, 7, "world"}});
  TcpReader r(&f.stream);
  const auto head = r.ReadInPlace(3);
  ASSERT_EQ(head.size(), 3u);
  EXPECT_EQ(head.data(), f.stream.At(0).Payload.data());
  EXPECT_EQ(r.Tell(), (Offset{0, 3}));
  EXPECT_TRUE(r.ReadInPlace(3).empty());  // "lo" + "w"
  EXPECT_EQ(r.Tell(), (Offset{0, 3}));
  EXPECT_EQ(r.ReadInPlace(2).size(), 2u);
  EXPECT_EQ(r.Tell(), (Offset{0, 5}));  // the end of packet 0, as Read leaves it
  const auto next = r.ReadInPlace(5);
  ASSERT_EQ(next.size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.data()), 5), "world");
  EXPECT_EQ(r.Tell(), (Offset{1, 5}));
  EXPECT_TRUE(r.ReadInPlace(1).empty());
  EXPECT_TRUE(r.ReadInPlace(0).empty());
}

// The in-place answers for a cursor inside one packet must be what walking the run gives:
// every position of streams with one packet, contiguous packets, an ack change, a gap, an
// empty packet and a cursor at a packet's end, for every request size.
TEST(TcpReader, InPlaceAnswersMatchTheWalkEverywhere) {
  const std::vector<std::vector<Segment>> streams = {
      {{true, 100, 7, "hello"}},
      {{true, 100, 7, "hello"}, {true, 105, 7, "world"}},
      {{true, 100, 7, "hello"}, {true, 105, 8, "world"}},
      {{true, 100, 7, "hello"}, {true, 200, 7, "gap"}},
      {{true, 100, 7, "ab"}, {true, 102, 7, ""}, {true, 102, 7, "cdef"}, {true, 106, 7, "g"}},
  };
  for (std::size_t si = 0; si < streams.size(); ++si) {
    StreamFixture f(streams[si]);
    const auto& segs = streams[si];
    const auto contiguous = [&](std::size_t i) {
      return segs[i].ack == segs[i + 1].ack && segs[i].seq + segs[i].payload.size() == segs[i + 1].seq;
    };
    for (std::uint32_t ix = 0; ix <= segs.size(); ++ix) {
      const std::size_t size = ix < segs.size() ? segs[ix].payload.size() : 0;
      for (std::uint32_t off = 0; off <= size; ++off) {
        SCOPED_TRACE(testing::Message() << "stream " << si << " at " << ix << "/" << off);
        // The run from the cursor, walked here segment by segment.
        PayloadStatsResult want;
        std::string run;
        if (ix < segs.size()) {
          const bool at_end = off >= size;
          want.remainingPackets = segs.size() - ix - (at_end ? 1 : 0);
          if (!at_end) want.readablePackets = 1;
          run = segs[ix].payload.substr(off);
          for (std::size_t j = ix; j + 1 < segs.size() && contiguous(j); ++j) {
            want.readablePackets += 1;
            run += segs[j + 1].payload;
          }
          want.readableBytes = run.size();
        }
        TcpReader r(&f.stream);
        r.Restore({ix, off});
        const PayloadStatsResult got = r.PayloadStats();
        EXPECT_EQ(got.remainingPackets, want.remainingPackets);
        EXPECT_EQ(got.readablePackets, want.readablePackets);
        EXPECT_EQ(got.readableBytes, want.readableBytes);
        // The first non-empty rest of a packet the walk reaches without crossing a gap.
        std::size_t k = ix;
        std::size_t k_off = off;
        while (k < segs.size() && k_off >= segs[k].payload.size() && k + 1 < segs.size() && contiguous(k)) {
          ++k;
          k_off = 0;
        }
        const std::size_t whole = k < segs.size() && k_off < segs[k].payload.size() ? segs[k].payload.size() - k_off : 0;
        for (std::size_t n = 0; n <= 12; ++n) {
          TcpReader in_place(&f.stream);
          in_place.Restore({ix, off});
          const auto view = in_place.ReadInPlace(n);
          if (n == 0 || n > whole) {
            EXPECT_TRUE(view.empty()) << n;
            EXPECT_EQ(in_place.Tell(), (Offset{ix, off})) << n;
            continue;
          }
          TcpReader copy(&f.stream);
          copy.Restore({ix, off});
          ASSERT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), ReadN(copy, n)) << n;
          EXPECT_EQ(view.data(), f.stream.At(k).Payload.data() + k_off) << n;
          EXPECT_EQ(in_place.Tell(), copy.Tell()) << n;
        }
      }
    }
  }
}

TEST(TcpReader, ReadByteCrossesContiguousPackets) {
  StreamFixture f({{true, 1, 0, "ab"}, {true, 3, 0, "c"}});
  TcpReader r(&f.stream);
  std::string got;
  while (auto b = r.ReadByte()) got += static_cast<char>(*b);
  EXPECT_EQ(got, "abc");
}

TEST(TcpReader, Seek) {
  StreamFixture f({{true, 1, 0, "abcd"}, {true, 5, 0, "efgh"}});
  TcpReader r(&f.stream);
  auto s = r.Seek(5, 2);  // unknown whence
  EXPECT_EQ(s.n, 0u);
  EXPECT_TRUE(s.eof);
  s = r.Seek(6, 1);
  EXPECT_FALSE(s.eof);
  EXPECT_EQ(s.n, 6u);
  EXPECT_EQ(ReadN(r, 2), "gh");
  s = r.Seek(3, 1);  // nothing left: the cursor stays
  EXPECT_EQ(s.n, 0u);
  EXPECT_TRUE(s.eof);
  EXPECT_EQ(r.Tell(), (Offset{1, 4}));
  s = r.Seek(0, 0);  // rewinds
  EXPECT_FALSE(s.eof);
  EXPECT_EQ(ReadN(r, 1), "a");
  s = r.Seek(100, 0);  // short: the count is what could be skipped, the cursor at the start
  EXPECT_EQ(s.n, 8u);
  EXPECT_TRUE(s.eof);
  EXPECT_EQ(r.Tell(), (Offset{0, 0}));
}

TEST(TcpReader, DelimitedReads) {
  StreamFixture f({{true, 1, 0, "GET / HTTP/1.1\r\nHost: x\r"}, {true, 25, 0, "\n\r\nbody"}});
  TcpReader r(&f.stream);
  auto line = r.ReadBytes(std::byte{'\n'});
  ASSERT_TRUE(line);
  EXPECT_EQ(Str(*line), "GET / HTTP/1.1\r\n");
  // The delimiter is split across the two packets.
  auto head = r.ReadMultiBytes("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(Str(*head), "Host: x\r\n\r\n");
  EXPECT_EQ(ReadN(r, 4), "body");
  EXPECT_FALSE(r.ReadBytes(std::byte{'x'}));
  auto empty = r.ReadMultiBytes("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  StreamFixture g({{true, 1, 0, "ab\r\n\r"}});
  TcpReader q(&g.stream);
  // The data ends inside a candidate: end-of-data, the cursor stays.
  EXPECT_FALSE(q.ReadMultiBytes("\r\n\r\n"));
  EXPECT_EQ(q.Tell(), (Offset{0, 0}));
  // A false start ("\r\n\r" then not "\n") is skipped one byte on.
  StreamFixture h({{true, 1, 0, "a\r\n\rb\r\n\r\nc"}});
  TcpReader t(&h.stream);
  auto m = t.ReadMultiBytes("\r\n\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(*m), "a\r\n\rb\r\n\r\n");
}

TEST(TcpReader, RestoreIsValidated) {
  StreamFixture f({{true, 1, 0, "abcd"}, {true, 5, 0, "ef"}});
  TcpReader r(&f.stream);
  struct Case {
    Offset o;
    const char* panic;  // nullptr: valid
  };
  const Case cases[] = {
      {{0, 0}, nullptr},
      {{0, 4}, nullptr},
      {{1, 2}, nullptr},
      {{2, 0}, nullptr},  // just past the last packet
      {{3, 0}, "validateStream ix=3 > len(packets)=2 ; ofs=0"},
      {{0, 5}, "validateStream ix=0 len(packets)=2 ; ofs=5 > len(payload)=4"},
      {{2, 1}, "validateStream ix=2 len(packets)=2 ; ofs=1 > len(payload)=0"},
  };
  for (const auto& c : cases) {
    if (c.panic == nullptr) {
      EXPECT_NO_THROW(r.Restore(c.o));
      EXPECT_EQ(r.Tell(), c.o);
    } else {
      try {
        r.Restore(c.o);
        ADD_FAILURE() << c.panic;
      } catch (const core::Panic& p) {
        EXPECT_EQ(p.Message(), c.panic);
      }
    }
  }
}

TEST(TcpReader, DropConsumedKeepsTheCursorsPacket) {
  StreamFixture f({{true, 1, 0, "abcd"}, {true, 5, 0, "efgh"}, {true, 9, 0, "ij"}});
  TcpReader r(&f.stream);
  EXPECT_EQ(ReadN(r, 6), "abcdef");
  r.DropConsumed();
  EXPECT_EQ(f.stream.Count(), 2u);
  EXPECT_EQ(r.Tell(), (Offset{0, 2}));
  EXPECT_EQ(ReadN(r, 4), "ghij");
  EXPECT_TRUE(f.stream.expectedKnown);
  EXPECT_EQ(f.stream.expected, 5u);
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer
