/*
 * Tests GetMsg framing from the outside. Each test builds one direction of a connection from
 * string chunks with Stream, frames it through a TcpReader, and then checks either the decoded
 * record or the FrameError's kind and text. The Zlib, Snappy and Zstd helpers compress bodies so
 * that OP_COMPRESSED envelopes can be built for every compressor id. Failure cases also check that
 * the reader is still at its start, as the header promises, and success cases check that no
 * readable bytes are left.
 */
#include "proto/mongo/wire.h"

#include <gtest/gtest.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include "proto/mongo/testutil.h"

namespace qs::proto::mongo {
namespace {

using namespace testutil;
using tcp::sniffer::PacketPool;
using tcp::sniffer::tcpStream;

// One direction of a connection holding the given chunks as contiguous packets.
class Stream {
 public:
  explicit Stream(const std::vector<std::string>& chunks) : s_(&pool_) {
    // Sequence numbers start at 1000 and grow by each chunk's length, so the packets are
    // contiguous with no gap. For example, chunks of 10 and 30 bytes get seq 1000 and 1010.
    std::uint32_t seq = 1000;
    for (const auto& c : chunks) Add(c, seq), seq += static_cast<std::uint32_t>(c.size());
  }
  TcpReader Reader() { return TcpReader(&s_); }

