// The gob stream encoding: self-describing records, as Go's encoding/gob writes and reads them.
//
// A stream is a sequence of messages, each a byte count followed by a type id. A negative id
// introduces the description of type -id (a wire type); a positive one a value of that type.
// Struct values carry only their non-zero fields, each preceded by the difference between its
// field number and the previous one, and end with a 0 delta.
//
//   Encoder enc;                                   // one per connection
//   enc.Define(kSampleType);                       // sent once; later calls do nothing
//   StructWriter w = enc.BeginValue(kSampleType.id);
//   w.Uint(0, id); w.String(1, db); ...
//   enc.EndValue(w);                               // enc.Take() is the bytes to write
//
//   Decoder dec(read_fn);                          // one per connection
//   auto v = dec.Next();                           // the next value, types recorded on the way
//   v->Field("Name")->AsString() ...               // fields matched by name, others ignored
//
// Everything outside bytes can grow is bounded: a message longer than the decoder's limit, a
// count beyond the bytes that are left, nesting deeper than kMaxDepth are clear errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qs::gob {

using TypeId = std::int32_t;

// The ids every stream knows without a description.
inline constexpr TypeId kBool = 1;
inline constexpr TypeId kInt = 2;
inline constexpr TypeId kUint = 3;
inline constexpr TypeId kFloat = 4;
inline constexpr TypeId kBytes = 5;
inline constexpr TypeId kString = 6;
inline constexpr TypeId kComplex = 7;
inline constexpr TypeId kInterface = 8;
// Ids below this are reserved for the stream's own types; described types use ids from here up.
inline constexpr TypeId kFirstUserId = 65;

struct FieldType {
  std::string name;
  TypeId id = 0;
  friend bool operator==(const FieldType&, const FieldType&) = default;
};

// A type description. Only the members of its kind matter.
struct WireType {
  enum class Kind : std::uint8_t { kArray, kSlice, kStruct, kMap, kGobEncoder, kBinaryMarshaler, kTextMarshaler };
  Kind kind = Kind::kStruct;
  std::string name;
  TypeId id = 0;
  TypeId elem = 0;              // array, slice, map
  TypeId key = 0;               // map
  std::int64_t len = 0;         // array
  std::vector<FieldType> fields;  // struct
  friend bool operator==(const WireType&, const WireType&) = default;
};

// --- Encoding --------------------------------------------------------------------------------

// Appends the primitive encodings to a byte string.
class Buffer {
 public:
  void Uint(std::uint64_t v);
  void Int(std::int64_t v);
  void Float(double v);
  void Bool(bool v) { Uint(v ? 1 : 0); }
  void Bytes(std::string_view v);
  void Raw(std::string_view v) { data_.append(v); }
  const std::string& data() const { return data_; }
  std::string& data() { return data_; }
  void Clear() { data_.clear(); }

 private:
  std::string data_;
};

// Writes one struct: fields in increasing order, zero values left out as Go leaves them out.
class StructWriter {
 public:
  explicit StructWriter(Buffer& b) : b_(&b) {}
  void Uint(int field, std::uint64_t v);
  void Int(int field, std::int64_t v);
  void Float(int field, double v);
  void Bool(int field, bool v);
  void String(int field, std::string_view v);  // text and byte strings alike
  // Starts a field whose value the caller writes itself (a struct, slice, map, interface).
  Buffer& Begin(int field);
  void End();  // the closing 0 delta

 private:
  Buffer* b_;
  int last_ = -1;
};

// Writes an interface value holding a value of a type every stream knows (a string, say) into b.
void WriteInterface(Buffer& b, std::string_view type_name, TypeId id, const std::function<void(Buffer&)>& value);
// A nil interface.
void WriteNilInterface(Buffer& b);

// One encoder per stream: descriptions go out before the first value that needs them.
class Encoder {
 public:
  // Appends the description message of t unless it was sent already on this stream.
  void Define(const WireType& t);
  bool Defined(TypeId id) const { return sent_.contains(id); }
  // Starts a value message of a struct type; write the fields, then EndValue.
  StructWriter BeginValue(TypeId id);
  void EndValue(StructWriter& w);
  // The bytes made since the last Take.
  std::string Take();
  const std::string& Pending() const { return out_; }
  // Forgets what was sent: for a new stream.
  void Reset();

 private:
  void Message(const Buffer& payload);
  std::set<TypeId> sent_;
  Buffer msg_;
  std::string out_;
};

// --- Decoding --------------------------------------------------------------------------------

inline constexpr int kMaxDepth = 100;
// A message longer than this is refused unless the decoder is given another limit.
inline constexpr std::size_t kDefaultMaxMessage = 64u << 20;

// A decoded value of any type: what the stream said, without a Go type to put it in.
struct Value {
  enum class Kind : std::uint8_t {
    kNone, kBoolean, kSigned, kUnsigned, kFloating, kByteString, kComplexNum, kStruct, kSlice, kMap, kIface
  };
  Kind kind = Kind::kNone;
  TypeId type = 0;  // the stream's id of the value's type
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  double imag = 0;
  bool b = false;
  std::string s;                                         // bytes and strings; an interface's type name
  std::string field_name;                                // as a struct's field: its name
  std::vector<Value> fields;                             // struct: the fields present
  std::vector<Value> elems;                              // slice or array; map: key, value, key, value...; interface: 0 or 1

  // The struct field of that name, nullptr when absent (a zero value).
  const Value* Field(std::string_view name) const;
};

// Reads up to n bytes into p; 0 only at the end of the stream.
using ReadFn = std::function<std::expected<std::size_t, core::Error>(char* p, std::size_t n)>;

class Decoder {
 public:
  explicit Decoder(ReadFn read, std::size_t max_message = kDefaultMaxMessage);
  // A decoder over a copy of bytes.
  static Decoder FromBytes(std::string_view bytes, std::size_t max_message = kDefaultMaxMessage);

  // Reads messages until a value arrives, recording the descriptions before it. The end of the
  // stream before a message starts is core::Error::Eof(); anywhere else it is an error.
  std::expected<Value, core::Error> Next();

  // The description received for id, nullptr when none.
  const WireType* Type(TypeId id) const;

 private:
  std::expected<void, core::Error> ReadFull(char* p, std::size_t n, bool at_start);
  ReadFn read_;
  std::size_t max_message_;
  std::map<TypeId, WireType> types_;
  std::string msg_;
};

}  // namespace qs::gob
