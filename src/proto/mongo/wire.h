// MongoDB wire messages: the opcode table that drives framing, validation and processing, and
// GetMsg, which cuts one message out of a reassembled stream, opens its compression envelope
// and hands the body to the opcode's validator.
//
// Framing answers a message (the reader is moved past it) or a FrameError whose kind says what
// the caller does next: wait for more data, give up on a stream that is not valid, or stop
// decoding a connection that does not speak the wire protocol at all (TLS, HTTP). After a
// FrameError the reader has not moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "proto/mongo/records.h"
#include "proto/tcp/sniffer/reader.h"

namespace qs::proto::mongo {

using common::Error;
using tcp::sniffer::TcpReader;

// Opcodes of the wire protocol.
inline constexpr std::int32_t OP_REPLY = 1;
inline constexpr std::int32_t OP_MESSAGE = 1000;
inline constexpr std::int32_t OP_UPDATE = 2001;
inline constexpr std::int32_t OP_INSERT = 2002;
inline constexpr std::int32_t OP_GET_BY_OID = 2003;
inline constexpr std::int32_t OP_QUERY = 2004;
inline constexpr std::int32_t OP_GET_MORE = 2005;
inline constexpr std::int32_t OP_DELETE = 2006;
inline constexpr std::int32_t OP_KILL_CURSORS = 2007;
inline constexpr std::int32_t OP_COMMAND = 2010;
inline constexpr std::int32_t OP_COMMANDREPLY = 2011;
inline constexpr std::int32_t OP_COMPRESSED = 2012;
inline constexpr std::int32_t OP_MSG = 2013;

inline constexpr std::size_t kHeaderLen = 16;
// No message body is read beyond this, whatever a header claims.
inline constexpr std::int32_t kMaxBodyLen = 16777216;
// The longest compressed payload an envelope may carry (its header is 25 bytes).
inline constexpr std::int32_t kMaxCompressedLen = 16777207;

// Compressor ids of OP_COMPRESSED.
inline constexpr std::uint8_t kCompressorNoop = 0;
inline constexpr std::uint8_t kCompressorSnappy = 1;
inline constexpr std::uint8_t kCompressorZlib = 2;
inline constexpr std::uint8_t kCompressorZstd = 3;

// An opcode as it appears in log lines: its table name, else "UNKNOWN(%d)".
struct mongoOpcode {
  std::int32_t value = 0;
  std::string GoString() const;
  std::string String() const { return GoString(); }
};

// One framed message. msgLen is the header length plus the body length as delivered to the
// validator (for a compressed message: its decompressed length plus 16).
struct mongoMsgType {
  std::int32_t msgLen = 0;
  std::uint32_t reqID = 0;
  std::uint32_t rspTo = 0;
  std::int32_t op = 0;  // for a compressed message, its original opcode
  OpArgs opArgs;
};

class ProcessorContext;

// Fills out, which arrives holding monostate and is left so by a validator that answers neither
// record nor error. The record is built in place: it is the size of several strings, and moving
// it from one holder to the next was a noticeable share of decoding a small message.
using Validator = std::optional<Error> (*)(std::span<const std::byte> body, bool truncated, OpArgs& out);
using Processor = std::optional<Error> (*)(ProcessorContext& c, mongoMsgType& m);

// One row of the opcode table.
struct mongoPayloadType {
  bool needGetLastErr = false;
  std::string_view name;
  std::int32_t minPayload = 0;
  std::int32_t readPayloadLimit = 0;  // 0: no limit
  Validator validator = nullptr;
  Processor processor = nullptr;  // null: recognised but not processed
};

// The row of op in the half of the table for its direction; null when there is none.
const mongoPayloadType* LookupOpcode(std::int32_t op, bool request);

inline constexpr std::string_view kErrPayloadLooksLikeSSL = "payload looks like SSL";
inline constexpr std::string_view kHTTPDetected = "HTTP detected in native driver port";

// Why framing produced no message. Callers decide on this, never on the error's text.
enum class FrameFault : std::uint8_t {
  kNeedMore,  // the message is not complete yet; its text is the end-of-data sentinel's
  kInvalid,   // the stream is not valid wire protocol at this point
  kTLS,       // a client's stream opens with a TLS record
  kHTTP,      // a client sent an HTTP request to the database port
  kSkipped,   // a message too long to hold that cannot be decoded from its beginning (a legacy
              // write, a compressed envelope) is passed over whole; the reader is after what
              // arrived of it and the rest is discarded as it arrives
};

class FrameError {
 public:
  FrameError(FrameFault kind, Error err) : kind_(kind), err_(std::move(err)) {}
  FrameFault Kind() const { return kind_; }
  bool IsEof() const { return kind_ == FrameFault::kNeedMore; }
  const Error& Err() const { return err_; }
  const std::string& String() const { return err_.String(); }

 private:
  FrameFault kind_;
  Error err_;
};

// A byte vector whose growth does not zero the new bytes: every byte is written by a read or a
// decompressor right after, and zeroing a body first doubled the cost of framing it.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Bytes = std::vector<std::byte, UninitAllocator<std::byte>>;

// Storage a decoder reuses from message to message, so framing obtains memory only while its
// buffers grow. body receives the bytes handed to the validator; the validator's record may
// refer into them until the next GetMsg with the same buffers.
struct MsgBuffers {
  Bytes body;
  Bytes packed;  // compressed payload
  // Gives back memory a rare large message made the buffers keep.
  void Trim();
};

// Reads one message from reader (see the header comment for the three answers).
std::expected<mongoMsgType, FrameError> GetMsg(TcpReader& reader, bool request, MsgBuffers& buf);
// The same into a record the caller keeps from message to message; after an error the record
// holds nothing of use.
std::optional<FrameError> ReadMsg(TcpReader& reader, bool request, MsgBuffers& buf, mongoMsgType& m);

// Decompresses an OP_COMPRESSED payload into out (exactly uncompressedSize bytes on success).
// uncompressedSize must already lie within 0..kMaxBodyLen.
std::optional<Error> Decompress(std::uint8_t compressor, std::span<const std::byte> packed, std::int32_t uncompressedSize,
                                Bytes& out);

}  // namespace qs::proto::mongo
