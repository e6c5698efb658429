#include "proto/mongo/parsebson/parsebson.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "bson/extjson.h"
#include "core/telemetry/scrub.h"
#include "log/log.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/mongodigest/mongodigest.h"

namespace qs::proto::mongo::parsebson {

namespace {

using bson::Element;
using core::digest::Tag;
using core::telemetry::TrimSpace;

// ---- tag normalisers ----

using Normaliser = void (*)(std::string& out, std::string_view in);
std::atomic<DigestTags> digest_tags{DigestTags::kBoth};

Normaliser NameNormaliser(DigestTags m) {
  return (m == DigestTags::kBoth || m == DigestTags::kName) ? mongodigest::AppendDigestString
                                                            : core::telemetry::AppendScrubbedMetricNameComponent;
}
Normaliser ValueNormaliser(DigestTags m) {
  return (m == DigestTags::kBoth || m == DigestTags::kValue) ? mongodigest::AppendDigestString
                                                             : core::telemetry::AppendScrubbedMetricNameComponent;
}

void AppendTag(std::vector<Tag>& tags, std::string_view name, std::string_view value) {
  const DigestTags m = digest_tags.load(std::memory_order_relaxed);
  Tag t;
  NameNormaliser(m)(t.name, name);
  if (t.name.empty()) return;
  ValueNormaliser(m)(t.value, value);
  if (t.value.empty()) return;
  tags.push_back(std::move(t));
}

// Tags of a comment document: its string elements.
void AddDocumentTags(std::vector<Tag>& tags, bson::Document doc) {
  for (const Element& e : doc) {
    if (e.type() == bson::Type::kString) AppendTag(tags, e.name(), e.Str());
  }
}

// ---- texts logged once ----

struct LoggedOnce {
  std::mutex mu;
  std::unordered_set<std::string> unknown_methods;
  std::unordered_set<std::string> invalid_args;
  uint64_t unknown_suppressed = 0;
  uint64_t invalid_suppressed = 0;
};
LoggedOnce& Logged() {
  static LoggedOnce l;
  return l;
}

// Whether text is new to set (and then remembered); counts it when the set is full.
bool FirstTime(std::unordered_set<std::string>& set, uint64_t& suppressed, std::string_view text) {
  if (set.size() >= kMaxLoggedTexts) {
    if (!set.contains(std::string(text))) ++suppressed;
    return false;
  }
  return set.emplace(text).second;
}

// A document in source-like form for debug lines; formatted only when the line is written.
struct Literal {
  std::span<const Element> elems;
  std::string GoString() const {
    std::string s;
    bson::AppendLiteral(s, elems);
    return s;
  }
  std::string String() const { return GoString(); }
};

// ---- scratch space ----

// Digested names already written at the top level of a sorted command. Open addressing over
// offsets into one arena, so that a warmed-up set obtains no memory.
class SeenSet {
 public:
  void Reset(size_t expected) {
    arena_.clear();
    spans_.clear();
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, 0);
  }
  // True when name was not in the set (it is now).
  bool Insert(std::string_view name) {
    const size_t mask = slots_.size() - 1;
    size_t i = Hash(name) & mask;
    while (slots_[i] != 0) {
      const auto [off, len] = spans_[slots_[i] - 1];
      if (std::string_view(arena_).substr(off, len) == name) return false;
      i = (i + 1) & mask;
    }
    spans_.emplace_back(static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(name.size()));
    arena_.append(name);
    slots_[i] = static_cast<uint32_t>(spans_.size());
    return true;
  }

 private:
  // Names are short: a byte-wise hash beats the general one on them.
  static size_t Hash(std::string_view s) {
    uint32_t h = 2166136261u;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h ^ (h >> 15);
  }

