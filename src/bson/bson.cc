#include "bson/bson.h"

#include <array>

#include "bson/scan.h"

namespace qs::bson {

namespace {

using internal::CStringLen;
using internal::DocumentSize;
using internal::LoadI32;
using internal::QuickValueSize;
using internal::StringSize;

constexpr std::array<std::byte, 16> kZeros{};

// Writes outlines into a fixed room; once a write does not fit, nothing more is written.
class OutlineWriter {
 public:
  OutlineWriter(char* begin, size_t room) : begin_(begin), p_(begin), end_(begin + room) {}
  bool full() const { return full_; }
  uint32_t Offset() const { return static_cast<uint32_t>(p_ - begin_); }
  void Put(char c) {
    if (p_ < end_) {
      *p_++ = c;
    } else {
      full_ = true;
    }
  }
  // A top-level element's entry: its kind byte, then its member record. Names are short: the
  // common case checks the room once and copies the name as a fixed 8 bytes.
  [[gnu::always_inline]] void Entry(uint8_t t, const std::byte* name, size_t n, char kind, size_t readable) {
    if (n <= 8 && readable >= 8 && static_cast<size_t>(end_ - p_) >= 12) {
      p_[0] = static_cast<char>(t);
      p_[1] = 'E';
      std::memcpy(p_ + 2, name, 8);
      p_ += 2 + n;
      *p_++ = '\0';
      *p_++ = kind;
      return;
    }
    Put(static_cast<char>(t));
    Record(name, n, kind, readable);
  }
  // readable: how many bytes from name on may be read (at least n).
  void Record(const std::byte* name, size_t n, char kind, size_t readable) {
    // A short name is copied as a fixed 8 or 16 bytes (moves rather than a call) when both sides
    // have the room; what is written past it is overwritten or never part of an outline.
    if (n <= 8 && readable >= 8 && recordFixed<8>(name, n, kind)) return;
    if (n <= 16 && readable >= 16 && recordFixed<16>(name, n, kind)) return;
    if (n + 3 <= static_cast<size_t>(end_ - p_)) {
      *p_++ = 'E';
      std::memcpy(p_, name, n);
      p_ += n;
      *p_++ = '\0';
      *p_++ = kind;
    } else {
      full_ = true;
    }
  }

 private:
  // The entry with its name copied as a fixed N bytes (n of them kept); false when they do not fit.
  template <size_t N>
  bool recordFixed(const std::byte* name, size_t n, char kind) {
    if (static_cast<size_t>(end_ - p_) < N + 3) return false;
    *p_++ = 'E';
    std::memcpy(p_, name, N);
    p_ += n;
    *p_++ = '\0';
    *p_++ = kind;
    return true;
  }

