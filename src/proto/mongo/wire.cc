#include "proto/mongo/wire.h"

#include <libdeflate.h>
#include <snappy-c.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <array>
#include <cstring>

#include "format/format.h"
#include "proto/mongo/opcodes.h"

namespace qs::proto::mongo {

namespace {

// A validator that returns its record, as a table entry.
template <std::expected<OpArgs, Error> (*F)(std::span<const std::byte>, bool)>
std::optional<Error> Into(std::span<const std::byte> body, bool truncated, OpArgs& out) {
  auto r = F(body, truncated);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

struct Row {
  std::int32_t op;
  mongoPayloadType row;
};

// clang-format off
constexpr std::array<Row, 10> kRequests = {{
    {OP_MESSAGE,      {false, "message",      0,  0, Into<validateNothing>,            nullptr}},
    {OP_UPDATE,       {true,  "update",       17, 0, Into<validateUpdate>,             processUpdate}},
    {OP_INSERT,       {true,  "insert",       9,  0, Into<validateInsert>,             processInsert}},
    {OP_GET_BY_OID,   {false, "get_by_oid",   0,  0, Into<validateNothing>,            nullptr}},
    {OP_QUERY,        {false, "query",        17, 0, Into<validateQuery>,              processQuery}},
    {OP_GET_MORE,     {false, "get_more",     17, 0, Into<validateGetMore>,            processGetMore}},
    {OP_DELETE,       {true,  "delete",       13, 0, Into<validateDelete>,             processDelete}},
    {OP_KILL_CURSORS, {false, "kill_cursors", 8,  0, Into<validateKillCursors>,        processKillCursors}},
    {OP_COMMAND,      {false, "command",      14, 0, Into<validateCommand>,            processCommand}},
    {OP_MSG,          {false, "msg",          5,  0, validateMsgRequestInto,           processQuery}},
}};
constexpr std::array<Row, 3> kResponses = {{
    {OP_REPLY,        {false, "reply",        20, 1000, Into<validateReply>,              processReply}},
    {OP_COMMANDREPLY, {true,  "commandReply", 12, 0,    Into<validateCommandReply>,       processCommandReply}},
    {OP_MSG,          {false, "msg",          5,  0,    validateMsgResponseInto,          processCommandReply}},
}};
// clang-format on

template <std::size_t N>
const mongoPayloadType* Find(const std::array<Row, N>& rows, std::int32_t op) {
  for (const Row& r : rows) {
    if (r.op == op) return &r.row;
  }
  return nullptr;
}

std::int32_t I32(const std::byte* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint32_t U32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// TLS records as the first bytes of a client's stream: a handshake record carrying a
// ClientHello or ClientKeyExchange, or an application-data record.
bool LooksLikeTLS(const std::byte* h) {
  const auto b = [h](int i) { return static_cast<std::uint8_t>(h[i]); };
  if (b(0) == 22 && b(1) == 3 && b(2) <= 4 && (b(5) == 1 || b(5) == 16)) return true;
  return b(0) == 23 && b(1) == 3 && b(2) <= 4;
}

Error InvalidMsgLen(std::int32_t msgLen, std::uint32_t reqID, std::uint32_t rspTo, std::int32_t op, bool request) {
  return Error(format::Sprintf("invalid msgLen [msgLen:%d][reqID:%d][rspTo:%d][op:%d] req=%t", msgLen, reqID, rspTo,
                               op, request));
}

// The client's request line, so that nothing else of an HTTP request (credentials in
// Authorization or Cookie headers) ever reaches an event or a log line.
std::string HTTPError(TcpReader& reader) {
  auto head = reader.ReadMultiBytes("\r\n\r\n");
  if (!head) return std::string(kHTTPDetected);
  std::string_view text(reinterpret_cast<const char*>(head->data()), head->size());
  text = text.substr(0, text.find("\r\n"));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(kHTTPDetected) + ":\n" + std::string(text);
}

// Decompression state is per thread, not per connection: every envelope is a stream of its
// own, and a table of thousands of connections must not hold thousands of contexts.
struct ZlibStream {
  z_stream z{};
  bool ok = false;
  ZlibStream() { ok = inflateInit(&z) == Z_OK; }
  ~ZlibStream() {
    if (ok) inflateEnd(&z);
  }
};

// The exact answer, and the error texts, for everything the fast path below does not take.
std::optional<Error> InflateWithZlib(std::span<const std::byte> packed, std::int32_t want, Bytes& out) {
  thread_local ZlibStream zs;
  if (!zs.ok) return Error("error decompressing zlib: zlib: cannot initialise");
  z_stream& z = zs.z;
  inflateReset(&z);
  // One byte of room beyond what the envelope promised: a longer stream shows itself without
  // being inflated in full.
  out.resize(static_cast<std::size_t>(want) + 1);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_FINISH);
  const std::size_t got = out.size() - z.avail_out;
  if (rc != Z_STREAM_END && z.avail_out > 0) {
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0)) return Error("error decompressing zlib: unexpected EOF");
    return Error(format::Sprintf("error decompressing zlib: zlib: %s", z.msg != nullptr ? z.msg : "invalid data"));
  }
  if (got != static_cast<std::size_t>(want)) {
    return Error(format::Sprintf("expected zlib to produce %d bytes, but got %d", want, got));
  }
  out.resize(got);
  return std::nullopt;
}

struct DeflateContext {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~DeflateContext() { libdeflate_free_decompressor(d); }
};

// A one-shot decoder inflates a message two to three times as fast as zlib's streaming one. It
// takes only a stream that inflates to exactly the promised size; anything else (corrupt,
// short, long) is handed to zlib, which decides and words the error.
std::optional<Error> Inflate(std::span<const std::byte> packed, std::int32_t want, Bytes& out) {
  thread_local DeflateContext ctx;
  if (ctx.d != nullptr) {
    out.resize(static_cast<std::size_t>(want) + 1);
    std::size_t in_used = 0, got = 0;
    const libdeflate_result rc =
        libdeflate_zlib_decompress_ex(ctx.d, packed.data(), packed.size(), out.data(), out.size(), &in_used, &got);
    if (rc == LIBDEFLATE_SUCCESS && got == static_cast<std::size_t>(want)) {
      out.resize(got);
      return std::nullopt;
    }
  }
  return InflateWithZlib(packed, want, out);
}

std::optional<Error> Unsnappy(std::span<const std::byte> packed, std::int32_t want, Bytes& out) {
  const char* in = reinterpret_cast<const char*>(packed.data());
  std::size_t declared = 0;
  if (snappy_uncompressed_length(in, packed.size(), &declared) != SNAPPY_OK) {
    return Error("error decompressing snappy: snappy: corrupt input");
  }
  if (declared != static_cast<std::size_t>(want)) {
    return Error(format::Sprintf("expected snappy to produce %d bytes, but got %d", want, declared));
  }
  out.resize(declared);
  std::size_t got = declared;
  if (snappy_uncompress(in, packed.size(), reinterpret_cast<char*>(out.data()), &got) != SNAPPY_OK) {
    return Error("error decompressing snappy: snappy: corrupt input");
  }
  if (got != declared) return Error(format::Sprintf("expected snappy to produce %d bytes, but got %d", want, got));
  return std::nullopt;
}

// Bounds the decoder's window so that a frame cannot make it reserve more than a maximal message.
constexpr int kZstdWindowLogMax = 25;

struct ZstdContext {
  ZSTD_DCtx* d = nullptr;
  ZstdContext() {
    d = ZSTD_createDCtx();
    if (d != nullptr) ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdContext() { ZSTD_freeDCtx(d); }
};

std::optional<Error> Unzstd(std::span<const std::byte> packed, std::int32_t want, Bytes& out) {
  // A frame that states its size is checked before anything is produced; servers and drivers
  // may leave the size out, and then the output bound below catches an oversized frame.
  const unsigned long long stated = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (stated == ZSTD_CONTENTSIZE_ERROR) return Error("error decompressing zstd: zstd: invalid frame header");
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != static_cast<unsigned long long>(want)) {
    return Error(format::Sprintf("expected zstd to produce %d bytes, but got %d", want, stated));
  }
  thread_local ZstdContext ctx;
  ZSTD_DCtx* d = ctx.d;
  if (d == nullptr) return Error("error decompressing zstd: zstd: out of memory");
  // A whole frame present, within the window bound: decoded in one pass straight into out,
  // without the streaming decoder's window buffer and its copy. Anything this path does not
  // finish with exactly the promised size goes through the streaming decoder below, which
  // decides and words the error.
  ZSTD_frameHeader fh{};
  if (ZSTD_getFrameHeader(&fh, packed.data(), packed.size()) == 0 && fh.frameType == ZSTD_frame &&
      fh.windowSize <= (1ULL << kZstdWindowLogMax)) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(packed.data(), packed.size());
    if (!ZSTD_isError(frame) && frame <= packed.size()) {
      out.resize(static_cast<std::size_t>(want) + 1);
      const std::size_t got = ZSTD_decompressDCtx(d, out.data(), out.size(), packed.data(), frame);
      if (!ZSTD_isError(got) && got == static_cast<std::size_t>(want)) {
        out.resize(got);
        return std::nullopt;
      }
    }
  }
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  out.resize(static_cast<std::size_t>(want) + 1);
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  std::size_t rc = 1;
  while (rc != 0 && o.pos < o.size) {
    const std::size_t before_in = in.pos, before_out = o.pos;
    rc = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(rc)) {
      return Error(format::Sprintf("error decompressing zstd: zstd: %s", ZSTD_getErrorName(rc)));
    }
    if (rc != 0 && in.pos == in.size && in.pos == before_in && o.pos == before_out) {
      return Error("error decompressing zstd: unexpected EOF");
    }
  }
  if (rc != 0 && o.pos < o.size) return Error("error decompressing zstd: unexpected EOF");
  if (o.pos != static_cast<std::size_t>(want)) {
    return Error(format::Sprintf("expected zstd to produce %d bytes, but got %d", want, o.pos));
  }
  out.resize(o.pos);
  return std::nullopt;
}