  std::string arena_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;
  std::vector<uint32_t> slots_;
};

// ---- shape cache ----

std::atomic<bool> shape_cache_on{true};
std::atomic<uint64_t> shape_hits{0};
std::atomic<uint64_t> shape_misses{0};

// What the digest distinguishes among values: every scalar renders "?".
char KindClass(const Element& e) {
  if (e.IsDocument()) return 'd';
  if (e.IsArray()) return 'a';
  // Only a binary value has a subtype to read (a call); every other kind is answered here.
  if (e.type() == bson::Type::kBinary && e.IsBytes()) return 'b';
  return 's';
}

// Writes a shape into a buffer of fixed room: every append checks the room once, rather than
// growing a string byte by byte. A shape that does not fit is not kept (the request is digested
// in full), so running out of room only ends the writing.
class KeyWriter {
 public:
  explicit KeyWriter(std::string& room) {
    // Sized once per thread; afterwards the string is never resized, only written into.
    if (room.size() != kRoom) room.resize(kRoom);
    begin_ = room.data();
    p_ = begin_;
    end_ = begin_ + kMaxShapeBytes;
  }
  bool ok() const { return ok_; }
  size_t Room() const { return static_cast<size_t>(end_ - p_); }
  std::string_view View() const { return {begin_, static_cast<size_t>(p_ - begin_)}; }
  [[gnu::always_inline]] void Put(char c) {
    if (p_ < end_) {
      *p_++ = c;
    } else {
      ok_ = false;
    }
  }
  [[gnu::always_inline]] void Put(std::string_view s) {
    if (s.empty()) return;  // an empty view may hold no pointer at all, which memcpy may not see
    if (s.size() <= static_cast<size_t>(end_ - p_)) {
      std::memcpy(p_, s.data(), s.size());
      p_ += s.size();
    } else {
      ok_ = false;
    }
  }
  // An element record: 'E', the raw name, its terminator and the kind's class.
  [[gnu::always_inline]] void Record(std::string_view name, char kind) {
    if (name.size() + 3 <= static_cast<size_t>(end_ - p_)) {
      Recorded(name, kind);
    } else {
      ok_ = false;
    }
  }
  // Record of an element's name: its terminator and value follow it in memory, so a short name
  // is copied as a fixed 8 or 16 bytes (moves rather than a call) where both sides have room;
  // what is written past the name is overwritten by what follows it or lies beyond the key.
  [[gnu::always_inline]] void Record(const Element& e, char kind) {
    const std::string_view name = e.name();
    const size_t readable = name.size() + 1 + e.value().size();
    const size_t room = static_cast<size_t>(end_ - p_);
    if (name.size() <= 8 && readable >= 8 && room >= 11) {
      *p_++ = 'E';
      std::memcpy(p_, name.data(), 8);
      Close(name.size(), kind);
    } else if (name.size() <= 16 && readable >= 16 && room >= 19) {
      *p_++ = 'E';
      std::memcpy(p_, name.data(), 16);
      Close(name.size(), kind);
    } else {
      Record(name, kind);
    }
  }
  template <class T>
  void PutRaw(const T& v) {
    Put(std::string_view(reinterpret_cast<const char*>(&v), sizeof(v)));
  }

 private:
  [[gnu::always_inline]] void Close(size_t n, char kind) {
    p_ += n;
    *p_++ = '\0';
    *p_++ = kind;
  }
  [[gnu::always_inline]] void Recorded(std::string_view name, char kind) {
    *p_++ = 'E';
    if (!name.empty()) std::memcpy(p_, name.data(), name.size());
    Close(name.size(), kind);
  }

  static constexpr size_t kRoom = kMaxShapeBytes + 1;
  char* begin_ = nullptr;
  char* p_ = nullptr;
  char* end_ = nullptr;
  bool ok_ = true;
};

// Appends the shape of nested values: names and kinds at every depth the digest may render.
// Element records are 'E', the raw name, its terminator and the kind; documents are bracketed by
// '{' '}', arrays by '[' ']' and hold only kinds and documents up to their first other value,
// as the digest writes them. False when the shape is too deep or too large to keep.
class ShapeWriter {
 public:
  explicit ShapeWriter(KeyWriter& out) : out_(out) {}

  bool Doc(bson::Document doc, int depth) {
    if (depth > bson::kMaxDepth) return false;
    out_.Put('{');
    for (const Element& e : doc) {
      if (!Member(e, depth)) return false;
    }
    out_.Put('}');
    return out_.ok();
  }

  bool Array(bson::Document arr, int depth) {
    out_.Put('[');
    for (const Element& e : arr) {
      if (!e.IsDocument()) {
        out_.Put(KindClass(e));
        break;
      }
      out_.Put('d');
      if (!Doc(e.Doc(), depth + 1)) return false;
    }
    out_.Put(']');
    return out_.ok();
  }

  bool Member(const Element& e, int depth) {
    out_.Record(e, KindClass(e));
    if (!out_.ok()) return false;
    if (e.IsDocument()) return Doc(e.Doc(), depth + 1);
    if (e.IsArray()) return Array(e.Doc(), depth + 1);
    return true;
  }