  char* begin_;
  char* p_;
  char* end_;
  bool full_ = false;
};

// The class an outline gives an element of kind t with value bytes v (vs of them).
char OutlineClass(uint8_t t, const std::byte* v, int64_t vs) {
  switch (static_cast<Type>(t)) {
    case Type::kDocument: return 'd';
    case Type::kArray: return 'a';
    case Type::kBinary: {
      if (vs < 5) return 's';
      const uint8_t st = static_cast<uint8_t>(v[4]);
      return st == 0x00 || st == 0x02 ? 'b' : 's';
    }
    default: return 's';
  }
}

// Whether a value of kind t holds a document to check in depth: most values do not, and are
// passed without a call.
inline bool Nests(uint8_t t) {
  return t == static_cast<uint8_t>(Type::kDocument) || t == static_cast<uint8_t>(Type::kArray) ||
         t == static_cast<uint8_t>(Type::kCodeWithScope);
}

// What the walk of a document writes to the outline: nothing, its members, or an array's items.
enum class Outlined : uint8_t { kNothing, kMembers, kItems };

// Walks the elements of the document at p (length already checked by DocumentSize), checking
// each one's framing; with deep set, nested documents are walked too, up to kMaxDepth levels.
std::expected<void, DecodeError> CheckDocument(const std::byte* p, size_t len, int depth, bool deep);

// CheckDocument's deep walk that also writes the outline mode asks for, with the nested
// documents whose outlines are wanted walked in the same loop (an explicit stack rather than a
// call per level); the checks and their order are CheckDocument's.
std::expected<void, DecodeError> CheckOutlined(const std::byte* p, size_t len, int depth, OutlineWriter* w,
                                               Outlined mode);

// write: the value's own outline is wanted (its brackets and what they hold). Inlined into the
// walk, so that a nested document costs one call rather than two.
template <bool kOutline>
[[gnu::always_inline]] inline std::expected<void, DecodeError> CheckValue(uint8_t t, const std::byte* v, size_t len, int depth, OutlineWriter* w,
                                            bool write) {
  switch (static_cast<Type>(t)) {
    case Type::kDocument:
    case Type::kArray:
      if constexpr (kOutline) {
        if (write) {
          const bool array = static_cast<Type>(t) == Type::kArray;
          w->Put(array ? '[' : '{');
          auto r = CheckOutlined(v, len, depth + 1, w, array ? Outlined::kItems : Outlined::kMembers);
          w->Put(array ? ']' : '}');
          return r;
        }
      }
      return CheckDocument(v, len, depth + 1, true);
    case Type::kCodeWithScope: {
      const int64_t s = StringSize(v + 4, len - 4);
      return CheckDocument(v + 4 + s, len - 4 - static_cast<size_t>(s), depth + 1, true);
    }
    default:
      return {};
  }
}

std::expected<void, DecodeError> CheckDocument(const std::byte* p, size_t len, int depth, bool deep) {
  if (depth > kMaxDepth) return std::unexpected(DecodeError::Corrupted());
  const std::byte* end = p + len - 1;  // the terminator
  const std::byte* pos = p + 4;
  while (pos < end) {
    const uint8_t t = static_cast<uint8_t>(*pos);
    if (t == 0) return std::unexpected(DecodeError::Corrupted());  // terminator before the end
    const int64_t nl = CStringLen(pos + 1, static_cast<size_t>(end - pos - 1));
    if (nl < 0) return std::unexpected(DecodeError::Corrupted());
    const std::byte* v = pos + 1 + nl + 1;
    const size_t avail = static_cast<size_t>(end - v);
    const int64_t vs = QuickValueSize(t, v, avail);
    if (vs == -2) return std::unexpected(DecodeError::UnknownKind(t));
    if (vs < 0) return std::unexpected(DecodeError::Corrupted());
    if (deep && Nests(t)) {
      if (auto r = CheckValue<false>(t, v, static_cast<size_t>(vs), depth, nullptr, false); !r) return r;
    }
    pos = v + vs;
  }
  if (pos != end) return std::unexpected(DecodeError::Corrupted());
  return {};
}

// A level is entered where CheckDocument would call itself for a nested document, and left
// (its closing bracket written) where that call would return.
std::expected<void, DecodeError> CheckOutlined(const std::byte* p, size_t len, int depth, OutlineWriter* w,
                                               Outlined mode) {
  struct Level {
    const std::byte* pos;
    const std::byte* end;  // the level's terminator
    Outlined mode;
    char close;  // the bracket that ends the level's outline (none at the first level)
  };
  if (depth > kMaxDepth) return std::unexpected(DecodeError::Corrupted());
  std::array<Level, kMaxDepth + 1> levels;
  int top = 0;
  levels[0] = {p + 4, p + len - 1, mode, 0};
  for (;;) {
    Level& l = levels[static_cast<size_t>(top)];
    if (l.pos >= l.end) {
      if (l.pos != l.end) return std::unexpected(DecodeError::Corrupted());
      if (top == 0) return {};
      w->Put(l.close);
      --top;
      continue;
    }
    const std::byte* pos = l.pos;
    const std::byte* end = l.end;
    const uint8_t t = static_cast<uint8_t>(*pos);
    if (t == 0) return std::unexpected(DecodeError::Corrupted());  // terminator before the end
    const int64_t nl = CStringLen(pos + 1, static_cast<size_t>(end - pos - 1));
    if (nl < 0) return std::unexpected(DecodeError::Corrupted());
    const std::byte* v = pos + 1 + nl + 1;
    const size_t avail = static_cast<size_t>(end - v);
    const int64_t vs = QuickValueSize(t, v, avail);
    if (vs == -2) return std::unexpected(DecodeError::UnknownKind(t));
    if (vs < 0) return std::unexpected(DecodeError::Corrupted());
    bool write = false;
    if (l.mode == Outlined::kMembers) {
      w->Record(pos + 1, static_cast<size_t>(nl), OutlineClass(t, v, vs), static_cast<size_t>(end - pos - 1));
      write = true;
    } else if (l.mode == Outlined::kItems) {
      if (static_cast<Type>(t) == Type::kDocument) {
        w->Put('d');
        write = true;
      } else {
        // The first item that is not a document ends the array's outline.
        w->Put(OutlineClass(t, v, vs));
        l.mode = Outlined::kNothing;
      }
    }
    l.pos = v + vs;
    if (!Nests(t)) continue;
    const bool array = static_cast<Type>(t) == Type::kArray;
    if (write && (array || static_cast<Type>(t) == Type::kDocument)) {
      const int level_depth = depth + top + 1;
      w->Put(array ? '[' : '{');
      if (level_depth > kMaxDepth) return std::unexpected(DecodeError::Corrupted());
      ++top;
      levels[static_cast<size_t>(top)] = {v + 4, v + vs - 1, array ? Outlined::kItems : Outlined::kMembers,
                                          array ? ']' : '}'};
      continue;
    }
    if (auto r = CheckValue<false>(t, v, static_cast<size_t>(vs), depth + top, nullptr, false); !r) return r;
  }
}

std::expected<Document, DecodeError> ParseImpl(std::span<const std::byte> bytes, bool deep) {
  if (bytes.size() < 5) return std::unexpected(DecodeError::Corrupted());
  const int64_t l = DocumentSize(bytes.data(), bytes.size());
  if (l < 0) return std::unexpected(DecodeError::Corrupted());
  if (auto r = CheckDocument(bytes.data(), static_cast<size_t>(l), 1, deep); !r) {
    return std::unexpected(r.error());
  }
  return Document::Unchecked(bytes.first(static_cast<size_t>(l)));
}

}  // namespace

namespace internal {

int64_t ValueSize(uint8_t t, const std::byte* p, size_t avail) {
  int64_t need = 0;
  switch (static_cast<Type>(t)) {
    case Type::kDouble:
    case Type::kDateTime:
    case Type::kTimestamp:
    case Type::kInt64:
      need = 8;
      break;
    case Type::kString:
    case Type::kJavaScript:
    case Type::kSymbol:
      return StringSize(p, avail);
    case Type::kDocument:
    case Type::kArray:
      return DocumentSize(p, avail);
    case Type::kBinary: {
      if (avail < 5) return -1;
      const int32_t l = LoadI32(p);
      if (l < 0 || static_cast<uint64_t>(l) > avail - 5) return -1;
      // The old binary subtype repeats the length inside the data.
      if (static_cast<uint8_t>(p[4]) == 0x02 && (l < 4 || LoadI32(p + 5) != l - 4)) return -1;
      return int64_t{5} + l;
    }
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      return 0;
    case Type::kObjectId:
      need = 12;
      break;
    case Type::kBool:
      if (avail < 1 || static_cast<uint8_t>(p[0]) > 1) return -1;
      return 1;
    case Type::kRegex: {
      const int64_t a = CStringLen(p, avail);
      if (a < 0) return -1;
      const int64_t b = CStringLen(p + a + 1, avail - static_cast<size_t>(a) - 1);
      if (b < 0) return -1;
      return a + 1 + b + 1;
    }
    case Type::kDBPointer: {
      const int64_t s = StringSize(p, avail);
      if (s < 0 || static_cast<uint64_t>(s) + 12 > avail) return -1;
      return s + 12;
    }
    case Type::kCodeWithScope: {
      if (avail < 4) return -1;
      const int32_t l = LoadI32(p);
      if (l < 14 || static_cast<uint64_t>(l) > avail) return -1;
      const int64_t s = StringSize(p + 4, static_cast<size_t>(l) - 4);
      if (s < 0) return -1;
      const int64_t d = DocumentSize(p + 4 + s, static_cast<size_t>(l - 4 - s));
      if (d < 0 || 4 + s + d != l) return -1;
      return l;
    }
    case Type::kInt32:
      need = 4;
      break;
    case Type::kDecimal128:
      need = 16;
      break;
    default:
      return -2;
  }
  return static_cast<uint64_t>(need) <= avail ? need : -1;
}

}  // namespace internal

std::string DecodeError::Error() const {
  if (code_ == Code::kUnknownKind) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s = "Unknown element kind (0x";
    s += kHex[kind_ >> 4];
    s += kHex[kind_ & 15];
    s += ')';
    return s;
  }
  return "Document is corrupted";
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kDouble: return "double";
    case Type::kString: return "string";
    case Type::kDocument: return "object";
    case Type::kArray: return "array";
    case Type::kBinary: return "binData";
    case Type::kUndefined: return "undefined";
    case Type::kObjectId: return "objectId";
    case Type::kBool: return "bool";
    case Type::kDateTime: return "date";
    case Type::kNull: return "null";
    case Type::kRegex: return "regex";
    case Type::kDBPointer: return "dbPointer";
    case Type::kJavaScript: return "javascript";
    case Type::kSymbol: return "symbol";
    case Type::kCodeWithScope: return "javascriptWithScope";
    case Type::kInt32: return "int";
    case Type::kTimestamp: return "timestamp";
    case Type::kInt64: return "long";
    case Type::kDecimal128: return "decimal";
    case Type::kMaxKey: return "maxKey";
    case Type::kMinKey: return "minKey";
  }
  return "unknown";
}

