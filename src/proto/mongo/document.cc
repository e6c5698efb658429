#include "proto/mongo/document.h"

#include <algorithm>
#include <cstring>

#include "bson/scan.h"
#include "core/telemetry/scrub.h"
#include "proto/mongo/mongodigest/mongodigest.h"

namespace qs::proto::mongo {

namespace {

// The declared length of the document at the start of bytes, when it is plausible.
bool DeclaredLength(std::span<const std::byte> bytes, std::int32_t& len) {
  if (bytes.size() < 4) return false;
  std::memcpy(&len, bytes.data(), 4);
  return len > 3 && static_cast<std::size_t>(len) <= bytes.size();
}

}  // namespace

bool getBSON(std::span<const std::byte> bytes, std::vector<bson::Element>& out, std::int32_t& len) {
  std::int32_t d = 0;
  if (!DeclaredLength(bytes, d)) return false;
  if (!bson::Document::ParseInto(bytes.first(static_cast<std::size_t>(d)), out)) return false;
  len = d;
  return true;
}

bool getBSON(std::span<const std::byte> bytes, std::vector<bson::Element>& out, std::int32_t& len,
             bson::Outline& outline) {
  std::int32_t d = 0;
  if (!DeclaredLength(bytes, d)) return false;
  if (!bson::Document::ParseInto(bytes.first(static_cast<std::size_t>(d)), out, outline)) return false;
  len = d;
  return true;
}

bool getCodeAndErrmsg(std::span<const std::byte> bytes, CodeAndMessage& out) {
  std::int32_t d = 0;
  if (!DeclaredLength(bytes, d)) return false;
  auto doc = bson::Document::ParseShallow(bytes.first(static_cast<std::size_t>(d)));
  if (!doc) return false;
  getCodeAndErrmsgOfFramed(*doc, out);
  return true;
}

void getCodeAndErrmsgOfFramed(bson::Document doc, CodeAndMessage& out) {
  for (const bson::Element& e : doc) {
    const bool code = e.name() == "code";
    const bool ok = e.name() == "ok";
    if (!code && !ok && e.name() != "errmsg") continue;
    if (!bson::Document::Validate(e)) continue;
    if (ok) {
      out.hasOk = true;
      out.ok = e;
    } else if (code) {
      out.hasCode = true;
      out.code = e;
    } else {
      out.hasErrmsg = true;
      out.errmsg = e;
    }
  }
}

bool frameCodeAndErrmsg(std::span<const std::byte> bytes, std::int32_t& len, CodeAndMessage& out) {
  if (!DeclaredLength(bytes, len) || len < 5) return false;
  const std::byte* p = bytes.data();
  const std::byte* end = p + len - 1;  // the terminator
  if (*end != std::byte{0}) return false;
  CodeAndMessage found;
  const std::byte* pos = p + 4;
  if (pos == end) return false;  // no element
  while (pos < end) {
    const auto t = static_cast<std::uint8_t>(*pos);
    if (t == 0) return false;  // terminator before the end
    // A reply's command document has a few top-level elements with short names, and one per
    // reply: the scan the document check uses, inline.
    const std::int64_t name_len = bson::internal::CStringLen(pos + 1, static_cast<std::size_t>(end - pos - 1));
    if (name_len < 0) return false;
    const auto nl = static_cast<std::uint32_t>(name_len);
    const std::byte* v = pos + 1 + nl + 1;
    const std::int64_t vs = bson::internal::QuickValueSize(t, v, static_cast<std::size_t>(end - v));
    if (vs < 0) return false;
    const std::string_view name(reinterpret_cast<const char*>(pos + 1), nl);
    // Only three names are read: most elements are passed by their length and first byte.
    if (nl >= 2 && nl <= 6 && (name == "ok" || name == "code" || name == "errmsg")) {
      const bson::Element e =
          bson::Document::Make(name.data(), nl, static_cast<std::uint32_t>(vs), static_cast<bson::Type>(t));
      if (bson::Document::Validate(e)) {
        if (name == "ok") {
          found.hasOk = true;
          found.ok = e;
        } else if (name == "code") {
          found.hasCode = true;
          found.code = e;
        } else {
          found.hasErrmsg = true;
          found.errmsg = e;
        }
      }
    }
    pos = v + vs;
  }
  if (pos != end) return false;
  if (found.hasOk) {
    out.hasOk = true;
    out.ok = found.ok;
  }
  if (found.hasCode) {
    out.hasCode = true;
    out.code = found.code;
  }
  if (found.hasErrmsg) {
    out.hasErrmsg = true;
    out.errmsg = found.errmsg;
  }
  return true;
}

std::string getDocumentFromDoc(std::span<const bson::Element> doc, bool sort) {
  if (doc.empty()) return {};
  std::vector<std::string_view> names;
  names.reserve(doc.size());
  for (const bson::Element& e : doc) names.push_back(e.name());
  // Ordered by the names as received, as the digest orders fields.
  if (sort) std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    mongodigest::AppendDigestString(out, core::telemetry::TrimSpace(names[i]));
  }
  out += ']';
  return out;
}

std::string getDocument(std::span<const std::byte> bytes, bool sort, std::int32_t& len) {
  std::vector<bson::Element> doc;
  if (!getBSON(bytes, doc, len)) {
    len = 0;
    return "corrupt doc";
  }
  return getDocumentFromDoc(doc, sort);
}

void getQueryFromDoc(std::vector<bson::Element>& doc, bool isFind, QueryDigest& out, const bson::Outline* outline) {
  out.parsed.Clear();
  if (doc.empty()) {
    out.text = isFind ? "find()" : "{}";
    out.parsed.method = isFind ? "find" : "other";
    out.view = out.text;
    return;
  }
  (void)parsebson::ParseBSONView(doc, out.text, isFind, out.parsed, out.view, outline);
}

void getQuery(std::span<const std::byte> bytes, bool isFind, QueryDigest& out, std::int32_t& len) {
  thread_local std::vector<bson::Element> doc;
  thread_local bson::Outline outline;
  doc.clear();
  if (!getBSON(bytes, doc, len, outline)) {
    len = 0;
    out.parsed.Clear();
    out.text = "corrupt query";
    out.view = out.text;
    return;
  }
  getQueryFromDoc(doc, isFind, out, &outline);
}

std::string_view KindName(bson::Type t) {
  switch (t) {
    case bson::Type::kDouble: return "float64";
    case bson::Type::kString: return "string";
    case bson::Type::kDocument: return "document";
    case bson::Type::kArray: return "array";
    case bson::Type::kBinary: return "binary";
    case bson::Type::kUndefined: return "undefined";
    case bson::Type::kObjectId: return "objectid";
    case bson::Type::kBool: return "bool";
    case bson::Type::kDateTime: return "datetime";
    case bson::Type::kNull: return "null";
    case bson::Type::kRegex: return "regex";
    case bson::Type::kDBPointer: return "dbpointer";
    case bson::Type::kJavaScript: return "javascript";
    case bson::Type::kSymbol: return "symbol";
    case bson::Type::kCodeWithScope: return "codewithscope";
    case bson::Type::kInt32: return "int32";
    case bson::Type::kTimestamp: return "timestamp";
    case bson::Type::kInt64: return "int64";
    case bson::Type::kDecimal128: return "decimal128";
    case bson::Type::kMaxKey: return "maxkey";
    case bson::Type::kMinKey: return "minkey";
  }
  return "unknown";
}

}  // namespace qs::proto::mongo