 private:
  KeyWriter& out_;
};

// The hash of a shape key, sixteen bytes at a step in two independent lanes: keys run to a few
// hundred bytes and are hashed once per request. A key of eight bytes or more ends with one
// load of its last eight (overlapping the words before) rather than a copy of a few bytes. Its
// quality only spreads the table; every hit compares the key.
uint64_t ShapeHash(std::string_view k) {
  constexpr uint64_t kM1 = 0xbf58476d1ce4e5b9ULL;
  constexpr uint64_t kM2 = 0x94d049bb133111ebULL;
  uint64_t a = 0x9e3779b97f4a7c15ULL ^ k.size();
  uint64_t b = 0x632be59bd9b4e019ULL;
  const char* p = k.data();
  size_t n = k.size();
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t w1;
    uint64_t w2;
    std::memcpy(&w1, p, 8);
    std::memcpy(&w2, p + 8, 8);
    a = (a ^ w1) * kM1;
    a ^= a >> 31;
    b = (b ^ w2) * kM2;
    b ^= b >> 29;
  }
  if (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    a = (a ^ w) * kM1;
    a ^= a >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    if (k.size() >= 8) {
      std::memcpy(&w, p + n - 8, 8);
      w >>= 8 * (8 - n);
    } else {
      std::memcpy(&w, p, n);
    }
    b = (b ^ w) * kM2;
    b ^= b >> 29;
  }
  uint64_t h = a ^ (b * 0xd6e8feb86659fd93ULL);
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return h;
}