// ---- Element ----

bool Element::IsBytes() const {
  if (type_ != Type::kBinary || value_len_ < 5) return false;
  const uint8_t st = static_cast<uint8_t>(value()[4]);
  return st == 0x00 || st == 0x02;
}

double Element::Double() const {
  if (type_ != Type::kDouble || value_len_ != 8) return 0;
  double d;
  std::memcpy(&d, value().data(), 8);
  return d;
}

std::string_view Element::Str() const {
  if ((type_ != Type::kString && type_ != Type::kSymbol && type_ != Type::kJavaScript) || value_len_ < 5) return {};
  const auto v = value();
  return {reinterpret_cast<const char*>(v.data()) + 4, value_len_ - 5};
}

Document Element::Doc() const {
  const auto v = value();
  if ((type_ == Type::kDocument || type_ == Type::kArray) && value_len_ >= 5) return Document::Unchecked(v);
  if (type_ == Type::kCodeWithScope && value_len_ >= 14) {
    const int32_t s = LoadI32(v.data() + 4);
    if (s >= 1 && static_cast<uint64_t>(s) + 8 <= value_len_) return Document::Unchecked(v.subspan(8 + static_cast<size_t>(s)));
  }
  return {};
}

Binary Element::Bin() const {
  if (type_ != Type::kBinary || value_len_ < 5) return {};
  const auto v = value();
  Binary b{static_cast<uint8_t>(v[4]), v.subspan(5)};
  if (b.subtype == 0x02 && b.data.size() >= 4) b.data = b.data.subspan(4);
  return b;
}

