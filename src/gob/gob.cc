/*
 * Encodes and decodes gob streams. Buffer writes the primitive encodings and StructWriter adds
 * field deltas on top of it. Encoder frames each payload with a byte count, and its sent_ set
 * ensures each type description goes out only once. Decoder pulls length-prefixed messages through
 * a ReadFn and stores each description in types_. ValueReader then walks a value message against
 * those descriptions with a Cursor whose first error sticks, and Next turns that error into the
 * returned failure.
 */
#include "gob/gob.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "format/format.h"

namespace qs::gob {

namespace {

// The field numbers of the stream's own description types.
enum WireField { kArrayT = 0, kSliceT = 1, kStructT = 2, kMapT = 3, kGobEncoderT = 4, kBinaryMarshalerT = 5, kTextMarshalerT = 6 };
// More descriptions than this on one stream is not a peer we talk to.
constexpr std::size_t kMaxTypes = 4096;
// Go refuses longer interface type names.
constexpr std::size_t kMaxTypeName = 1024;

// The bytes are reversed so that the low mantissa bytes, which are often zero, become the high
// bytes that Uint drops. For example, 1.0 has bits 0x3FF0000000000000, which swap to 0xF03F and
// encode as FE F0 3F.
std::uint64_t FloatBits(double v) { return std::byteswap(std::bit_cast<std::uint64_t>(v)); }
double BitsFloat(std::uint64_t u) { return std::bit_cast<double>(std::byteswap(u)); }

// Writes the CommonType struct: the name as field 0 and the id as field 1. StructWriter leaves out
// an empty name or a zero id.
void WriteCommon(Buffer& b, const WireType& t) {
  StructWriter c(b);
  c.String(0, t.name);
  c.Int(1, t.id);
  c.End();
}

// A cursor over one message. The first fault sticks: later reads give zeros and the caller
// checks ok() where it matters.
class Cursor {
 public:
  Cursor(const char* p, std::size_t n) : p_(p), e_(p + n) {}

  bool ok() const { return err_.empty(); }
  const std::string& err() const { return err_; }
  std::size_t left() const { return static_cast<std::size_t>(e_ - p_); }
  // Moving p_ to the end makes left() zero, so every later read fails at once and returns zero
  // while the first message is kept.
  void Fail(std::string why) {
    if (err_.empty()) err_ = std::move(why);
    p_ = e_;
  }