 private:
  // Each chunk becomes one packet, inserted after the last one and saved at that same index,
  // Count() - 1.
  void Add(const std::string& c, std::uint32_t seq) {
    pcap::pkt::TcpPacket p;
    p.Seq = seq;
    p.AckSeq = 1;
    p.Payload = std::as_bytes(std::span(c.data(), c.size()));
    s_.InsertAt(s_.Count(), p);
    s_.SaveAt(s_.Count() - 1);
  }
  PacketPool pool_;
  tcpStream s_;
};

std::string Zlib(const std::string& in) {
  // n goes in as the buffer's worst-case capacity, and compress2 overwrites it with the byte count
  // it wrote at level 6. resize then keeps only those bytes.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(), 6);
  out.resize(n);
  return out;
}
std::string Snappy(const std::string& in) {
  // As with Zlib, n starts as the maximum compressed length and comes back as the length actually
  // written.
  std::size_t n = snappy_max_compressed_length(in.size());
  std::string out(n, '\0');
  snappy_compress(in.data(), in.size(), out.data(), &n);
  out.resize(n);
  return out;
}
// Without the content size in the frame header, as some servers write it.
std::string Zstd(const std::string& in, bool with_size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // With with_size false the content-size flag is cleared, so the frame itself does not say how
  // long the decompressed output is.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  std::string out(ZSTD_compressBound(in.size()), '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{in.data(), in.size(), 0};
  // ZSTD_e_end finishes the whole frame in one call. o.pos is the number of bytes written, which
  // resize keeps.
  ZSTD_compressStream2(c, &o, &i, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

// Builds an OP_MSG find on users in database shop, with reqID req. The compressed tests check for
// method "find" and database "shop" on the record decoded from it.
std::string Find(std::uint32_t req = 7) {
  return OpMsg(req, 0, Doc().Str("find", "users").Sub("filter", Doc().I32("age", 3)).Str("$db", "shop"));
}

// A 10-byte first chunk leaves the 16-byte header incomplete, so GetMsg answers end of data
// without moving the reader. The same buf then frames the whole message once both chunks are
// present.
TEST(GetMsgTest, SplitHeaderWaitsForItsSecondHalf) {
  const std::string m = Find();
  Stream first({m.substr(0, 10)});
  TcpReader r1 = first.Reader();
  MsgBuffers buf;
  auto a = GetMsg(r1, true, buf);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().IsEof());
  EXPECT_TRUE(r1.Tell().AtStart());

  Stream both({m.substr(0, 10), m.substr(10)});
  TcpReader r2 = both.Reader();
  auto b = GetMsg(r2, true, buf);
  ASSERT_TRUE(b) << b.error().String();
  EXPECT_EQ(b->op, OP_MSG);
  EXPECT_EQ(b->reqID, 7u);
  EXPECT_EQ(r2.PayloadStats().readableBytes, 0u);
}

// A message one packet holds is read where it lies, one spanning packets is copied: the record
// is the same wherever the packets split it.
TEST(GetMsgTest, SameRecordWhetherReadInPlaceOrCopied) {
  const std::string m = Find();
  Stream whole({m});
  TcpReader r = whole.Reader();
  MsgBuffers buf;
  auto a = GetMsg(r, true, buf);
  ASSERT_TRUE(a) << a.error().String();
  const std::string want = GoString(a->opArgs);
  // The cuts 1, 15, 16, 17 and size-1 split inside the header, exactly at its end, just past it,
  // and before the last body byte. Each split must give the record and msgLen of the unsplit
  // message.
  for (const std::size_t cut : {std::size_t{1}, kHeaderLen - 1, kHeaderLen, kHeaderLen + 1, m.size() - 1}) {
    Stream split({m.substr(0, cut), m.substr(cut)});
    TcpReader rs = split.Reader();
    auto b = GetMsg(rs, true, buf);
    ASSERT_TRUE(b) << cut << ": " << b.error().String();
    EXPECT_EQ(GoString(b->opArgs), want) << cut;
    EXPECT_EQ(b->msgLen, a->msgLen) << cut;
    EXPECT_EQ(rs.PayloadStats().readableBytes, 0u) << cut;
  }
}

// One byte short of the full message is still end of data, and the reader is not moved.
TEST(GetMsgTest, BodyIncompleteIsEndOfData) {
  const std::string m = Find();
  Stream s({m.substr(0, m.size() - 1)});
  TcpReader r = s.Reader();
  MsgBuffers buf;
  auto a = GetMsg(r, true, buf);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().IsEof());
  EXPECT_TRUE(r.Tell().AtStart());
}

// Header-level answers: each row is one message (or foreign bytes) and the error text it
// gives, or "" for a message.
TEST(GetMsgTest, HeaderChecks) {
  // A 16-byte query body gives msgLen 32. That is one below the 33 that
  // QueryOf33BytesPassesTheLengthCheck gets past the length check.
  std::string q32 = Msg(OP_QUERY, 1, 0, std::string(16, 'x'));
  std::string huge = Msg(OP_MSG, 1, 0, "");
  // An OP_MSG request is bounded by kMaxBulkMsgLen. The expected text shows its limit plus one as
  // 48000001.
  const std::int32_t big = kMaxBulkMsgLen + 1;
  std::memcpy(huge.data(), &big, 4);
  std::string huge_reply = Msg(OP_MSG, 1, 0, "");
  // kMaxBodyLen + 17 = 16777233 is a body one byte over 16 MiB after the 16-byte header. It is
  // rejected for a reply and for a legacy OP_QUERY request.
  const std::int32_t big_reply = kMaxBodyLen + 17;
  std::memcpy(huge_reply.data(), &big_reply, 4);
  std::string huge_query = Msg(OP_QUERY, 1, 0, "");
  std::memcpy(huge_query.data(), &big_reply, 4);
  // These leading bytes give the TLS answer only for a request. From the server they are read as
  // an ordinary header whose opcode is invalid.
  std::string tls = std::string("\x16\x03\x01\x02\x00\x01", 6) + std::string(20, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    bool request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"query body 16 < 17", q32, true, "invalid msgLen [msgLen:32][reqID:1][rspTo:0][op:2004] req=true"},
      {"command above the bulk-write limit", huge, true,
       "invalid msgLen [msgLen:48000001][reqID:1][rspTo:0][op:2013] req=true"},
      {"reply body above 16 MiB", huge_reply, false,
       "invalid msgLen [msgLen:16777233][reqID:1][rspTo:0][op:2013] req=false"},
      {"legacy request body above 16 MiB", huge_query, true,
       "invalid msgLen [msgLen:16777233][reqID:1][rspTo:0][op:2004] req=true"},
      {"unknown opcode", Msg(4242, 3, 0, "abcd"), true, "invalid opcode [msgLen:20][reqID:3][rspTo:0][op:4242] req=true"},
      {"reply opcode in a request", Msg(OP_REPLY, 3, 0, std::string(20, '\0')), true,
       "invalid opcode [msgLen:36][reqID:3][rspTo:0][op:1] req=true"},
      {"tls client hello", tls, true, "payload looks like SSL"},
      {"tls bytes from the server", tls, false,
       "invalid opcode [msgLen:33620758][reqID:256][rspTo:0][op:0] req=false"},
      {"get_by_oid is never valid", Msg(OP_GET_BY_OID, 5, 0, "abc"), true,
       "payload corrupt [msgLen:19][reqID:5][rspTo:0][op:2003] req=true ERR=[<nil>]"},
      {"short insert body", Msg(OP_INSERT, 5, 0, std::string("\0\0\0\0abcdefgh", 12)), true,
       "payload corrupt [msgLen:28][reqID:5][rspTo:0][op:2002] req=true ERR=[EOF]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s({c.bytes});
    TcpReader r = s.Reader();
    MsgBuffers buf;
    // Every case uses a fresh Stream and fresh buffers, so no case sees state left by another.
    auto m = GetMsg(r, c.request, buf);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().String(), c.want);
    EXPECT_TRUE(r.Tell().AtStart());
  }
}

TEST(GetMsgTest, QueryOf33BytesPassesTheLengthCheck) {
  // flags, "a.b", skip, return, then a 2-byte stub of a document: long enough for the table,
  // corrupt for the validator.
  std::string body = std::string("\0\0\0\0a.b\0\0\0\0\0\0\0\0\0\x05\0", 18).substr(0, 17);
  // Here msgLen is 16 + 17 = 33, which passes the table's length check. The failure therefore
  // comes from the validator as "payload corrupt", not as "invalid msgLen".
  Stream s({Msg(OP_QUERY, 1, 0, body)});
  TcpReader r = s.Reader();
  MsgBuffers buf;
  auto m = GetMsg(r, true, buf);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().String().starts_with("payload corrupt [msgLen:33]")) << m.error().String();
}

