// Validators: each reads one opcode's body layout, checks it and extracts its record.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/telemetry/scrub.h"
#include "format/format.h"
#include "proto/mongo/connection.h"
#include "proto/mongo/document.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/opcodes.h"

namespace qs::proto::mongo {

namespace {

using core::telemetry::TrimSpace;

std::unexpected<Error> Eof() { return std::unexpected(Error::Eof()); }
std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// A cursor over a body: fixed-width little-endian fields and NUL-terminated names.
class Body {
 public:
  explicit Body(std::span<const std::byte> b) : b_(b) {}
  std::size_t Left() const { return b_.size() - pos_; }
  std::size_t Pos() const { return pos_; }
  std::span<const std::byte> Rest() const { return b_.subspan(pos_); }
  void Skip(std::size_t n) { pos_ += std::min(n, Left()); }
  template <class T>
  bool Get(T& v) {
    if (Left() < sizeof(T)) return false;
    std::memcpy(&v, b_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool Name(std::string_view& s) {
    const auto rest = Rest();
    const auto it = std::find(rest.begin(), rest.end(), std::byte{0});
    if (it == rest.end()) return false;
    const auto n = static_cast<std::size_t>(it - rest.begin());
    s = std::string_view(reinterpret_cast<const char*>(rest.data()), n);
    pos_ += n + 1;
    return true;
  }

 private:
  std::span<const std::byte> b_;
  std::size_t pos_ = 0;
};

std::span<const std::byte> KeepForText(std::span<const std::byte> doc) {
  return static_cast<std::int64_t>(doc.size()) <= MaxImportantSampleLength() ? doc : std::span<const std::byte>();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A request with a comment full of tags must not leave the thread's workspace holding room for
// all of them.
void TrimWorkspace(QueryDigest& d) {
  constexpr std::size_t kKeepTags = 64;
  if (d.parsed.tags.capacity() > kKeepTags) std::vector<core::digest::Tag>().swap(d.parsed.tags);
}

// d is the calling thread's reusable workspace: its text is copied out, in one allocation of
// the right size, rather than moved, so that the workspace keeps its grown capacity and the
// next request's digest is written without growing a buffer step by step. A digest answered
// by the shape cache is copied straight from the cache, never through the workspace. Its tags
// are moved: the next request's tags arrive in one piece (from the comment table) and take one
// allocation either way, while a copy would also copy every name and value. q is freshly made,
// so what is mostly empty (arguments, tags, the unwrapped key) is handed over only when it is
// not, sparing a call per request for each.
void TakeDigest(opQuery& q, QueryDigest& d) {
  q.query = std::string(d.view);
  q.queryId = d.parsed.query_id;
  q.collection = std::string(TrimSpace(d.parsed.collection));
  q.method = d.parsed.method;
  if (!d.parsed.args.empty()) q.args = d.parsed.args;
  if (!d.parsed.tags.empty()) q.tags = std::move(d.parsed.tags);
  d.parsed.tags.clear();
  if (!d.parsed.wrapped.empty()) q.wrapped = d.parsed.wrapped;
  q.digestTruncated = d.parsed.flag;
  TrimWorkspace(d);
}

// A reply value as an error or warning code: strings unchanged, 32-bit integers in decimal,
// anything else "UNK-" and its kind.
std::string CodeText(const bson::Element& e) {
  switch (e.type()) {
    case bson::Type::kString:
      return std::string(e.Str());
    case bson::Type::kInt32:
      return std::to_string(e.Int32());
    default:
      return "UNK-" + std::string(KindName(e.type()));
  }
}

bool IsZeroNumber(const bson::Element& e) {
  switch (e.type()) {
    case bson::Type::kDouble: return e.Double() == 0;
    case bson::Type::kInt32: return e.Int32() == 0;
    case bson::Type::kInt64: return e.Int64() == 0;
    case bson::Type::kBool: return !e.Bool();
    default: return false;
  }
}

// The sections of an OP_MSG body: its command document and its document sequences.
struct MsgSections {
  std::span<const std::byte> body;                  // the first kind-0 document
  std::vector<std::span<const std::byte>> extras;   // further kind-0 documents (not seen from drivers)
  struct Sequence {
    std::string_view identifier;
    std::vector<std::span<const std::byte>> docs;
  };
  std::vector<Sequence> sequences;
};

// A document at the start of bytes that decodes and has at least one element; its length in
// len. Requests are decoded in depth (their elements are digested), replies only framed. els
// (deep only) receives the document's elements, listed while it is checked.
bool SectionDoc(std::span<const std::byte> bytes, bool deep, std::int32_t& len,
                std::vector<bson::Element>* els = nullptr, bson::Outline* outline = nullptr) {
  if (bytes.size() < 4) return false;
  std::memcpy(&len, bytes.data(), 4);
  if (len <= 3 || static_cast<std::size_t>(len) > bytes.size()) return false;
  const auto doc = bytes.first(static_cast<std::size_t>(len));
  if (els != nullptr) {
    const std::size_t before = els->size();
    const bool parsed = outline != nullptr ? bson::Document::ParseInto(doc, *els, *outline).has_value()
                                           : bson::Document::ParseInto(doc, *els).has_value();
    return parsed && els->size() > before;
  }
  auto d = deep ? bson::Document::Parse(doc) : bson::Document::ParseShallow(doc);
  return d && !d->empty();
}

// els (requests only) receives the elements of the command document. truncated: b is only the
// beginning of the body (a message too long to hold): the scan ends at the first section that
// does not fit, taking a cut document sequence's identifier and its documents that are whole;
// a command document or identifier that is not whole yet answers the end-of-data error.
// body_fields (replies only): the command document's "ok", "code" and "errmsg", read in the walk
// that frames it.
std::optional<Error> ScanSections(std::span<const std::byte> b, MsgSections& out, std::vector<bson::Element>* els,
                                  bool truncated = false, bson::Outline* outline = nullptr,
                                  CodeAndMessage* body_fields = nullptr) {
  const bool deep = els != nullptr;
  Body r(b);
  r.Skip(4);  // flagBits
  bool seen_body = false;
  // Four bytes that remain are the checksum, never a section.
  while (r.Left() >= 5 || (truncated && r.Left() > 0)) {
    std::uint8_t kind = 0;
    (void)r.Get(kind);
    if (kind == 0) {
      const auto rest = r.Rest();
      std::int32_t len = 0;
      if (truncated) {
        std::int32_t declared = 0;
        if (rest.size() >= 4) std::memcpy(&declared, rest.data(), 4);
        if (rest.size() < 4 || (declared > 3 && static_cast<std::size_t>(declared) > rest.size())) {
          if (!seen_body) return Error::Eof();
          break;
        }
      }
      const bool framed = !seen_body && body_fields != nullptr
                              ? frameCodeAndErrmsg(rest, len, *body_fields)
                              : SectionDoc(rest, deep, len, seen_body ? nullptr : els, seen_body ? nullptr : outline);
      if (!framed) return Error("cannot parse BSON");
      const auto doc = rest.first(static_cast<std::size_t>(len));
      if (!seen_body) {
        out.body = doc;
        seen_body = true;
      } else {
        out.extras.push_back(doc);
      }
      r.Skip(static_cast<std::size_t>(len));
    } else if (kind == 1) {
      std::int32_t size32 = 0;
      const std::size_t section_start = r.Pos();
      if (!r.Get(size32)) {
        if (truncated && seen_body) break;
        return truncated ? Error::Eof() : Error("unexpected EOF");
      }
      const std::int64_t size = size32;
      // A size that cannot even cover itself would never move the scan forward.
      if (size <= 4) return Error(format::Sprintf("invalid document sequence size %d", size));
      const bool cut = size > static_cast<std::int64_t>(b.size() - section_start);
      if (cut && !truncated) {
        // Does not fit: only the kind byte is taken as read.
        r = Body(b);
        r.Skip(section_start);
        continue;
      }
      const auto section = b.subspan(section_start, cut ? b.size() - section_start : static_cast<std::size_t>(size));
      Body s(section);
      s.Skip(4);
      std::string_view ident;
      if (s.Name(ident)) {
        MsgSections::Sequence seq{ident, {}};
        while (s.Left() > 0) {
          const auto rest = s.Rest();
          std::int32_t len = 0;
          if (!SectionDoc(rest, deep, len)) break;
          seq.docs.push_back(rest.first(static_cast<std::size_t>(len)));
          s.Skip(static_cast<std::size_t>(len));
        }
        out.sequences.push_back(std::move(seq));
      } else if (cut) {
        return Error::Eof();  // the identifier is not whole yet
      }
      if (cut) break;
      r = Body(b);
      r.Skip(section_start + static_cast<std::size_t>(size));
    } else {
      return Error(format::Sprintf("unsupported payloadType %d", kind));
    }
  }
  if (!seen_body) return truncated ? Error::Eof() : Error("unexpected EOF");
  return std::nullopt;
}

void PutI32(std::vector<std::byte>& v, std::size_t at, std::int32_t x) { std::memcpy(v.data() + at, &x, 4); }
void Append(std::vector<std::byte>& v, std::span<const std::byte> s) { v.insert(v.end(), s.begin(), s.end()); }
void AppendText(std::vector<std::byte>& v, std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  v.insert(v.end(), p, p + s.size());
  v.push_back(std::byte{0});
}

// The command as the server reads it: the body document with every document sequence added as
// the array field its identifier names.
bool Assemble(const MsgSections& m, std::vector<std::byte>& out) {
  out.clear();
  out.resize(4);
  Append(out, m.body.subspan(4, m.body.size() - 5));
  for (const auto& extra : m.extras) Append(out, extra.subspan(4, extra.size() - 5));
  for (const auto& seq : m.sequences) {
    out.push_back(std::byte{0x04});
    AppendText(out, seq.identifier);
    const std::size_t arr = out.size();
    out.resize(out.size() + 4);
    for (std::size_t i = 0; i < seq.docs.size(); ++i) {
      out.push_back(std::byte{0x03});
      AppendText(out, std::to_string(i));
      Append(out, seq.docs[i]);
    }
    out.push_back(std::byte{0});
    const std::size_t len = out.size() - arr;
    if (len > static_cast<std::size_t>(kMaxBodyLen) * 2) return false;
    PutI32(out, arr, static_cast<std::int32_t>(len));
  }
  out.push_back(std::byte{0});
  if (out.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  PutI32(out, 0, static_cast<std::int32_t>(out.size()));
  return true;
}

}  // namespace

std::expected<OpArgs, Error> validateNothing(std::span<const std::byte>, bool) { return OpArgs{}; }

std::expected<OpArgs, Error> validateQuery(std::span<const std::byte> b, bool) {
  const int sort = digestlevel::GetLevels().sort;
  Body r(b);
  std::uint32_t flags = 0;
  if (!r.Get(flags)) return Eof();
  if ((flags & 1) != 0 || flags > 0xff) return Fail(format::Sprintf("unknown bits set in flag=%04x", flags));
  std::string_view name;
  if (!r.Name(name)) return Eof();
  if (b.size() < name.size() + 17) return Eof();
  std::int32_t skip = 0, ret = 0;
  (void)r.Get(skip);
  (void)r.Get(ret);
  if (skip < 0) return Fail(format::Sprintf("numberToSkip=%d < 0", skip));
  const bool find = !(name.size() > 4 && name.ends_with(".$cmd"));

  const auto docs = r.Rest();
  thread_local QueryDigest d;
  std::int32_t len = 0;
  getQuery(docs, find, d, len);
  if (len == 0) return Fail(format::Sprintf("cannot parse query [%s]", d.text));

  opQuery q;
  // A namespace is the database up to the first dot, then the collection, which may itself
  // hold dots (fs.files).
  const std::size_t dot = name.find('.');
  q.database = std::string(TrimSpace(name.substr(0, dot)));
  const std::string_view coll = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  const bool has_coll = dot != std::string_view::npos;
  q.find = find;
  TakeDigest(q, d);
  if (find) {
    std::string text;
    if (EqualFold(q.database, "admin") || EqualFold(coll, "system") || EqualFold(coll.substr(0, 7), "system.")) {
      text = mongodigest::DigestString(name);
    } else {
      text = mongodigest::DigestString(coll);
    }
    text += '.';
    text += q.query;
    q.query = std::move(text);
    q.queryId.reset();
    q.collection = has_coll ? std::string(TrimSpace(coll)) : std::string();
  }
  const auto after = docs.subspan(static_cast<std::size_t>(len));
  if (after.size() > 4) {
    std::int32_t flen = 0;
    q.fields = getDocument(after, sort != 0, flen);
    if (flen == 0) return Fail(format::Sprintf("cannot parse fields [%s]", q.fields));
  }
  q.bson = KeepForText(docs.first(static_cast<std::size_t>(len)));
  return OpArgs(std::move(q));
}

std::optional<Error> validateMsgRequestInto(std::span<const std::byte> b, bool truncated, OpArgs& out) {
  thread_local std::vector<bson::Element> els;
  // The command document's check outlines its elements, so that its shape needs no second walk.
  thread_local bson::Outline outline;
  els.clear();
  MsgSections m;
  if (auto err = ScanSections(b, m, &els, truncated, &outline)) return err;

  opQuery& q = out.emplace<opQuery>();
  std::uint32_t flag_bits = 0;
  std::memcpy(&flag_bits, b.data(), 4);
  q.moreToCome = (flag_bits & 2) != 0;
  std::span<const std::byte> doc = m.body;
  if (!m.sequences.empty() || !m.extras.empty()) {
    if (!Assemble(m, q.owned)) return Error("cannot parse BSON");
    doc = q.owned;
    els.clear();
    std::int32_t len = 0;
    if (!getBSON(doc, els, len, outline)) return Error("cannot parse BSON");
  }
  for (const bson::Element& e : els) {
    if (e.name() == "$db") {
      if (e.type() == bson::Type::kString) q.database = e.Str();
      break;
    }
  }
  if (q.database.empty()) return Error("missing $db");
  thread_local QueryDigest d;
  getQueryFromDoc(els, false, d, &outline);
  if (d.parsed.method.empty()) return Error("cannot parse query");
  TakeDigest(q, d);
  q.find = q.method == "find";
  // Only the beginning of a message too long to hold was read: what it would show as text is
  // not there.
  if (!truncated) q.bson = KeepForText(doc);
  return std::nullopt;
}

std::expected<OpArgs, Error> validateCommand(std::span<const std::byte> b, bool) {
  Body r(b);
  std::string_view database, command;
  if (!r.Name(database) || !r.Name(command)) return Eof();
  const auto rest = r.Rest();
  thread_local QueryDigest d;
  std::int32_t len = 0;
  getQuery(rest, false, d, len);
  if (len == 0) {
    return Fail(format::Sprintf("invalid BSON document returned for command %s: %d len payload for args.", command,
                                rest.size()));
  }
  opDbCommand c;
  c.database = std::string(TrimSpace(database));
  c.collection = std::string(TrimSpace(d.parsed.collection));
  c.command = mongodigest::DigestString(command);
  c.queryDigest = std::string(d.view);  // copied, as in TakeDigest
  c.queryId = d.parsed.query_id;
  c.args = d.parsed.args;
  c.wrapped = d.parsed.wrapped;
  c.digestTruncated = d.parsed.flag;
  c.tags = std::move(d.parsed.tags);  // moved, as in TakeDigest
  d.parsed.tags.clear();
  TrimWorkspace(d);
  if (len <= MaxImportantSampleLength()) c.bsonQuery = rest;
  return OpArgs(std::move(c));
}

std::expected<OpArgs, Error> validateInsert(std::span<const std::byte> b, bool) {
  Body r(b);
  std::uint32_t flags = 0;
  if (!r.Get(flags)) return Eof();
  if (flags > 1) return Fail(format::Sprintf("unknown bits set in flag=%04x", flags));
  std::string_view name;
  if (!r.Name(name)) return Eof();
  return OpArgs(opInsert{mongodigest::DigestString(name)});
}

std::expected<OpArgs, Error> validateUpdate(std::span<const std::byte> b, bool) {
  const auto levels = digestlevel::GetLevels();
  Body r(b);
  std::int32_t zero = 0;
  if (!r.Get(zero)) return Eof();
  if (zero != 0) return Fail(format::Sprintf("ZERO reserved field must be 0, but is %d", zero));
  std::string_view name;
  if (!r.Name(name)) return Eof();
  if (r.Left() < 12) return Eof();
  std::uint32_t flags = 0;
  (void)r.Get(flags);
  if (flags > 3) return Fail(format::Sprintf("unknown bits set in flag=%04x", flags));
  opUpdate u;
  std::int32_t len = 0;
  u.selector = getDocument(r.Rest(), levels.sort != 0, len);
  if (len == 0) return Fail(format::Sprintf("cannot parse selector [%s]", u.selector));
  r.Skip(static_cast<std::size_t>(len));
  if (levels.strip <= 1) {
    std::int32_t ulen = 0;
    u.update = getDocument(r.Rest(), levels.sort != 0, ulen);
    if (ulen == 0) return Fail(format::Sprintf("cannot parse update [%s]", u.update));
  } else {
    u.update = "[?]";
  }
  u.collection = mongodigest::DigestString(name);
  return OpArgs(std::move(u));
}

std::expected<OpArgs, Error> validateDelete(std::span<const std::byte> b, bool) {
  const auto levels = digestlevel::GetLevels();
  Body r(b);
  std::int32_t zero = 0;
  if (!r.Get(zero)) return Eof();
  if (zero != 0) return Fail(format::Sprintf("ZERO reserved field must be 0, but is %d", zero));
  std::string_view name;
  if (!r.Name(name)) return Eof();
  if (r.Left() < 8) return Eof();
  std::uint32_t flags = 0;
  (void)r.Get(flags);
  if (flags > 1) return Fail(format::Sprintf("unknown bits set in flag=%04x", flags));
  opDelete d;
  d.singleRow = (flags & 1) != 0;
  std::int32_t len = 0;
  d.condition = getDocument(r.Rest(), levels.sort != 0, len);
  if (len == 0) return Fail(format::Sprintf("cannot parse document [%s]", d.condition));
  d.collection = mongodigest::DigestString(name);
  return OpArgs(std::move(d));
}

std::expected<OpArgs, Error> validateGetMore(std::span<const std::byte> b, bool) {
  Body r(b);
  std::int32_t zero = 0;
  if (!r.Get(zero)) return Eof();
  std::string_view name;
  if (!r.Name(name)) return Eof();
  if (r.Left() < 12) return Eof();
  if (r.Left() > 12) return Fail(format::Sprintf("%d extra bytes after packet end", r.Left() - 12));
  std::int32_t ret = 0;
  opGetMore g;
  (void)r.Get(ret);
  (void)r.Get(g.cursorID);
  g.collection = mongodigest::DigestString(name);
  return OpArgs(std::move(g));
}

std::expected<OpArgs, Error> validateKillCursors(std::span<const std::byte> b, bool) {
  Body r(b);
  std::int32_t zero = 0, n = 0;
  if (!r.Get(zero) || !r.Get(n)) return Eof();
  if (zero != 0) return Fail(format::Sprintf("ZERO reserved field must be 0, but is %d", zero));
  // In 64 bits: a count near 2^31 must not wrap into a plausible length.
  const std::int64_t follow = static_cast<std::int64_t>(b.size()) - 8;
  if (follow != 8 * static_cast<std::int64_t>(n)) {
    return Fail(format::Sprintf("numberOfCursorIDs=%d and %d bytes follow", n, follow));
  }
  opKillCursors k;
  k.cursorID.resize(static_cast<std::size_t>(n));
  for (auto& id : k.cursorID) (void)r.Get(id);
  return OpArgs(std::move(k));
}

std::expected<OpArgs, Error> validateReply(std::span<const std::byte> b, bool truncated) {
  Body r(b);
  std::uint32_t flags = 0;
  std::uint64_t cursor = 0;
  std::int32_t from = 0, returned = 0;
  if (!r.Get(flags) || !r.Get(cursor) || !r.Get(from) || !r.Get(returned)) return Eof();
  if (flags >= 16) return Fail(format::Sprintf("unknown bits set in flag=%04x", flags));
  const bool cursor_not_found = (flags & 1) != 0;
  const bool query_failure = (flags & 2) != 0;
  opReply rep;
  if (!cursor_not_found && !query_failure) rep.cursorID = cursor;
  if (from < 0) return Fail(format::Sprintf("startingFrom=%d < 0", from));
  if (returned < 0) return Fail(format::Sprintf("numberReturned=%d < 0", returned));
  CodeAndMessage cm;
  if (query_failure) {
    if (!getCodeAndErrmsg(r.Rest(), cm)) {
      rep.errorCode = truncated ? "UNK-Truncated" : "UNK-BsonParse";
    } else if (!cm.hasCode) {
      rep.errorCode = "NOCODE";
    } else {
      rep.errorCode = CodeText(cm.code);
    }
  } else if (returned == 1 && !truncated && getCodeAndErrmsg(r.Rest(), cm)) {
    // A command that failed answers {ok: 0, code: n, errmsg: ...} without the failure flag;
    // its code is the operation's error, as in an OP_MSG reply.
    if (cm.hasOk && IsZeroNumber(cm.ok) && cm.hasCode && cm.code.type() == bson::Type::kInt32) {
      rep.errorCode = std::to_string(cm.code.Int32());
    } else if (cm.hasErrmsg) {
      rep.warnCode = CodeText(cm.errmsg);
    }
  }
  return OpArgs(std::move(rep));
}

std::expected<OpArgs, Error> validateCommandReply(std::span<const std::byte> b, bool) {
  opDbCommandreply rep;
  CodeAndMessage cm;
  if (getCodeAndErrmsg(b, cm)) {
    if (cm.hasCode && cm.code.type() == bson::Type::kInt32) rep.errorCode = std::to_string(cm.code.Int32());
    if (!cm.hasCode && cm.hasErrmsg) rep.warnings = true;
  }
  return OpArgs(std::move(rep));
}

std::optional<Error> validateMsgResponseInto(std::span<const std::byte> b, bool, OpArgs& out) {
  opDbCommandreply& rep = out.emplace<opDbCommandreply>();
  MsgSections m;
  CodeAndMessage cm;
  // The command document is read while it is framed; every other section document was framed
  // by the scan, and only its elements are read here.
  (void)ScanSections(b, m, nullptr, false, nullptr, &cm);
  auto read = [&cm](std::span<const std::byte> doc) { getCodeAndErrmsgOfFramed(bson::Document::Unchecked(doc), cm); };
  for (const auto& extra : m.extras) read(extra);
  for (const auto& seq : m.sequences) {
    for (const auto& doc : seq.docs) read(doc);
  }
  if (cm.hasCode && cm.code.type() == bson::Type::kInt32) rep.errorCode = std::to_string(cm.code.Int32());
  if (!cm.hasCode && cm.hasErrmsg) rep.warnings = true;
  return std::nullopt;
}

std::expected<OpArgs, Error> validateMsgRequest(std::span<const std::byte> b, bool truncated) {
  OpArgs out;
  if (auto err = validateMsgRequestInto(b, truncated, out)) return std::unexpected(std::move(*err));
  return out;
}

std::expected<OpArgs, Error> validateMsgResponse(std::span<const std::byte> b, bool truncated) {
  OpArgs out;
  if (auto err = validateMsgResponseInto(b, truncated, out)) return std::unexpected(std::move(*err));
  return out;
}

}  // namespace qs::proto::mongo