  std::uint64_t Uint() {
    if (p_ == e_) {
      Fail("unexpected end of message");
      return 0;
    }
    // A byte below 0x80 is the value itself. Otherwise the byte is 256 minus the number of
    // big-endian bytes that follow, so FE 01 2C reads as 0x12C = 300.
    const auto b = static_cast<unsigned char>(*p_++);
    if (b < 0x80) return b;
    const std::size_t n = 256 - b;
    // Bytes 0x80 through 0xF7 would claim 128 down to 9 following bytes, which is more than a
    // uint64 holds.
    if (n > 8) {
      Fail(format::Sprintf("encoded unsigned integer out of range (byte count %d)", n));
      return 0;
    }
    if (left() < n) {
      Fail("unexpected end of message");
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(*p_++);
    return v;
  }
  std::int64_t Int() {
    const std::uint64_t u = Uint();
    // The low bit marks a negative value, which is the complement of the rest. For example, u = 3
    // gives ~1 = -2 and u = 4 gives 2.
    return (u & 1) != 0 ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
  }
  // A count of items that each take at least one byte: never more than the bytes left.
  std::size_t Count(std::string_view what, std::size_t per_item = 1) {
    const std::uint64_t n = Uint();
    if (!ok()) return 0;
    // The check divides the bytes left by per_item, so later reserve calls are bounded by the
    // message size. A map passes 2 because each key and each value take at least one byte: with 10
    // bytes left, a map count of 6 fails.
    if (n > left() / per_item) {
      Fail(format::Sprintf("%s count %d exceeds the %d bytes left", what, n, left()));
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  // A length-prefixed byte string. A failed count yields 0, and Take(0) returns an empty view.
  std::string_view Bytes(std::string_view what) { return Take(Count(what)); }
  // n bytes, n checked against what is left.
  std::string_view Take(std::size_t n) {
    if (n > left()) {
      Fail("unexpected end of message");
      return {};
    }
    std::string_view v(p_, n);
    p_ += n;
    return v;
  }

 private:
  const char* p_;
  const char* e_;
  std::string err_;
};

// Reads one value recursively against the decoder's type map. It holds a reference, so it lives
// only for the Next call that creates it.
class ValueReader {
 public:
  explicit ValueReader(const std::map<TypeId, WireType>& types) : types_(types) {}

  // A value as a message or an interface carries it: a struct directly, anything else after a
  // 0 delta.
  Value TopLevel(Cursor& c, TypeId id, int depth) {
    // A struct is read directly. Any other id, including an unknown one, must first carry a 0
    // delta; an unknown id then fails inside Read.
    const WireType* t = Find(id);
    if (t == nullptr || t->kind != WireType::Kind::kStruct) {
      if (const std::uint64_t delta = c.Uint(); c.ok() && delta != 0) {
        c.Fail("corrupted data: non-zero delta for singleton");
        return {};
      }
    }
    return Read(c, id, depth);
  }

  Value Read(Cursor& c, TypeId id, int depth) {
    Value v;
    v.type = id;
    // The depth is checked before anything is read, so malicious nesting stops at kMaxDepth
    // instead of exhausting the stack.
    if (depth > kMaxDepth) {
      c.Fail(format::Sprintf("values nested deeper than %d levels", kMaxDepth));
      return v;
    }
    switch (id) {
      case kBool:
        v.kind = Value::Kind::kBoolean;
        v.b = c.Uint() != 0;
        return v;
      case kInt:
        v.kind = Value::Kind::kSigned;
        v.i = c.Int();
        return v;
      case kUint:
        v.kind = Value::Kind::kUnsigned;
        v.u = c.Uint();
        return v;
      case kFloat:
        v.kind = Value::Kind::kFloating;
        v.f = BitsFloat(c.Uint());
        return v;
      // Byte slices and strings both decode to kByteString; v.type keeps the distinction.
      case kBytes:
      case kString:
        v.kind = Value::Kind::kByteString;
        v.s = std::string(c.Bytes("byte string"));
        return v;
      case kComplex:
        v.kind = Value::Kind::kComplexNum;
        // The real part goes in f and the imaginary part in imag, in that order.
        v.f = BitsFloat(c.Uint());
        v.imag = BitsFloat(c.Uint());
        return v;
      case kInterface:
        return Interface(c, depth);
      default:
        break;
    }
    const WireType* t = Find(id);
    if (t == nullptr) {
      c.Fail(format::Sprintf("unknown type id %d", id));
      return v;
    }
    switch (t->kind) {
      case WireType::Kind::kStruct: {
        v.kind = Value::Kind::kStruct;
        // Starting at -1 makes a first delta of 1 mean field 0. The delta > size test runs first
        // so that a huge unsigned delta cannot turn negative when cast to int64. For example, with
        // 3 fields at field 1, a delta of 2 reaches 3 and fails.
        std::int64_t field = -1;
        while (c.ok()) {
          const std::uint64_t delta = c.Uint();
          if (delta == 0 || !c.ok()) break;
          if (delta > t->fields.size() || field + static_cast<std::int64_t>(delta) >= static_cast<std::int64_t>(t->fields.size())) {
            c.Fail(format::Sprintf("field number out of range in %s", t->name));
            break;
          }
          field += static_cast<std::int64_t>(delta);
          const FieldType& f = t->fields[static_cast<std::size_t>(field)];
          // Absent fields are simply missing from v.fields. Recording the name lets Value::Field
          // find present ones.
          Value fv = Read(c, f.id, depth + 1);
          fv.field_name = f.name;
          v.fields.push_back(std::move(fv));
        }
        return v;
      }
      case WireType::Kind::kSlice:
      case WireType::Kind::kArray: {
        v.kind = Value::Kind::kSlice;
        const std::size_t n = c.Count("slice");
        // An array's count must equal the declared len; a slice takes any count the bytes allow.
        if (t->kind == WireType::Kind::kArray && c.ok() && static_cast<std::int64_t>(n) != t->len) {
          c.Fail(format::Sprintf("length mismatch in array %s", t->name));
          return v;
        }
        // This is safe because Count has already bounded n by the bytes left.
        v.elems.reserve(n);
        for (std::size_t k = 0; k < n && c.ok(); ++k) v.elems.push_back(Read(c, t->elem, depth + 1));
        return v;
      }
      case WireType::Kind::kMap: {
        v.kind = Value::Kind::kMap;
        // Keys and values are stored interleaved in elems: key, value, key, value.
        const std::size_t n = c.Count("map", 2);
        v.elems.reserve(2 * n);
        for (std::size_t k = 0; k < n && c.ok(); ++k) {
          v.elems.push_back(Read(c, t->key, depth + 1));
          v.elems.push_back(Read(c, t->elem, depth + 1));
        }
        return v;
      }
      // Values with their own encoding are kept as the opaque length-prefixed bytes.
      case WireType::Kind::kGobEncoder:
      case WireType::Kind::kBinaryMarshaler:
      case WireType::Kind::kTextMarshaler:
        v.kind = Value::Kind::kByteString;
        v.s = std::string(c.Bytes("encoded value"));
        return v;
    }
    // Reached only for a kind value outside the enumerators.
    c.Fail("bad type kind");
    return v;
  }

 private:
  const WireType* Find(TypeId id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  Value Interface(Cursor& c, int depth) {
    Value v;
    v.kind = Value::Kind::kIface;
    v.type = kInterface;
    // A zero-length name is a nil interface and leaves elems empty.
    const std::size_t n = c.Count("interface name");
    if (n == 0 || !c.ok()) return v;  // nil
    if (n > kMaxTypeName) {
      c.Fail(format::Sprintf("interface type name too long (%d bytes)", n));
      return v;
    }
    // After the name come a signed type id and a length-prefixed body.
    v.s = std::string(c.Take(n));
    const std::int64_t id = c.Int();
    if (c.ok() && (id <= 0 || id > INT32_MAX)) {
      // Go puts the description of a type first seen inside an interface there; our peers only
      // send values of types every stream knows.
      c.Fail(format::Sprintf("interface value of type id %d not supported", id));
      return v;
    }
    const std::size_t len = c.Count("interface value");
    const std::string_view inner = c.Take(len);
    if (!c.ok()) return v;
    // The sub-cursor limits the inner value to its declared length, and any fault it finds is
    // copied to the outer cursor.
    Cursor sub(inner.data(), inner.size());
    v.elems.push_back(TopLevel(sub, static_cast<TypeId>(id), depth + 1));
    if (!sub.ok()) c.Fail(sub.err());
    return v;
  }

  const std::map<TypeId, WireType>& types_;
};

}  // namespace

// --- Encoding --------------------------------------------------------------------------------

void Buffer::Uint(std::uint64_t v) {
  // Values below 0x80 take one byte. Larger ones take a count byte plus the minimal big-endian
  // bytes: 300 has 55 leading zeros, giving n = 2 and FE 01 2C.
  if (v < 0x80) {
    data_.push_back(static_cast<char>(v));
    return;
  }
  const int n = 8 - std::countl_zero(v) / 8;
  data_.push_back(static_cast<char>(256 - n));
  for (int k = n - 1; k >= 0; --k) data_.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

void Buffer::Int(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  // The mirror of Cursor::Int: -2 has ~u = 1, and shifting left and adding 1 gives 3.
  Uint(v < 0 ? (~u << 1) | 1 : u << 1);
}

void Buffer::Float(double v) { Uint(FloatBits(v)); }

void Buffer::Bytes(std::string_view v) {
  Uint(v.size());
  data_.append(v);
}

// Each field is written as its distance from the previous one, with last_ starting at -1. Callers
// must therefore begin fields in increasing order.
Buffer& StructWriter::Begin(int field) {
  b_->Uint(static_cast<std::uint64_t>(field - last_));
  last_ = field;
  return *b_;
}

// Zero values are skipped, and the decoder reports an absent field as nullptr.
void StructWriter::Uint(int field, std::uint64_t v) {
  if (v != 0) Begin(field).Uint(v);
}
void StructWriter::Int(int field, std::int64_t v) {
  if (v != 0) Begin(field).Int(v);
}
void StructWriter::Float(int field, double v) {
  // Negative zero has bits set and Go sends it; only +0 is the zero value.
  if (std::bit_cast<std::uint64_t>(v) != 0) Begin(field).Float(v);
}
void StructWriter::Bool(int field, bool v) {
  if (v) Begin(field).Bool(true);
}
void StructWriter::String(int field, std::string_view v) {
  if (!v.empty()) Begin(field).Bytes(v);
}
void StructWriter::End() { b_->Uint(0); }

// The value is built in its own buffer so that its length can be written before it. The leading 0
// delta is what TopLevel expects before a non-struct value.
void WriteInterface(Buffer& b, std::string_view type_name, TypeId id, const std::function<void(Buffer&)>& value) {
  b.Bytes(type_name);
  b.Int(id);
  Buffer inner;
  inner.Uint(0);  // the singleton's delta
  value(inner);
  b.Bytes(inner.data());
}

// A zero-length type name, which Interface reads as nil.
void WriteNilInterface(Buffer& b) { b.Uint(0); }

// Every message is a Uint byte count followed by the payload; Next reads this framing.
void Encoder::Message(const Buffer& payload) {
  Buffer len;
  len.Uint(payload.data().size());
  out_.append(len.data());
  out_.append(payload.data());
}

void Encoder::Define(const WireType& t) {
  // If the id was already in sent_, nothing is written. Reset empties sent_ for a new stream.
  if (!sent_.insert(t.id).second) return;
  // msg_ is shared with BeginValue, so calling Define between BeginValue and EndValue would wipe
  // the half-built value.
  msg_.Clear();
  // A negative id marks a description message, as Next checks.
  msg_.Int(-static_cast<std::int64_t>(t.id));
  StructWriter wire(msg_);
  switch (t.kind) {
    case WireType::Kind::kArray: {
      // Each kind sets a single wireType field whose number selects the kind. Inside it, field 0
      // is CommonType.
      StructWriter a(wire.Begin(kArrayT));
      WriteCommon(a.Begin(0), t);
      a.Int(1, t.elem);
      a.Int(2, t.len);
      a.End();
      break;
    }
    case WireType::Kind::kSlice: {
      StructWriter s(wire.Begin(kSliceT));
      WriteCommon(s.Begin(0), t);
      s.Int(1, t.elem);
      s.End();
      break;
    }
    case WireType::Kind::kStruct: {
      StructWriter s(wire.Begin(kStructT));
      WriteCommon(s.Begin(0), t);
      // An empty field list is left out as a zero value; otherwise a count is followed by one
      // struct per field.
      if (!t.fields.empty()) {
        Buffer& b = s.Begin(1);
        b.Uint(t.fields.size());
        for (const FieldType& f : t.fields) {
          StructWriter fw(b);
          fw.String(0, f.name);
          fw.Int(1, f.id);
          fw.End();
        }
      }
      s.End();
      break;
    }
    case WireType::Kind::kMap: {
      StructWriter m(wire.Begin(kMapT));
      WriteCommon(m.Begin(0), t);
      m.Int(1, t.key);
      m.Int(2, t.elem);
      m.End();
      break;
    }
    case WireType::Kind::kGobEncoder:
    case WireType::Kind::kBinaryMarshaler:
    case WireType::Kind::kTextMarshaler: {
      // The three encoder kinds share one layout; only the wireType field number differs.
      const int f = t.kind == WireType::Kind::kGobEncoder ? kGobEncoderT
                    : t.kind == WireType::Kind::kBinaryMarshaler ? kBinaryMarshalerT
                                                                   : kTextMarshalerT;
      StructWriter g(wire.Begin(f));
      WriteCommon(g.Begin(0), t);
      g.End();
      break;
    }
  }
  wire.End();
  Message(msg_);
}

StructWriter Encoder::BeginValue(TypeId id) {
  msg_.Clear();
  // A positive id marks a value message. The returned writer appends to msg_ until EndValue.
  msg_.Int(id);
  return StructWriter(msg_);
}

void Encoder::EndValue(StructWriter& w) {
  w.End();
  Message(msg_);
}

// Leaves out_ empty but keeps sent_, so descriptions are not sent again on the same stream.
std::string Encoder::Take() { return std::exchange(out_, {}); }

void Encoder::Reset() {
  sent_.clear();
  out_.clear();
}

// --- Decoding --------------------------------------------------------------------------------

const Value* Value::Field(std::string_view name) const {
  // A linear search that returns the first field with that name.
  for (const Value& v : fields) {
    if (v.field_name == name) return &v;
  }
  return nullptr;
}

Decoder::Decoder(ReadFn read, std::size_t max_message) : read_(std::move(read)), max_message_(max_message) {}

Decoder Decoder::FromBytes(std::string_view bytes, std::size_t max_message) {
  struct Source {
    std::string data;
    std::size_t at = 0;
  };
  // The copy lives in a shared_ptr so every copy of the lambda inside std::function shares one
  // read position. Once everything is consumed, each read returns 0, which ReadFull treats as the
  // end of the stream.
  auto src = std::make_shared<Source>(Source{std::string(bytes), 0});
  return Decoder(
      [src](char* p, std::size_t n) -> std::expected<std::size_t, core::Error> {
        const std::size_t k = std::min(n, src->data.size() - src->at);
        std::memcpy(p, src->data.data() + src->at, k);
        src->at += k;
        return k;
      },
      max_message);
}

std::expected<void, core::Error> Decoder::ReadFull(char* p, std::size_t n, bool at_start) {
  std::size_t got = 0;
  // Loops over short reads until n bytes have arrived.
  while (got < n) {
    auto r = read_(p + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) {
      // A zero read before any byte of a message is a clean Eof; anywhere later it is an error.
      if (at_start && got == 0) return std::unexpected(core::Error::Eof());
      return std::unexpected(core::Error("gob: unexpected end of stream inside a message"));
    }
    got += *r;
  }
  return {};
}

const WireType* Decoder::Type(TypeId id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

namespace {

// The description of a type, read from a definition message.
std::expected<WireType, core::Error> ReadWireType(Cursor& c, TypeId id) {
  // A description is a wireType struct with exactly one field set. That field holds a
  // kind-specific struct whose field 0 is CommonType.
  WireType t;
  t.id = id;
  // Reads the CommonType name and skips its id, which only repeats the message's id.
  auto common = [&](Cursor& cc) {
    std::int64_t f = -1;
    for (std::uint64_t d = cc.Uint(); d != 0 && cc.ok(); d = cc.Uint()) {
      f += static_cast<std::int64_t>(d);
      if (f == 0) {
        t.name = std::string(cc.Bytes("type name"));
      } else if (f == 1) {
        (void)cc.Int();  // the sender's id, as the message already said
      } else {
        cc.Fail("bad common type field");
      }
    }
  };
  // Counts how many wireType fields are present; the check after the loop requires exactly one.
  int kinds = 0;
  std::int64_t wf = -1;
  for (std::uint64_t d = c.Uint(); d != 0 && c.ok(); d = c.Uint()) {
    wf += static_cast<std::int64_t>(d);
    ++kinds;
    switch (wf) {
      case kArrayT: t.kind = WireType::Kind::kArray; break;
      case kSliceT: t.kind = WireType::Kind::kSlice; break;
      case kStructT: t.kind = WireType::Kind::kStruct; break;
      case kMapT: t.kind = WireType::Kind::kMap; break;
      case kGobEncoderT: t.kind = WireType::Kind::kGobEncoder; break;
      case kBinaryMarshalerT: t.kind = WireType::Kind::kBinaryMarshaler; break;
      case kTextMarshalerT: t.kind = WireType::Kind::kTextMarshaler; break;
      default: c.Fail("bad wire type field"); break;
    }
    if (!c.ok()) break;
    std::int64_t f = -1;
    for (std::uint64_t fd = c.Uint(); fd != 0 && c.ok(); fd = c.Uint()) {
      f += static_cast<std::int64_t>(fd);
      if (f == 0) {
        common(c);
        continue;
      }
      switch (t.kind) {
        case WireType::Kind::kArray:
          if (f == 1) t.elem = static_cast<TypeId>(c.Int());
          else if (f == 2) t.len = c.Int();
          else c.Fail("bad array type field");
          break;
        case WireType::Kind::kSlice:
          if (f == 1) t.elem = static_cast<TypeId>(c.Int());
          else c.Fail("bad slice type field");
          break;
        case WireType::Kind::kMap:
          if (f == 1) t.key = static_cast<TypeId>(c.Int());
          else if (f == 2) t.elem = static_cast<TypeId>(c.Int());
          else c.Fail("bad map type field");
          break;
        case WireType::Kind::kStruct: {
          if (f != 1) {
            c.Fail("bad struct type field");
            break;
          }
          // Each field entry is its own delta-coded struct with a name and a type id, ended by a 0
          // delta.
          const std::size_t n = c.Count("field");
          t.fields.reserve(n);
          for (std::size_t k = 0; k < n && c.ok(); ++k) {
            FieldType ft;
            std::int64_t ff = -1;
            for (std::uint64_t x = c.Uint(); x != 0 && c.ok(); x = c.Uint()) {
              ff += static_cast<std::int64_t>(x);
              if (ff == 0) ft.name = std::string(c.Bytes("field name"));
              else if (ff == 1) ft.id = static_cast<TypeId>(c.Int());
              else c.Fail("bad field type field");
            }
            t.fields.push_back(std::move(ft));
          }
          break;
        }
        default:
          c.Fail("bad encoder type field");
          break;
      }
    }
  }
  if (c.ok() && kinds != 1) c.Fail("type description of no single kind");
  // The description must use the whole message.
  if (c.ok() && c.left() != 0) c.Fail("extra data after a type description");
  if (!c.ok()) return std::unexpected(core::Error("gob: type " + std::to_string(id) + ": " + c.err()));
  return t;
}

}  // namespace

std::expected<Value, core::Error> Decoder::Next() {
  // Loops so that description messages are recorded and skipped; only a value or an error returns.
  for (;;) {
    // The byte count: one byte, or a byte saying how many follow.
    char first = 0;
    // Only this first byte may hit a clean end of stream.
    if (auto r = ReadFull(&first, 1, true); !r) return std::unexpected(r.error());
    // Keeps the raw count bytes so Cursor::Uint can parse them; for example, FE 01 2C gives 300.
    std::string count(1, first);
    const auto b = static_cast<unsigned char>(first);
    if (b >= 0x80) {
      const std::size_t n = 256 - b;
      if (n > 8) return std::unexpected(core::Error("gob: bad message length"));
      count.resize(1 + n);
      if (auto r = ReadFull(count.data() + 1, n, false); !r) return std::unexpected(r.error());
    }
    Cursor lc(count.data(), count.size());
    const std::uint64_t len = lc.Uint();
    if (len == 0) return std::unexpected(core::Error("gob: empty message"));
    // The limit is checked before the resize, so a large claimed length cannot force a large
    // allocation.
    if (len > max_message_) {
      return std::unexpected(core::Error(format::Sprintf("gob: message of %d bytes exceeds the limit of %d", len, max_message_)));
    }
    // msg_ is reused for every message, and the returned Value copies what it needs.
    msg_.resize(static_cast<std::size_t>(len));
    if (auto r = ReadFull(msg_.data(), msg_.size(), false); !r) return std::unexpected(r.error());

    Cursor c(msg_.data(), msg_.size());
    const std::int64_t id = c.Int();
    if (!c.ok()) return std::unexpected(core::Error("gob: " + c.err()));
    if (id < 0) {
      // Descriptions may only use ids from kFirstUserId up to INT32_MAX, so they cannot redefine
      // the built-in ids.
      if (-id < kFirstUserId || -id > INT32_MAX) {
        return std::unexpected(core::Error(format::Sprintf("gob: type id %d out of range", -id)));
      }
      const auto tid = static_cast<TypeId>(-id);
      // A second description of the same id is refused, and kMaxTypes caps how many descriptions
      // the stream can store.
      if (types_.contains(tid)) return std::unexpected(core::Error(format::Sprintf("gob: duplicate type %d received", tid)));
      if (types_.size() >= kMaxTypes) return std::unexpected(core::Error("gob: too many type descriptions"));
      auto t = ReadWireType(c, tid);
      if (!t) return std::unexpected(t.error());
      types_.emplace(tid, std::move(*t));
      continue;
    }
    // Ids that are neither built in nor described fail later in Read as unknown.
    if (id == 0 || id > INT32_MAX) return std::unexpected(core::Error(format::Sprintf("gob: bad value type id %d", id)));
    ValueReader vr(types_);
    Value v = vr.TopLevel(c, static_cast<TypeId>(id), 0);
    // The value must use the whole message.
    if (c.ok() && c.left() != 0) c.Fail("extra data after a value");
    if (!c.ok()) return std::unexpected(core::Error(format::Sprintf("gob: value of type %d: %s", id, c.err())));
    return v;
  }
}

}  // namespace qs::gob