bool EqualsFolded(std::string_view raw, std::string_view lower) {
  if (raw.size() != lower.size()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

struct ShapeEntry {
  uint64_t hash = 0;  // 0: empty slot
  std::string key;
  std::string text;
  uint64_t query_id = 0;
  bool flag = false;
  // Fields (by position among the fields as received) whose tags the digest took, in the order
  // it took them.
  std::vector<uint32_t> tag_fields;
};

// Open addressing over a table that grows to twice the entry bound; when the bound or the byte
// budget is reached the whole table is dropped and refilled by the traffic that follows.
class ShapeCache {
 public:
  const ShapeEntry* Find(uint64_t hash, std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const ShapeEntry& s = slots_[i];
      if (s.hash == 0) return nullptr;
      if (s.hash == hash && s.key == key) return &s;
    }
  }

  ShapeEntry& Insert(uint64_t hash) {
    if (used_ >= kShapeCacheEntries || bytes_ > kBudget) Clear();
    if (slots_.empty() || (used_ + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    ++used_;
    slots_[i].hash = hash;
    return slots_[i];
  }

  void Account(const ShapeEntry& e) { bytes_ += e.key.size() + e.text.size() + sizeof(ShapeEntry); }

 private:
  static constexpr size_t kBudget = size_t{1} << 20;

  void Clear() {
    std::vector<ShapeEntry>().swap(slots_);
    used_ = 0;
    bytes_ = 0;
  }
  void Grow() {
    std::vector<ShapeEntry> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 16 : old.size() * 2);
    const size_t mask = slots_.size() - 1;
    for (ShapeEntry& e : old) {
      if (e.hash == 0) continue;
      size_t i = e.hash & mask;
      while (slots_[i].hash != 0) i = (i + 1) & mask;
      slots_[i] = std::move(e);
    }
  }

  std::vector<ShapeEntry> slots_;
  size_t used_ = 0;
  size_t bytes_ = 0;
};

struct Workspace {
  std::vector<Element> stack;  // element lists of nested documents being sorted
  std::string name;            // the digested name at hand
  SeenSet seen;
  std::string shape;                     // the shape of the request at hand
  std::vector<const char*> received;     // its fields' names, in the order received
  std::vector<const char*> tagged;       // fields whose tags were taken, in that order
  ShapeCache shapes;
};

// Beyond these, memory kept after an unusually large request is given back.
constexpr size_t kKeepElements = 1 << 16;

// ---- output ----

// Appends to the caller's buffer up to the digest length limit and remembers whether more was
// written; the text beyond the limit is never needed, so it is never stored.
class Writer {
 public:
  Writer(std::string& buf, size_t limit) : buf_(buf), limit_(limit) {}
  [[gnu::always_inline]] void Put(std::string_view s) {
    if (s.size() < limit_ - buf_.size()) {
      buf_.append(s);
    } else {
      PutLast(s);
    }
  }
  [[gnu::always_inline]] void Put(char c) {
    if (buf_.size() + 1 < limit_) {
      buf_.push_back(c);
    } else {
      PutLast(std::string_view(&c, 1));
    }
  }
  size_t Limit() const { return limit_; }
  // Step 8: close the text when it stayed below the limit; true when it reached the limit.
  bool Finish() {
    if (!full_) buf_ += ')';
    return full_;
  }

 private:
  // The piece that reaches the limit: only what fits is kept; once full, nothing more is.
  void PutLast(std::string_view s) {
    if (full_) return;
    buf_.append(s.substr(0, limit_ - buf_.size()));
    full_ = true;
  }

  std::string& buf_;
  const size_t limit_;
  bool full_ = false;
};

bool IsIgnoredKey(std::string_view n) {
  switch (n.size()) {
    case 2: return n == "$?";
    case 3: return n == "$db";
    case 4: return n == "lsid";
    case 12: return n == "$clustertime";
    case 15: return n == "$readpreference";
    default: return false;
  }
}

// The digested name of an element: trimmed, then DigestString (which also lower-cases).
std::string_view DigestName(std::string& scratch, std::string_view raw) {
  raw = TrimSpace(raw);
  scratch.resize(raw.size());
  scratch.resize(mongodigest::DigestStringTo(raw, scratch.data()));
  return scratch;
}

bool ByRawName(const Element& a, const Element& b) { return a.name() < b.name(); }

class Digester {
 public:
  Digester(Workspace& ws, Writer& w) : ws_(ws), w_(w) {}

  // Renders one nested document: {name:value, ...}.
  bool Rec(bson::Document doc, bool sort, bool descend, int depth) {
    if (depth > bson::kMaxDepth) return Unrenderable();
    if (!sort) {
      w_.Put('{');
      bool first = true;
      for (const Element& e : doc) {
        if (!Member(e, first, sort, descend, depth)) return false;
      }
      w_.Put('}');
      return true;
    }
    const size_t base = ws_.stack.size();
    doc.AppendTo(ws_.stack);
    std::sort(ws_.stack.begin() + static_cast<std::ptrdiff_t>(base), ws_.stack.end(), ByRawName);
    w_.Put('{');
    bool first = true;
    bool ok = true;
    // By index and by value: nested levels push onto the same stack (and pop before returning).
    const size_t end = ws_.stack.size();
    for (size_t i = base; ok && i < end; ++i) {
      const Element e = ws_.stack[i];
      ok = Member(e, first, sort, descend, depth);
    }
    ws_.stack.resize(base);
    if (!ok) return false;
    w_.Put('}');
    return true;
  }

  // An array's members: documents rendered, the first other value written as one "?".
  bool Array(bson::Document arr, bool sort, bool descend, int depth) {
    bool first = true;
    for (const Element& e : arr) {
      if (!first) w_.Put(", ");
      first = false;
      if (!e.IsDocument()) {
        w_.Put('?');
        return true;
      }
      if (!Rec(e.Doc(), sort, descend, depth + 1)) return false;
    }
    if (first) w_.Put('?');
    return true;
  }

 private:
  bool Member(const Element& e, bool& first, bool sort, bool descend, int depth) {
    const std::string_view name = DigestName(ws_.name, e.name());
    if (IsIgnoredKey(name)) return true;
    if (!first) w_.Put(", ");
    first = false;
    w_.Put(name);
    w_.Put(':');
    if (!descend || !e.IsComposite()) {
      w_.Put('?');
      return true;
    }
    if (e.IsDocument()) return Rec(e.Doc(), sort, descend, depth + 1);
    if (e.IsArray()) return Array(e.Doc(), sort, descend, depth + 1);
    w_.Put('?');  // a byte string
    return true;
  }

  bool Unrenderable() {
    w_.Put("...");
    return false;
  }

  Workspace& ws_;
  Writer& w_;
};

Workspace& ThreadWorkspace() {
  thread_local Workspace ws;
  return ws;
}

void Trim(Workspace& ws) {
  if (ws.stack.capacity() > kKeepElements) std::vector<Element>().swap(ws.stack);
  if (ws.received.capacity() > kKeepElements) std::vector<const char*>().swap(ws.received);
}

// Comment strings repeat (an application tags its requests with a handful of texts), so each
// thread remembers the tags of the comments it split: an open-addressing table of up to
// kMaxTexts texts, each confirmed by the whole text and by everything the split depends on
// (delimiters, normalisation, digest settings). Texts that are alike (differing in one
// character, say) never evict each other; when the table is full it is emptied and refilled
// by the texts that follow. Long texts are split every time, so the table stays small.
thread_local uint64_t comment_splits = 0;

class CommentTags {
 public:
  void Add(std::vector<Tag>& tags, std::string_view text) {
    if (text.size() > kMaxText) {
      ++comment_splits;
      AddTags(tags, text);
      return;
    }
    const std::string& delims = core::digest::CurrentTagDelimiters().String();
    const DigestTags mode = digest_tags.load(std::memory_order_relaxed);
    const uint64_t gen = mongodigest::SettingsGeneration();
    // Texts split under earlier digest settings are of no use any more.
    if (gen != gen_) {
      Empty();
      gen_ = gen;
    }
    size_t i = ShapeHash(text) & (kSlots - 1);
    for (; slots_[i].used; i = (i + 1) & (kSlots - 1)) {
      Slot& s = slots_[i];
      if (s.text != text) continue;
      if (s.mode == mode && s.delims == delims) {
        tags.insert(tags.end(), s.tags.begin(), s.tags.end());
        return;
      }
      break;  // the same text under other settings: split again in its place
    }
    ++comment_splits;
    const size_t before = tags.size();
    AddTags(tags, text);
    if (!slots_[i].used) {
      if (used_ >= kMaxTexts) {
        Empty();  // the text then takes its first slot
        i = ShapeHash(text) & (kSlots - 1);
      }
      ++used_;
    }
    Slot& s = slots_[i];
    s.used = true;
    s.mode = mode;
    s.delims = delims;
    s.text.assign(text);
    s.tags.assign(tags.begin() + static_cast<std::ptrdiff_t>(before), tags.end());
  }

 private:
  static constexpr size_t kSlots = 128;
  static constexpr size_t kMaxTexts = 64;  // at most half full: probes stay short
  static constexpr size_t kMaxText = 256;
  struct Slot {
    bool used = false;
    DigestTags mode = DigestTags::kBoth;
    std::string delims;
    std::string text;
    std::vector<Tag> tags;
  };
  // Keeps each slot's memory for the texts that follow.
  void Empty() {
    for (Slot& s : slots_) s.used = false;
    used_ = 0;
  }
  std::array<Slot, kSlots> slots_;
  size_t used_ = 0;
  uint64_t gen_ = 0;
};

// The tags of one comment field, as the digest takes them.
void TakeTags(std::vector<Tag>& tags, const Element& e) {
  if (e.type() == bson::Type::kString) {
    thread_local CommentTags cache;
    cache.Add(tags, e.Str());
  } else if (e.IsDocument()) {
    AddDocumentTags(tags, e.Doc());
  }
}

std::string LowerCommandName(std::string_view raw) {
  std::string s(TrimSpace(raw));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!s.empty() && s[0] == '_') s.erase(0, 1);
  return s;
}

// A command name as received, with its lower-case form and its row of the command table.
struct CommandName {
  std::string raw;
  std::string lower;
  const MongoMethodDesc* desc = nullptr;
  bool used = false;
};

// A workload sends few command names, each very often: each thread remembers the lower-case
// form and table row of the names it saw last (direct-mapped by a hash of the raw name), so that
// a name seen before is neither lower-cased nor looked up again. Both depend only on the raw
// name. Names longer than kMaxRaw are resolved every time, so the slots stay small.
class CommandNames {
 public:
  // Valid until the next call on this thread.
  const CommandName& Resolve(std::string_view raw) {
    if (raw.size() > kMaxRaw) {
      spare_.lower = LowerCommandName(raw);
      spare_.desc = LookupMethod(spare_.lower);
      return spare_;
    }
    CommandName& s = slots_[Slot(raw)];
    if (s.used && s.raw == raw) return s;
    s.raw.assign(raw);
    s.lower = LowerCommandName(raw);
    s.desc = LookupMethod(s.lower);
    s.used = true;
    return s;
  }

 private:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kMaxRaw = 64;
  static size_t Slot(std::string_view raw) {
    if (raw.empty()) return 0;
    const auto first = static_cast<unsigned char>(raw.front());
    const auto last = static_cast<unsigned char>(raw.back());
    return (raw.size() * 7 + first * 3 + last) & (kSlots - 1);
  }
  std::array<CommandName, kSlots> slots_;
  CommandName spare_;
};

const CommandName& ResolveCommandName(std::string_view raw) {
  thread_local CommandNames names;
  return names.Resolve(raw);
}

}  // namespace