Error InvalidOpcode(const mongoMsgType& m, bool request) {
  return Error(format::Sprintf("invalid opcode [msgLen:%d][reqID:%d][rspTo:%d][op:%d] req=%t", m.msgLen, m.reqID,
                               m.rspTo, m.op, request));
}

// A message longer than what the stream holds before pushing its data out can never be read
// whole; one within nine tenths of it is waited for as any other.
bool TooLongToHold(const TcpReader& reader, std::int64_t bodyLen) {
  if (bodyLen > kMaxBodyLen) return true;
  const std::size_t cap = reader.HoldCapacity();
  if (cap == 0) return false;
  return (static_cast<std::size_t>(bodyLen) + kHeaderLen) * 10 > cap * 9;
}

}  // namespace

std::string mongoOpcode::GoString() const {
  if (const auto* r = Find(kRequests, value)) return std::string(r->name);
  if (const auto* r = Find(kResponses, value)) return std::string(r->name);
  return format::Sprintf("UNKNOWN(%d)", value);
}

const mongoPayloadType* LookupOpcode(std::int32_t op, bool request) {
  // Nearly every message is an OP_MSG, the last row of either half, and each is looked up twice
  // (framing, then processing): it is tried before the scan.
  static_assert(kRequests.back().op == OP_MSG && kResponses.back().op == OP_MSG);
  if (op == OP_MSG) return request ? &kRequests.back().row : &kResponses.back().row;
  return request ? Find(kRequests, op) : Find(kResponses, op);
}