// The reply's body is several thousand bytes and is split across packets at byte 3000. Only 1000
// bytes reach buf.body, yet the reader ends past the whole reply, because the next GetMsg frames
// the following reply with reqID 10.
TEST(GetMsgTest, LongReplyIsReadUpToItsLimitAndSkipped) {
  Doc big;
  big.I32("ok", 1).Str("pad", std::string(4900, 'p'));
  const std::string m = OpReply(9, 7, {big});
  const std::string next = OpReply(10, 8, {Doc().I32("ok", 1)});
  Stream s({m.substr(0, 3000), m.substr(3000) + next});
  TcpReader r = s.Reader();
  MsgBuffers buf;
  auto a = GetMsg(r, false, buf);
  ASSERT_TRUE(a) << a.error().String();
  EXPECT_EQ(buf.body.size(), 1000u);
  auto b = GetMsg(r, false, buf);
  ASSERT_TRUE(b) << b.error().String();
  EXPECT_EQ(b->reqID, 10u);
}

TEST(GetMsgTest, CompressedMessages) {
  const std::string inner = Find(11);
  const std::string body = BodyOf(inner);
  // n is the inner body without its header. Each successful decode reports msgLen n + 16.
  const auto n = static_cast<std::int32_t>(body.size());
  struct Case {
    std::string name;
    std::string msg;
    std::string want_error;  // "" = decodes as the inner message
  };
  // This stream holds 5000 more bytes than announced. The expected error reports n + 1, so
  // decoding stops one byte past the announced size.
  std::string oversized = Zlib(body + std::string(5000, 'z'));
  // Streams the one-shot decoders do not finish exactly: the streaming ones word the error.
  const std::string zlib_cut = Zlib(body).substr(0, Zlib(body).size() - 6);
  std::string zlib_bad_check = Zlib(body);
  // Flipping the last byte corrupts the zlib stream's trailing Adler-32 checksum, which gives
  // "incorrect data check".
  zlib_bad_check.back() ^= 1;
  // Dropping the last 3 bytes leaves a zstd frame without its end, which is reported as unexpected
  // EOF.
  const std::string zstd_cut = Zstd(body, false).substr(0, Zstd(body, false).size() - 3);
  const std::vector<Case> cases = {
      {"noop", Compressed(inner, 0, body, n), ""},
      {"snappy", Compressed(inner, 1, Snappy(body), n), ""},
      {"zlib", Compressed(inner, 2, Zlib(body), n), ""},
      {"zstd with size", Compressed(inner, 3, Zstd(body, true), n), ""},
      {"zstd without size", Compressed(inner, 3, Zstd(body, false), n), ""},
      {"unknown compressor", Compressed(inner, 4, body, n), "unsupported compression protocol 4"},
      {"snappy wrong size", Compressed(inner, 1, Snappy(body), n + 1),
       "expected snappy to produce " + std::to_string(n + 1) + " bytes, but got " + std::to_string(n)},
      {"zlib longer than announced", Compressed(inner, 2, oversized, n),
       "expected zlib to produce " + std::to_string(n) + " bytes, but got " + std::to_string(n + 1)},
      {"zstd frame size disagrees", Compressed(inner, 3, Zstd(body, true), n - 1),
       "expected zstd to produce " + std::to_string(n - 1) + " bytes, but got " + std::to_string(n)},
      {"zstd longer than announced", Compressed(inner, 3, Zstd(body, false), n - 1),
       "expected zstd to produce " + std::to_string(n - 1) + " bytes, but got " + std::to_string(n)},
      {"zlib garbage", Compressed(inner, 2, "not zlib at all", n), "error decompressing zlib: zlib: incorrect header check"},
      {"zlib shorter than announced", Compressed(inner, 2, Zlib(body), n + 1),
       "expected zlib to produce " + std::to_string(n + 1) + " bytes, but got " + std::to_string(n)},
      {"zlib cut short", Compressed(inner, 2, zlib_cut, n), "error decompressing zlib: unexpected EOF"},
      {"zlib bad checksum", Compressed(inner, 2, zlib_bad_check, n), "error decompressing zlib: zlib: incorrect data check"},
      {"zstd cut short", Compressed(inner, 3, zstd_cut, n), "error decompressing zstd: unexpected EOF"},
      {"snappy garbage", Compressed(inner, 1, "\xff\xff\xff\xff\xff", n), "error decompressing snappy: snappy: corrupt input"},
      {"negative size", Compressed(inner, 2, Zlib(body), -1), "invalid msgLen"},
      {"size above the body limit", Compressed(inner, 2, Zlib(body), kMaxBodyLen + 1), "invalid msgLen"},
  };
  // Error cases compare substrings, since the full text also carries the header fields. A negative
  // size and a size above kMaxBodyLen fail as "invalid msgLen" before any decompression.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s({c.msg});
    TcpReader r = s.Reader();
    MsgBuffers buf;
    auto m = GetMsg(r, true, buf);
    if (c.want_error.empty()) {
      ASSERT_TRUE(m) << m.error().String();
      EXPECT_EQ(m->op, OP_MSG);
      EXPECT_EQ(m->reqID, 11u);
      const bool noop = c.name == "noop";
      // For noop the payload is the body itself, so the message is 25 + n bytes. Subtracting 9
      // (the 25-byte envelope header minus the 16-byte header) gives the same n + 16.
      EXPECT_EQ(m->msgLen, noop ? static_cast<std::int32_t>(c.msg.size()) - 9 : n + 16);
      const auto& q = std::get<opQuery>(m->opArgs);
      EXPECT_EQ(q.method, "find");
      EXPECT_EQ(q.database, "shop");
      EXPECT_EQ(r.PayloadStats().readableBytes, 0u);
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().String().find(c.want_error), std::string::npos) << m.error().String();
      EXPECT_TRUE(r.Tell().AtStart());
    }
  }
}

