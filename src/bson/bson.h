// Zero-copy reader for BSON documents taken from request bytes.
//
// A Document and its Elements are views into the caller's bytes: nothing is copied and no
// memory is obtained per element. Every read is bounds-checked against the document's own
// extent, so a view over unvalidated bytes can at worst end its walk early; `Document::Parse`
// additionally checks the whole tree once (types, lengths, terminators, nesting depth) so that
// code walking a parsed document may treat any inconsistency as impossible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::bson {

// Element kinds of the published BSON specification.
enum class Type : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDBPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

// The short name of a kind ("string", "int", "long", "objectId", ...), used where messages print
// the type of a value.
std::string_view TypeName(Type t);

// Deeper documents than this are refused as corrupted: request documents come from the network
// and are walked recursively, so the depth must not be left to the sender.
inline constexpr int kMaxDepth = 100;

// A decoding failure: an element kind outside the specification, or a short or inconsistent
// document (which includes nesting beyond kMaxDepth).
class DecodeError {
 public:
  enum class Code : uint8_t { kCorrupted, kUnknownKind };
  static DecodeError Corrupted() { return DecodeError(Code::kCorrupted, 0); }
  static DecodeError UnknownKind(uint8_t kind) { return DecodeError(Code::kUnknownKind, kind); }

  Code code() const { return code_; }
  uint8_t kind() const { return kind_; }
  // "Document is corrupted" or "Unknown element kind (0x%02X)".
  std::string Error() const;

  bool operator==(const DecodeError&) const = default;

 private:
  DecodeError(Code c, uint8_t k) : code_(c), kind_(k) {}
  Code code_;
  uint8_t kind_;
};

class Document;

struct Binary {
  uint8_t subtype = 0;
  std::span<const std::byte> data;
};
struct Regex {
  std::string_view pattern;
  std::string_view options;
};
struct DBPointer {
  std::string_view ns;
  std::span<const std::byte, 12> id;
};

// One element of a document: its name, its kind and a view of its value bytes. 24 bytes, cheap
// to copy and to sort. The typed accessors require the matching kind; on a mismatch or on bytes
// that were never validated they return a zero value rather than read out of bounds.
class Element {
 public:
  Element() = default;

  std::string_view name() const { return {name_, name_len_}; }
  Type type() const { return type_; }
  // The value's bytes as stored (for a document: its length prefix through its terminator).
  std::span<const std::byte> value() const {
    return {reinterpret_cast<const std::byte*>(name_) + name_len_ + 1, value_len_};
  }
  // The whole element as stored: kind byte, name, terminator, value.
  std::span<const std::byte> raw() const {
    return {reinterpret_cast<const std::byte*>(name_) - 1, size_t{name_len_} + 2 + value_len_};
  }

  // The four structural classes that digesting distinguishes.
  bool IsDocument() const { return type_ == Type::kDocument; }
  bool IsArray() const { return type_ == Type::kArray; }
  // Binary of subtype 0 or 2: read as a plain byte string.
  bool IsBytes() const;
  bool IsComposite() const { return IsDocument() || IsArray() || IsBytes(); }

  double Double() const;
  // The text of a string, symbol or JavaScript code (without its terminator).
  std::string_view Str() const;
  // An embedded document, an array (as the document of its elements) or the scope of code with
  // scope.
  Document Doc() const;
  Binary Bin() const;
  std::span<const std::byte, 12> ObjectId() const;
  bool Bool() const;
  // Milliseconds since the Unix epoch.
  int64_t DateTime() const;
  Regex Re() const;
  DBPointer Pointer() const;
  std::string_view Code() const;  // code of code with scope
  int32_t Int32() const;
  uint64_t Timestamp() const;
  int64_t Int64() const;
  std::span<const std::byte, 16> Decimal128() const;

  // The same element in a copy of the bytes it lies in: from points at the start of the
  // original range, to at the start of the copy.
  Element Rebased(const std::byte* from, const std::byte* to) const {
    Element e = *this;
    e.name_ = reinterpret_cast<const char*>(to + (reinterpret_cast<const std::byte*>(name_) - from));
    return e;
  }

 private:
  friend class Document;
  friend class Iterator;
  const char* name_ = nullptr;  // the value follows the name's terminator
  uint32_t name_len_ = 0;
  uint32_t value_len_ = 0;
  Type type_ = Type::kNull;
};

// Walks a document's elements in stored order.
class Iterator {
 public:
  using value_type = Element;
  using difference_type = std::ptrdiff_t;

  Iterator() = default;
  const Element& operator*() const { return current_; }
  const Element* operator->() const { return &current_; }
  Iterator& operator++() {
    Next();
    return *this;
  }
  Iterator operator++(int) {
    Iterator t = *this;
    Next();
    return t;
  }
  bool operator==(const Iterator& o) const { return pos_ == o.pos_; }

 private:
  friend class Document;
  Iterator(const std::byte* pos, const std::byte* end) : pos_(pos), end_(end) { Load(); }
  void Load();
  void Next() {
    pos_ = next_;
    Load();
  }
  const std::byte* pos_ = nullptr;  // start of the current element, or end_ when done
  const std::byte* end_ = nullptr;  // the document's terminating zero byte
  const std::byte* next_ = nullptr;
  Element current_;
};