void MsgBuffers::Trim() {
  constexpr std::size_t kKeep = 1 << 20;
  if (body.capacity() > kKeep) Bytes().swap(body);
  if (packed.capacity() > kKeep) Bytes().swap(packed);
}

std::optional<Error> Decompress(std::uint8_t compressor, std::span<const std::byte> packed, std::int32_t want,
                                Bytes& out) {
  switch (compressor) {
    case kCompressorSnappy:
      return Unsnappy(packed, want, out);
    case kCompressorZlib:
      return Inflate(packed, want, out);
    case kCompressorZstd:
      return Unzstd(packed, want, out);
    default:
      return Error(format::Sprintf("unsupported compression protocol %d", compressor));
  }
}

std::expected<mongoMsgType, FrameError> GetMsg(TcpReader& reader, bool request, MsgBuffers& buf) {
  mongoMsgType m;
  if (auto err = ReadMsg(reader, request, buf, m)) return std::unexpected(std::move(*err));
  return m;
}

std::optional<FrameError> ReadMsg(TcpReader& reader, bool request, MsgBuffers& buf, mongoMsgType& m) {
  const tcp::sniffer::Offset start = reader.Tell();
  auto fail = [&](Error e, FrameFault kind = FrameFault::kInvalid) -> std::optional<FrameError> {
    reader.Restore(start);
    return FrameError(kind, std::move(e));
  };
  auto need_more = [&] { return fail(Error::Eof(), FrameFault::kNeedMore); };

  // Most messages lie within one packet: they are read where they lie rather than copied.
  std::array<std::byte, kHeaderLen> h;
  if (const auto in_place = reader.ReadInPlace(kHeaderLen); !in_place.empty()) {
    std::memcpy(h.data(), in_place.data(), kHeaderLen);
  } else if (reader.Read(h).eof) {
    return need_more();
  }

  if (request && std::memcmp(h.data(), "GET /", 5) == 0) {
    reader.Restore(start);
    return fail(Error(HTTPError(reader)), FrameFault::kHTTP);
  }

  m.msgLen = I32(&h[0]);
  m.reqID = U32(&h[4]);
  m.rspTo = U32(&h[8]);
  m.op = I32(&h[12]);
  std::int64_t L = static_cast<std::int64_t>(m.msgLen) - static_cast<std::int64_t>(kHeaderLen);
  bool truncated = false;
  std::span<const std::byte> body;

  const bool compressed = m.op == OP_COMPRESSED;
  if (compressed) {
    if (static_cast<std::uint32_t>(m.msgLen - 25) > static_cast<std::uint32_t>(kMaxCompressedLen)) {
      return fail(InvalidMsgLen(m.msgLen, m.reqID, m.rspTo, OP_COMPRESSED, request));
    }
    const std::size_t readable = reader.PayloadStats().readableBytes;
    if (readable < static_cast<std::size_t>(L)) {
      if (!TooLongToHold(reader, L)) return need_more();
      // A prefix of an envelope does not open with every compressor: the message is checked
      // as far as its envelope goes and passed over.
      std::array<std::byte, 9> env;
      if (reader.Read(env).eof) return need_more();
      const std::int32_t want = I32(&env[4]);
      const auto compressor = static_cast<std::uint8_t>(env[8]);
      if (want < 0 || want > kMaxBodyLen) return fail(InvalidMsgLen(m.msgLen, m.reqID, m.rspTo, OP_COMPRESSED, request));
      if (compressor > kCompressorZstd) return fail(Error(format::Sprintf("unsupported compression protocol %d", compressor)));
      m.op = I32(&env[0]);
      if (LookupOpcode(m.op, request) == nullptr) return fail(InvalidOpcode(m, request));
      reader.SkipAhead(static_cast<std::uint64_t>(L) - env.size(), true);
      return FrameError(FrameFault::kSkipped, Error("compressed message too long to hold"));
    }
    buf.packed.resize(static_cast<std::size_t>(L));
    if (reader.Read(buf.packed).eof) return need_more();
    const std::int32_t original = I32(&buf.packed[0]);
    const std::int32_t want = I32(&buf.packed[4]);
    const auto compressor = static_cast<std::uint8_t>(buf.packed[8]);
    const auto packed = std::span<const std::byte>(buf.packed).subspan(9);
    // The size comes from the sender: it is checked before it sizes anything.
    if (want < 0 || want > kMaxBodyLen) return fail(InvalidMsgLen(m.msgLen, m.reqID, m.rspTo, OP_COMPRESSED, request));
    m.op = original;
    if (compressor == kCompressorNoop) {
      buf.body.assign(packed.begin(), packed.end());
      m.msgLen -= 9;
    } else {
      if (auto err = Decompress(compressor, packed, want, buf.body)) return fail(std::move(*err));
      m.msgLen = static_cast<std::int32_t>(buf.body.size() + kHeaderLen);
    }
    L = static_cast<std::int64_t>(buf.body.size());
    body = buf.body;
  }

  const mongoPayloadType* row = LookupOpcode(m.op, request);
  if (row == nullptr) {
    if (request && LooksLikeTLS(h.data())) return fail(Error(std::string(kErrPayloadLooksLikeSSL)), FrameFault::kTLS);
    return fail(InvalidOpcode(m, request));
  }
  const std::int64_t max_len =
      !compressed && request && m.op == OP_MSG ? std::int64_t{kMaxBulkMsgLen} - std::int64_t{kHeaderLen} : kMaxBodyLen;
  if (L < row->minPayload || L > max_len) return fail(InvalidMsgLen(m.msgLen, m.reqID, m.rspTo, m.op, request));

  auto corrupt = [&](const std::optional<Error>& err) {
    const std::string why = err ? err->String() : std::string("<nil>");
    return fail(Error(format::Sprintf("payload corrupt [msgLen:%d][reqID:%d][rspTo:%d][op:%d] req=%t ERR=[%s]", m.msgLen,
                                      m.reqID, m.rspTo, m.op, request, why)));
  };

  if (!compressed && L >= 1) {
    const std::size_t readable = reader.PayloadStats().readableBytes;
    if (readable < static_cast<std::size_t>(L) || L > kMaxBodyLen) {
      if (!TooLongToHold(reader, L)) return need_more();
      // Decoded from its beginning: a reply needs its first part to be paired, a command its
      // command document and the identifiers of its document sequences. A legacy request is
      // passed over.
      if (request && m.op != OP_MSG) {
        reader.SkipAhead(static_cast<std::uint64_t>(L), true);
        return FrameError(FrameFault::kSkipped, Error("legacy request too long to hold"));
      }
      const auto len = static_cast<std::size_t>(L);
      std::size_t take = std::min({readable, len, static_cast<std::size_t>(kMaxBodyLen)});
      if (row->readPayloadLimit != 0) {
        take = std::min<std::size_t>(static_cast<std::size_t>(row->readPayloadLimit), len);
        if (readable < take) {
          auto r = need_more();
          reader.WakeWhenReadable(kHeaderLen + take);
          return r;
        }
      }
      buf.body.resize(take);
      if (reader.Read(buf.body).eof) return fail(Error("Error reading payload... this should not happen, ever"));
      m.opArgs.emplace<std::monostate>();
      auto err = row->validator(buf.body, true, m.opArgs);
      if (err && err->IsEof()) {
        // The part the digest needs is not whole yet: called again once it can be.
        std::size_t want = take + 1;
        if (take >= 9 && buf.body[4] == std::byte{0}) {
          const std::int32_t doc = I32(&buf.body[5]);
          if (doc < 5 || static_cast<std::size_t>(doc) > len - 5) return corrupt(Error("cannot parse BSON"));
          // The command document, then room for the head of a document sequence.
          want = std::max(want, std::min(len, 5 + static_cast<std::size_t>(doc) + 64));
        }
        const std::size_t cap = reader.HoldCapacity();
        if (cap != 0 && kHeaderLen + want > cap) {
          // It would never be held whole: passed over, as a message that cannot be decoded.
          reader.Restore(start);
          (void)reader.Seek(static_cast<std::int64_t>(kHeaderLen), 1);
          reader.SkipAhead(static_cast<std::uint64_t>(L), true);
          return FrameError(FrameFault::kSkipped, Error("message head too long to hold"));
        }
        auto r = need_more();
        reader.WakeWhenReadable(kHeaderLen + want);
        return r;
      }
      if (err || std::holds_alternative<std::monostate>(m.opArgs)) return corrupt(err);
      reader.SkipAhead(static_cast<std::uint64_t>(L) - take);
      return std::nullopt;
    }
    std::int64_t take = L;
    if (row->readPayloadLimit != 0 && row->readPayloadLimit < L) {
      take = row->readPayloadLimit;
      truncated = true;
    }
    // A body cut to its opcode's limit is copied: it is rare, and its buffer shows what was read.
    if (!truncated) body = reader.ReadInPlace(static_cast<std::size_t>(take));
    if (body.empty()) {
      buf.body.resize(static_cast<std::size_t>(take));
      if (reader.Read(buf.body).eof) return fail(Error("Error reading payload... this should not happen, ever"));
      body = buf.body;
    }
    if (truncated && reader.Seek(L - take, 1).eof) {
      return fail(Error("Error skipping payload... this should not happen, ever"));
    }
  }

  m.opArgs.emplace<std::monostate>();
  auto err = row->validator(body, truncated, m.opArgs);
  if (!err && !std::holds_alternative<std::monostate>(m.opArgs)) return std::nullopt;
  return corrupt(err);
}

}  // namespace qs::proto::mongo