TEST(GetMsgTest, CompressedEnvelopeLengthLimits) {
  // 24 is one below the 25-byte envelope header. kMaxCompressedLen + 26 is one above 25 +
  // kMaxCompressedLen = 16777232, the longest envelope allowed. Both are rejected from the header
  // alone.
  for (std::int32_t len : {24, kMaxCompressedLen + 26}) {
    std::string m = Msg(OP_COMPRESSED, 1, 0, std::string(9, '\0'));
    std::memcpy(m.data(), &len, 4);
    Stream s({m});
    TcpReader r = s.Reader();
    MsgBuffers buf;
    auto got = GetMsg(r, true, buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().String(), "invalid msgLen [msgLen:" + std::to_string(len) + "][reqID:1][rspTo:0][op:2012] req=true");
  }
}

TEST(GetMsgTest, HTTPKeepsOnlyTheRequestLine) {
  // The error text keeps only the request line, so later headers such as Authorization never reach
  // it.
  Stream s({"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic c2VjcmV0\r\n\r\n"});
  TcpReader r = s.Reader();
  MsgBuffers buf;
  auto m = GetMsg(r, true, buf);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().String(), "HTTP detected in native driver port:\nGET / HTTP/1.1");
  EXPECT_TRUE(r.Tell().AtStart());

  // When the request is cut off inside its headers, the error carries only the fixed text, without
  // the request line.
  Stream partial({"GET /status HTTP/1.1\r\nHost"});
  TcpReader r2 = partial.Reader();
  auto m2 = GetMsg(r2, true, buf);
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error().String(), "HTTP detected in native driver port");
}