std::span<const std::byte, 12> Element::ObjectId() const {
  if (type_ != Type::kObjectId || value_len_ != 12) return std::span<const std::byte, 12>(kZeros.data(), 12);
  return std::span<const std::byte, 12>(value().data(), 12);
}

bool Element::Bool() const { return type_ == Type::kBool && value_len_ == 1 && value()[0] != std::byte{0}; }

int64_t Element::DateTime() const {
  if (type_ != Type::kDateTime || value_len_ != 8) return 0;
  return internal::LoadI64(value().data());
}

Regex Element::Re() const {
  if (type_ != Type::kRegex || value_len_ < 2) return {};
  const char* p = reinterpret_cast<const char*>(value().data());
  const size_t a = strnlen(p, value_len_);
  if (a + 1 >= value_len_) return {};
  const size_t b = strnlen(p + a + 1, value_len_ - a - 1);
  return {{p, a}, {p + a + 1, b}};
}

DBPointer Element::Pointer() const {
  if (type_ != Type::kDBPointer || value_len_ < 17) return {{}, std::span<const std::byte, 12>(kZeros.data(), 12)};
  const auto v = value();
  const int32_t l = LoadI32(v.data());
  if (l < 1 || static_cast<uint64_t>(l) + 16 != value_len_) return {{}, std::span<const std::byte, 12>(kZeros.data(), 12)};
  return {{reinterpret_cast<const char*>(v.data()) + 4, static_cast<size_t>(l) - 1},
          std::span<const std::byte, 12>(v.data() + 4 + l, 12)};
}