void ParseResult::Clear() {
  collection.clear();
  method.clear();
  args.clear();
  tags.clear();
  wrapped.clear();
  flag = false;
  query_id.reset();
}

uint64_t CommentTextsSplit() { return comment_splits; }

void SetDigestTags(DigestTags mode) { digest_tags.store(mode, std::memory_order_relaxed); }
DigestTags CurrentDigestTags() { return digest_tags.load(std::memory_order_relaxed); }

void AddTags(std::vector<Tag>& tags, std::string_view text) {
  const core::digest::TagDelimiters& d = core::digest::CurrentTagDelimiters();
  if (!d.Splits()) return;
  const char nv = d.NameValue();
  const char between = d.BetweenTags();
  for (;;) {
    const size_t end = text.find(between);
    const std::string_view piece = text.substr(0, end);
    const size_t eq = piece.find(nv);
    if (eq != std::string_view::npos && piece.find(nv, eq + 1) == std::string_view::npos) {
      AppendTag(tags, piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void SetShapeCache(bool on) { shape_cache_on.store(on, std::memory_order_relaxed); }

ShapeCacheCounts ShapeCacheStats() {
  return {shape_hits.load(std::memory_order_relaxed), shape_misses.load(std::memory_order_relaxed)};
}

LogSuppression SuppressedLogLines() {
  LoggedOnce& l = Logged();
  std::lock_guard lock(l.mu);
  return {l.unknown_suppressed, l.invalid_suppressed};
}

namespace {

// hit: the cache entry's text when the shape cache answered; buffer is then left empty.
Outcome Parse(std::vector<Element>& document, std::string& buffer, bool is_find, ParseResult& result,
              const bson::Outline* outline, const std::string*& hit_text) {
  buffer.clear();
  result.Clear();
  // Asked before the document loses or changes elements below: the outline shows it as received.
  const bool outlined_whole = outline != nullptr && outline->Lists(document);
  const digestlevel::Levels levels = digestlevel::GetLevels();
  Workspace& ws = ThreadWorkspace();
  Writer w(buffer, mongodigest::MaxDigestLength());

  auto decline = [&] {
    buffer.clear();
    result.Clear();
    return Outcome::kDeclined;
  };

  bool sort = false;
  const MongoMethodDesc* desc = nullptr;
  size_t first_field = 0;
  // The collection as named, when the digest starts with it. The text before the fields is
  // written from it and result.method, and only when the shape cache does not answer: an
  // answered request needs no text of its own.
  std::string_view coll;
  bool has_coll = false;
  if (is_find) {
    result.method = "find";
    sort = levels.sort >= 2;
  } else {
    if (document.empty()) return decline();
    const CommandName* command = &ResolveCommandName(document.front().name());
    // Legacy wrappers: {$query: {count: ...}, $readPreference: ...} digests as the count.
    while ((command->lower == "$query" || command->lower == "query") && document.front().IsDocument()) {
      const bson::Document inner = document.front().Doc();
      if (inner.empty()) break;
      document.front() = *inner.begin();
      result.wrapped = TrimSpace(document.front().name());
      command = &ResolveCommandName(document.front().name());
    }
    const std::string_view name = command->lower;
    if (name == "$msg") return decline();

    desc = command->desc;
    if (desc != nullptr) {
      sort = levels.sort >= 3 || (desc->its_a_find && levels.sort >= 2);
      if (desc->has_collection) {
        if (desc->coll_extractor != nullptr) {
          coll = desc->coll_extractor(document);
        } else if (document.front().type() == bson::Type::kString) {
          coll = TrimSpace(document.front().Str());
        }
        if (coll.empty()) {
          log::Debugf("cannot get collection %#v", Literal{document});
          return decline();
        }
        // Appended to the cleared result rather than assigned: the general assignment guards
        // against overlapping text, which costs more than the copy itself.
        result.collection.append(coll);
        has_coll = true;
      }
      if (desc->args_extractor != nullptr) {
        if (auto r = desc->args_extractor(document, result.args); !r) {
          {
            LoggedOnce& l = Logged();
            std::lock_guard lock(l.mu);
            if (FirstTime(l.invalid_args, l.invalid_suppressed, r.error())) {
              log::Warnf("invalid args for command [%s] err=%s", name, r.error());
            }
          }
          return decline();
        }
      }
      if (!desc->troublesome_field.empty() && levels.sort >= 2) sort = true;
      result.method.append(name);
    } else {
      {
        LoggedOnce& l = Logged();
        std::lock_guard lock(l.mu);
        if (FirstTime(l.unknown_methods, l.unknown_suppressed, name)) log::Println("Unknown method", name);
      }
      result.method = mongodigest::DigestString(name);
      sort = true;
    }
    first_field = 1;
  }
  // The text before the fields: "<collection>.<method>(" or "find(".
  auto write_prefix = [&] {
    if (is_find) {
      w.Put("find(");
      return;
    }
    if (has_coll) {
      ws.name.resize(coll.size());
      ws.name.resize(mongodigest::DigestStringTo(coll, ws.name.data()));
      w.Put(ws.name);
      w.Put('.');
    }
    w.Put(result.method);
    w.Put('(');
  };

  const auto fields_begin = document.begin() + static_cast<std::ptrdiff_t>(first_field);
  const std::string_view troublesome = desc != nullptr ? desc->troublesome_field : std::string_view();

  // The shape: everything the rest of the text depends on. A field whose value the digest
  // writes as "?" whatever it holds is not walked into.
  bool cacheable = shape_cache_on.load(std::memory_order_relaxed);
  uint64_t shape_hash = 0;
  std::string_view key;
  if (cacheable) {
    KeyWriter k(ws.shape);
    // The fixed-size part is gathered first and written with one room check.
    std::array<char, 48> head;
    size_t at = 0;
    auto put = [&](auto v) {
      std::memcpy(head.data() + at, &v, sizeof(v));
      at += sizeof(v);
    };
    put(is_find ? 'F' : 'C');
    put(sort ? 'S' : 'K');
    put(desc != nullptr ? 'M' : 'U');
    put(static_cast<char>(levels.sort));
    put(static_cast<char>(levels.strip));
    put(w.Limit());
    put(mongodigest::SettingsGeneration());
    put(troublesome.size());
    // What the text before the fields is written from (the collection's digest depends only on
    // it and the settings above).
    put(has_coll ? 'N' : '-');
    put(static_cast<uint32_t>(coll.size()));
    put(static_cast<uint32_t>(result.method.size()));
    k.Put(std::string_view(head.data(), at));
    k.Put(troublesome);
    k.Put(coll);
    k.Put(std::string_view(result.method));
    // With the whole outline of the document as received, the key ends with it as it stands:
    // no field is visited again. It says at least as much as the field records of the other
    // form, which are all the rest of the text and the choice of fields whose tags are taken
    // depend on:
    // - the fields are the received elements (but the first of a command, whose name and value
    //   the method and collection above stand for), less what the unwrapping and the getMore
    //   extractor take away, which depends on names and kinds alone (the first element's, and
    //   those of the first named "collection");
    // - of each field the digest reads the raw name, the top-level kind and, where it renders
    //   it, the nested names, classes and nesting (array items up to the first that is not a
    //   document); a field it shows as "?" is outlined all the same, which only keeps apart
    //   requests that would share a text;
    // - values are never read, but for the tags, which are taken from the request at hand.
    // Equal keys therefore mean equal texts, flags, ids and tagged fields, and a lookup
    // confirms the whole key, so hashes that collide never share an entry.
    // A whole outline too large for the key leaves the fields to be walked. Either way a mark
    // says which form follows, so that the two never answer for each other.
    const bool by_outline = outlined_whole && outline->Whole().size() < k.Room();
    k.Put(by_outline ? 'W' : 'R');
    if (by_outline) k.Put(outline->Whole());
    ShapeWriter sw(k);
    // The outline is the nested part of a field's shape, in the same format; elements are
    // found in it in the order received (the fields may have lost some since).
    size_t outlined = 0;
    std::string_view nested;
    for (auto it = fields_begin; cacheable && !by_outline && it != document.end(); ++it) {
      const Element& e = *it;
      // The kind itself, not only its class: a comment's tags depend on it.
      k.Put(static_cast<char>(e.type()));
      const bool opaque = (!troublesome.empty() && EqualsFolded(e.name(), troublesome)) ? levels.strip >= 2
                                                                                         : levels.strip >= 3;
      if (opaque) {
        k.Record(e, KindClass(e));
        cacheable = k.ok();
      } else if (outline != nullptr && outline->Find(e.name().data(), outlined, nested)) {
        k.Record(e, KindClass(e));
        k.Put(nested);
        cacheable = k.ok();
      } else {
        cacheable = sw.Member(e, 1);
      }
    }
    cacheable = cacheable && k.ok();
    if (cacheable) {
      key = k.View();
      shape_hash = ShapeHash(key) | 1;
      if (const ShapeEntry* hit = ws.shapes.Find(shape_hash, key)) {
        shape_hits.fetch_add(1, std::memory_order_relaxed);
        hit_text = &hit->text;
        result.flag = hit->flag;
        result.query_id = hit->query_id;
        for (uint32_t i : hit->tag_fields) TakeTags(result.tags, *(fields_begin + i));
        Trim(ws);
        return Outcome::kSuccess;
      }
      ws.received.clear();
      ws.tagged.clear();
      for (auto it = fields_begin; it != document.end(); ++it) ws.received.push_back(it->name().data());
    }
  }
  shape_misses.fetch_add(1, std::memory_order_relaxed);
  write_prefix();

  if (sort) {
    std::sort(fields_begin, document.end(), ByRawName);
    ws.seen.Reset(document.size() - first_field);
  }

  Digester dg(ws, w);
  bool first = true;
  bool ok = true;
  for (auto it = fields_begin; ok && it != document.end(); ++it) {
    const Element& e = *it;
    const std::string_view name = DigestName(ws.name, e.name());
    if (IsIgnoredKey(name)) continue;
    if (sort && !ws.seen.Insert(name)) continue;
    if (!first) w.Put(", ");
    first = false;
    w.Put(name);
    w.Put(':');

    bool descend = true;
    bool sort_nested = sort;
    if (!troublesome.empty() && name == troublesome) {
      if (levels.strip >= 2) {
        w.Put('?');
        continue;
      }
      descend = levels.strip == 0;
      sort_nested = levels.sort >= 1 || sort;
    } else if (levels.strip >= 3) {
      w.Put('?');
      continue;
    }

    // The request's comment: a string of name=value pairs or a document of them. In a legacy
    // find a plain "comment" is a field of the filter, so only "$comment" counts there.
    const bool is_comment = name == "$comment" || name == "comment";
    if (is_comment && (name == "$comment" || !is_find || !e.IsComposite())) {
      w.Put('?');
      if (cacheable) ws.tagged.push_back(e.name().data());
      TakeTags(result.tags, e);
      continue;
    }
    if (e.IsDocument()) {
      ok = dg.Rec(e.Doc(), sort_nested, descend, 2);
    } else if (e.IsArray()) {
      ok = dg.Array(e.Doc(), sort_nested, descend, 2);
    } else {
      w.Put('?');  // a scalar or a byte string
    }
  }

  result.flag = w.Finish();
  if (!ok) {
    Trim(ws);
    result.Clear();
    result.flag = true;
    return Outcome::kFailed;
  }
  result.query_id = mongodigest::QueryID(buffer);
  if (cacheable) {
    ShapeEntry& entry = ws.shapes.Insert(shape_hash);
    entry.key = key;
    entry.text = buffer;
    entry.flag = result.flag;
    entry.query_id = *result.query_id;
    entry.tag_fields.clear();
    for (const char* name : ws.tagged) {
      const auto at = std::find(ws.received.begin(), ws.received.end(), name);
      entry.tag_fields.push_back(static_cast<uint32_t>(at - ws.received.begin()));
    }
    ws.shapes.Account(entry);
  }
  Trim(ws);
  return Outcome::kSuccess;
}

}  // namespace

Outcome ParseBSON(std::vector<Element>& document, std::string& buffer, bool is_find, ParseResult& result,
                  const bson::Outline* outline) {
  const std::string* hit_text = nullptr;
  const Outcome o = Parse(document, buffer, is_find, result, outline, hit_text);
  if (hit_text != nullptr) buffer.assign(*hit_text);
  return o;
}

Outcome ParseBSONView(std::vector<Element>& document, std::string& buffer, bool is_find, ParseResult& result,
                      std::string_view& text, const bson::Outline* outline) {
  const std::string* hit_text = nullptr;
  const Outcome o = Parse(document, buffer, is_find, result, outline, hit_text);
  text = hit_text != nullptr ? std::string_view(*hit_text) : std::string_view(buffer);
  return o;
}

}  // namespace qs::proto::mongo::parsebson