// Each way framing can fail carries its kind, which is what the decoder acts on; the texts are
// the ones operators have always seen.
TEST(GetMsgTest, FailuresCarryTheirKind) {
  // The same leading bytes count as TLS only for a request. The reply case below expects kInvalid
  // for them.
  const std::string tls = std::string("\x16\x03\x01\x02\x00\x01\x03\x03", 8) + std::string(200, 'r');
  const std::string garbled = Msg(OP_MSG, 1, 0, std::string(40, 'x'));
  struct Case {
    std::string name;
    std::string bytes;
    bool request;
    FrameFault want;
    std::string text;  // empty: not compared
  } cases[] = {
      {"half a header", Find().substr(0, 10), true, FrameFault::kNeedMore, "EOF"},
      {"half a body", Find().substr(0, Find().size() - 1), true, FrameFault::kNeedMore, "EOF"},
      {"garbled body", garbled, true, FrameFault::kInvalid, ""},
      {"unknown opcode", Msg(4242, 1, 0, std::string(8, 'x')), true, FrameFault::kInvalid,
       "invalid opcode [msgLen:24][reqID:1][rspTo:0][op:4242] req=true"},
      {"TLS ClientHello", tls, true, FrameFault::kTLS, "payload looks like SSL"},
      // From the server the same bytes are only an invalid message.
      {"TLS bytes in a reply", tls, false, FrameFault::kInvalid, ""},
      {"HTTP request", "GET / HTTP/1.1\r\n\r\n", true, FrameFault::kHTTP,
       "HTTP detected in native driver port:\nGET / HTTP/1.1"},
      {"HTTP request cut short", "GET /x HTTP/1.1\r\nHo", true, FrameFault::kHTTP,
       "HTTP detected in native driver port"},
  };
  for (const Case& c : cases) {
    Stream s({c.bytes});
    TcpReader r = s.Reader();
    MsgBuffers buf;
    auto m = GetMsg(r, c.request, buf);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Kind(), c.want) << c.name << ": " << m.error().String();
    // IsEof must be true for kNeedMore and false for every other kind.
    EXPECT_EQ(m.error().IsEof(), c.want == FrameFault::kNeedMore) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(m.error().String(), c.text) << c.name;
    }
    EXPECT_TRUE(r.Tell().AtStart()) << c.name;
  }
}

// 2012 is OP_COMPRESSED, which has no table name and so prints as UNKNOWN(2012). The other opcodes
// print their table names.
TEST(OpcodeTest, Names) {
  EXPECT_EQ(mongoOpcode{2004}.GoString(), "query");
  EXPECT_EQ(mongoOpcode{1}.GoString(), "reply");
  EXPECT_EQ(mongoOpcode{2011}.GoString(), "commandReply");
  EXPECT_EQ(mongoOpcode{2013}.GoString(), "msg");
  EXPECT_EQ(mongoOpcode{2012}.GoString(), "UNKNOWN(2012)");
}

}  // namespace
}  // namespace qs::proto::mongo