std::string_view Element::Code() const {
  if (type_ != Type::kCodeWithScope || value_len_ < 14) return {};
  const auto v = value();
  const int32_t l = LoadI32(v.data() + 4);
  if (l < 1 || static_cast<uint64_t>(l) + 8 > value_len_) return {};
  return {reinterpret_cast<const char*>(v.data()) + 8, static_cast<size_t>(l) - 1};
}

int32_t Element::Int32() const {
  if (type_ != Type::kInt32 || value_len_ != 4) return 0;
  return LoadI32(value().data());
}

uint64_t Element::Timestamp() const {
  if (type_ != Type::kTimestamp || value_len_ != 8) return 0;
  return static_cast<uint64_t>(internal::LoadI64(value().data()));
}

int64_t Element::Int64() const {
  if (type_ != Type::kInt64 || value_len_ != 8) return 0;
  return internal::LoadI64(value().data());
}

std::span<const std::byte, 16> Element::Decimal128() const {
  if (type_ != Type::kDecimal128 || value_len_ != 16) return std::span<const std::byte, 16>(kZeros.data(), 16);
  return std::span<const std::byte, 16>(value().data(), 16);
}

// ---- Iterator ----

void Iterator::Load() {
  if (pos_ >= end_) {
    pos_ = end_;
    return;
  }
  const uint8_t t = static_cast<uint8_t>(*pos_);
  const int64_t nl = t == 0 ? -1 : CStringLen(pos_ + 1, static_cast<size_t>(end_ - pos_ - 1));
  if (nl < 0) {
    pos_ = end_;
    return;
  }
  const std::byte* v = pos_ + 1 + nl + 1;
  const int64_t vs = QuickValueSize(t, v, static_cast<size_t>(end_ - v));
  if (vs < 0) {
    pos_ = end_;
    return;
  }
  current_.name_ = reinterpret_cast<const char*>(pos_ + 1);
  current_.name_len_ = static_cast<uint32_t>(nl);
  current_.value_len_ = static_cast<uint32_t>(vs);
  current_.type_ = static_cast<Type>(t);
  next_ = v + vs;
}

// ---- Document ----

std::expected<Document, DecodeError> Document::Parse(std::span<const std::byte> bytes) { return ParseImpl(bytes, true); }

