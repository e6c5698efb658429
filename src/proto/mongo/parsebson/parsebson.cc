#include "proto/mongo/parsebson/parsebson.h"

#include <algorithm>
#include <atomic>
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

struct Workspace {
  std::vector<Element> stack;  // element lists of nested documents being sorted
  std::string name;            // the digested name at hand
  SeenSet seen;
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
}

std::string LowerCommandName(std::string_view raw) {
  std::string s(TrimSpace(raw));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!s.empty() && s[0] == '_') s.erase(0, 1);
  return s;
}

}  // namespace

void ParseResult::Clear() {
  collection.clear();
  method.clear();
  args.clear();
  tags.clear();
  wrapped.clear();
  flag = false;
}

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

LogSuppression SuppressedLogLines() {
  LoggedOnce& l = Logged();
  std::lock_guard lock(l.mu);
  return {l.unknown_suppressed, l.invalid_suppressed};
}

Outcome ParseBSON(std::vector<Element>& document, std::string& buffer, bool is_find, ParseResult& result) {
  buffer.clear();
  result.Clear();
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
  if (is_find) {
    w.Put("find(");
    result.method = "find";
    sort = levels.sort >= 2;
  } else {
    if (document.empty()) return decline();
    std::string name = LowerCommandName(document.front().name());
    // Legacy wrappers: {$query: {count: ...}, $readPreference: ...} digests as the count.
    while ((name == "$query" || name == "query") && document.front().IsDocument()) {
      const bson::Document inner = document.front().Doc();
      if (inner.empty()) break;
      document.front() = *inner.begin();
      result.wrapped = TrimSpace(document.front().name());
      name = LowerCommandName(document.front().name());
    }
    if (name == "$msg") return decline();

    desc = LookupMethod(name);
    if (desc != nullptr) {
      sort = levels.sort >= 3 || (desc->its_a_find && levels.sort >= 2);
      if (desc->has_collection) {
        std::string_view coll;
        if (desc->coll_extractor != nullptr) {
          coll = desc->coll_extractor(document);
        } else if (document.front().type() == bson::Type::kString) {
          coll = TrimSpace(document.front().Str());
        }
        if (coll.empty()) {
          log::Debugf("cannot get collection %#v", Literal{document});
          return decline();
        }
        result.collection = coll;
        ws.name.resize(coll.size());
        ws.name.resize(mongodigest::DigestStringTo(coll, ws.name.data()));
        w.Put(ws.name);
        w.Put('.');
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
      result.method = std::move(name);
    } else {
      {
        LoggedOnce& l = Logged();
        std::lock_guard lock(l.mu);
        if (FirstTime(l.unknown_methods, l.unknown_suppressed, name)) log::Println("Unknown method", name);
      }
      result.method = mongodigest::DigestString(name);
      sort = true;
    }
    w.Put(result.method);
    w.Put('(');
    first_field = 1;
  }

  const auto fields_begin = document.begin() + static_cast<std::ptrdiff_t>(first_field);
  if (sort) {
    std::sort(fields_begin, document.end(), ByRawName);
    ws.seen.Reset(document.size() - first_field);
  }

  const std::string_view troublesome = desc != nullptr ? desc->troublesome_field : std::string_view();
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
      if (e.type() == bson::Type::kString) {
        AddTags(result.tags, e.Str());
      } else if (e.IsDocument()) {
        AddDocumentTags(result.tags, e.Doc());
      }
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
  Trim(ws);
  if (!ok) {
    result.Clear();
    result.flag = true;
    return Outcome::kFailed;
  }
  return Outcome::kSuccess;
}

}  // namespace qs::proto::mongo::parsebson