// What lies inside each top-level element of a document, as names and kind classes without
// values, written by ParseInto in the walk that checks the document. A normalised rendering
// that shows names and structure but no values depends on nothing else below the top level, so
// the outline of an element serves as (part of) the key of such a rendering, without walking
// the element a second time.
//
// An element's outline: a document value is '{' members '}', an array '[' items ']', anything
// else nothing. A member is 'E', the raw name, a zero byte and the member's class ('d' document,
// 'a' array, 'b' byte string (Element::IsBytes), 's' anything else), then its own outline. An
// array's items are, in order, 'd' and the outline of each document up to the first member that
// is not a document, whose class ends them (later members are checked, not outlined).
class Outline {
 public:
  // Outlines beyond this many bytes in all are not kept: the elements past it answer none.
  static constexpr size_t kCapacity = 4096;

  // The outline of the top-level element whose name starts at name, looked up from index from
  // on (elements listed in the order they were checked); from moves past it. False when there
  // is no such element at or after from, or its outline did not fit.
  bool Find(const char* name, size_t& from, std::string_view& out) const {
    for (size_t i = from; i < spans_.size(); ++i) {
      if (spans_[i].name != name) continue;
      if (!spans_[i].whole) return false;
      from = i + 1;
      out = std::string_view(buf_.data() + spans_[i].begin, spans_[i].end - spans_[i].begin);
      return true;
    }
    return false;
  }
  size_t size() const { return spans_.size(); }

  // The outline of the whole document, when every part of it fit: for each top-level element in
  // order, its kind byte, then its member entry ('E', name, zero byte, class) and its outline as
  // above; empty otherwise. The format reads back one way only (names hold no zero byte, and a
  // class 'd' or 'a' is always followed by its bracketed outline), so two documents with equal
  // wholes have the same names and nesting at every depth, the same classes below the top
  // level, and the same kinds at it.
  std::string_view Whole() const { return {buf_.data(), whole_len_}; }
  // Whether the walk that wrote this outline listed exactly these elements, in this order (the
  // same names at the same addresses), and outlined them whole.
  bool Lists(std::span<const Element> list) const {
    if (whole_len_ == 0 || list.size() != spans_.size()) return false;
    for (size_t i = 0; i < list.size(); ++i) {
      if (spans_[i].name != list[i].name().data()) return false;
    }
    return true;
  }

  // Where one top-level element's outline lies in the room.
  struct Span {
    const char* name;
    uint32_t begin;
    uint32_t end;
    bool whole;  // false: it did not fit
  };

 private:
  friend class Document;
  std::string buf_;  // sized once to kCapacity, then only written into
  std::vector<Span> spans_;
  size_t whole_len_ = 0;  // 0: no whole outline (an empty document has none either)
};

// A view of one BSON document: length prefix, elements, terminating zero.
class Document {
 public:
  Document() = default;

  // Reads the document at the start of bytes: the declared length must lie between 5 and
  // bytes.size(), and every element, at every depth, must be well formed. On success the view
  // covers exactly the declared length (size()).
  static std::expected<Document, DecodeError> Parse(std::span<const std::byte> bytes);
  // Parse that also appends the top-level elements to list, in the same walk (rather than a
  // check and then a second walk to list them). On failure list is left as it was.
  static std::expected<Document, DecodeError> ParseInto(std::span<const std::byte> bytes, std::vector<Element>& list);
  // ParseInto that also writes the outline of each listed element (outline is emptied first).
  // It accepts and refuses exactly what ParseInto does.
  static std::expected<Document, DecodeError> ParseInto(std::span<const std::byte> bytes, std::vector<Element>& list,
                                                        Outline& outline);
  // Checks only the framing of the top-level elements (kinds, names and value extents), not
  // the contents of nested values; Validate() checks one element's value in depth later.
  static std::expected<Document, DecodeError> ParseShallow(std::span<const std::byte> bytes);
  static std::expected<void, DecodeError> Validate(const Element& e);

  // A view over bytes assumed to hold one document (still bounds-checked while walking).
  static Document Unchecked(std::span<const std::byte> bytes);

  std::span<const std::byte> bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return begin() == end(); }

  Iterator begin() const;
  Iterator end() const;

  // Appends the elements to list (which the caller reuses between requests).
  void AppendTo(std::vector<Element>& list) const;

  // An element over checked bytes: its name (name_len bytes, then a zero byte), then its value.
  static Element Make(const char* name, uint32_t name_len, uint32_t value_len, Type t) {
    Element e;
    e.name_ = name;
    e.name_len_ = name_len;
    e.value_len_ = value_len;
    e.type_ = t;
    return e;
  }

 private:
  explicit Document(std::span<const std::byte> b) : bytes_(b) {}
  std::span<const std::byte> bytes_;
};

namespace internal {

inline int32_t LoadI32(const std::byte* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian hosts only (x86-64)
}
inline int64_t LoadI64(const std::byte* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Size of the value of kind t starting at p, with at most avail bytes available; -1 when it
// does not fit or is malformed at its own level, -2 for an unknown kind.
int64_t ValueSize(uint8_t t, const std::byte* p, size_t avail);

}  // namespace internal

}  // namespace qs::bson