namespace {

// The walk of CheckDocument at the top level (depth 1, deep), listing each element it passes
// (rather than a check and then a second walk to list them) and, with kOutline, outlining it.
template <bool kOutline>
std::expected<Document, DecodeError> ParseIntoImpl(std::span<const std::byte> bytes, std::vector<Element>& list,
                                                   OutlineWriter* w, std::vector<Outline::Span>* spans) {
  if (bytes.size() < 5) return std::unexpected(DecodeError::Corrupted());
  const int64_t l = DocumentSize(bytes.data(), bytes.size());
  if (l < 0) return std::unexpected(DecodeError::Corrupted());
  const size_t before = list.size();
  auto fail = [&](DecodeError e) -> std::expected<Document, DecodeError> {
    list.resize(before);
    if constexpr (kOutline) spans->clear();
    return std::unexpected(e);
  };
  const std::byte* end = bytes.data() + l - 1;  // the terminator
  const std::byte* pos = bytes.data() + 4;
  while (pos < end) {
    const uint8_t t = static_cast<uint8_t>(*pos);
    if (t == 0) return fail(DecodeError::Corrupted());
    const int64_t nl = CStringLen(pos + 1, static_cast<size_t>(end - pos - 1));
    if (nl < 0) return fail(DecodeError::Corrupted());
    const std::byte* v = pos + 1 + nl + 1;
    const int64_t vs = QuickValueSize(t, v, static_cast<size_t>(end - v));
    if (vs == -2) return fail(DecodeError::UnknownKind(t));
    if (vs < 0) return fail(DecodeError::Corrupted());
    const char* name = reinterpret_cast<const char*>(pos + 1);
    if constexpr (kOutline) {
      // The element's own entry first: the whole outline is then the document's shape.
      w->Entry(t, pos + 1, static_cast<size_t>(nl), OutlineClass(t, v, vs), static_cast<size_t>(end - pos - 1));
      const uint32_t begin = w->Offset();
      if (Nests(t)) {
        if (auto r = CheckValue<true>(t, v, static_cast<size_t>(vs), 1, w, true); !r) return fail(r.error());
      }
      spans->push_back({name, begin, w->Offset(), !w->full()});
    } else if (Nests(t)) {
      if (auto r = CheckValue<false>(t, v, static_cast<size_t>(vs), 1, nullptr, false); !r) return fail(r.error());
    }
    list.push_back(Document::Make(name, static_cast<uint32_t>(nl), static_cast<uint32_t>(vs), static_cast<Type>(t)));
    pos = v + vs;
  }
  if (pos != end) return fail(DecodeError::Corrupted());
  return Document::Unchecked(bytes.first(static_cast<size_t>(l)));
}

}  // namespace

std::expected<Document, DecodeError> Document::ParseInto(std::span<const std::byte> bytes, std::vector<Element>& list) {
  return ParseIntoImpl<false>(bytes, list, nullptr, nullptr);
}

std::expected<Document, DecodeError> Document::ParseInto(std::span<const std::byte> bytes, std::vector<Element>& list,
                                                         Outline& outline) {
  // Memory kept after an unusually wide document is given back.
  constexpr size_t kKeepSpans = 1 << 16;
  if (outline.spans_.capacity() > kKeepSpans) std::vector<Outline::Span>().swap(outline.spans_);
  outline.spans_.clear();
  if (outline.buf_.size() != Outline::kCapacity) outline.buf_.resize(Outline::kCapacity);
  outline.whole_len_ = 0;
  OutlineWriter w(outline.buf_.data(), Outline::kCapacity);
  auto r = ParseIntoImpl<true>(bytes, list, &w, &outline.spans_);
  if (r && !w.full()) outline.whole_len_ = w.Offset();
  return r;
}

std::expected<Document, DecodeError> Document::ParseShallow(std::span<const std::byte> bytes) {
  return ParseImpl(bytes, false);
}

std::expected<void, DecodeError> Document::Validate(const Element& e) {
  return CheckValue<false>(static_cast<uint8_t>(e.type()), e.value().data(), e.value().size(), 1, nullptr, false);
}

Document Document::Unchecked(std::span<const std::byte> bytes) {
  if (bytes.size() < 5) return {};
  const int32_t l = LoadI32(bytes.data());
  if (l < 5 || static_cast<uint64_t>(l) > bytes.size()) return {};
  return Document(bytes.first(static_cast<size_t>(l)));
}

Iterator Document::begin() const {
  if (bytes_.size() < 5) return {};
  return Iterator(bytes_.data() + 4, bytes_.data() + bytes_.size() - 1);
}

Iterator Document::end() const {
  if (bytes_.size() < 5) return {};
  const std::byte* e = bytes_.data() + bytes_.size() - 1;
  return Iterator(e, e);
}

void Document::AppendTo(std::vector<Element>& list) const {
  for (const Element& e : *this) list.push_back(e);
}

}  // namespace qs::bson
