// Turns one decoded request document into its digest text, a normalised rendering in which every
// value is "?":
//
//   {find: 'users', filter: {name: 'x', age: {$gt: 30}}, limit: 10, $db: 'shop'}
//     -> users.find(filter:{age:{$gt:?}, name:?}, limit:?)
//
// plus the command name (verb), the collection it names, an argument text for a few commands
// (the user being authenticated, the cursors being killed) and the tags in its comment. Known
// commands come from a fixed table that also tells the reply processor whether reply warnings
// count.
//
// Runs on the capture path for every request: it writes into the caller's reused buffer and
// result, renders nested documents without intermediate texts, and keeps its scratch space
// (sorting, the set of names seen) per thread, so steady-state requests obtain no memory.
//
// Per request, in the wire decoder:
//
//   auto doc = bson::Document::Parse(bytes);   // error: "Document is corrupted", ...
//   elems.clear();                              // a vector reused across requests
//   doc->AppendTo(elems);                       // OP_MSG: then each kind-1 document's elements
//   auto sample = mongodigest::BsonStringer::FromElements(body, elems, doc->bytes(), "", "", is_find);
//   Outcome o = ParseBSON(elems, text, is_find, result);   // reorders elems
//   sample.SetNames(result.collection, result.wrapped);
//   uint64_t id = mongodigest::QueryID(text);
//
// The stringer is made before ParseBSON because it shows the elements in the order received;
// it copies what it needs, so it may outlive the request bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bson.h"
#include "core/digest/tag.h"

namespace qs::proto::mongo::parsebson {

// Writes the argument text of a command to out, or answers why the request is declined.
using ArgsExtractor = std::expected<void, std::string> (*)(std::span<const bson::Element> document, std::string& out);
// Finds the collection of a command (empty when there is none); may remove elements.
using CollExtractor = std::string_view (*)(std::vector<bson::Element>& document);

// One row of the command table.
struct MongoMethodDesc {
  bool has_collection = false;          // the digest starts with the collection and "."
  bool ignore_warnings = false;         // a warning in the reply does not mark the query warned
  bool its_a_find = false;              // a read with a filter: fields sorted from sort level 2
  std::string_view troublesome_field;   // digested name of the highly variable field, if any
  ArgsExtractor args_extractor = nullptr;
  CollExtractor coll_extractor = nullptr;
};

// The row of a lower-case command name, or null for an unknown command.
const MongoMethodDesc* LookupMethod(std::string_view lower_name);
// Every row's name, in table order (186 names).
std::span<const std::string_view> MethodNames();

enum class Outcome {
  kSuccess,   // buffer holds the digest text; flag tells whether it was cut to the limit
  kDeclined,  // nothing to digest (empty command, "$msg", no collection, failed extractor)
  kFailed,    // a value the renderer cannot show; buffer holds the partial text ending in "..."
};

struct ParseResult {
  std::string collection;  // as named by the request, trimmed; may be empty
  std::string method;      // lower-case command name, digested name when unknown, "find" in find mode
  std::string args;        // killcursors ids, the authenticating user; may be empty
  std::vector<core::digest::Tag> tags;
  std::string wrapped;     // first key of an unwrapped $query document, as received
  bool flag = false;       // success: the text was cut; failure: always true
  // Success: QueryID of the digest text as written to the buffer; otherwise none.
  std::optional<uint64_t> query_id;

  // Empties every field, keeping the memory for the next request.
  void Clear();
};

// Digests one request. document is the request's element list; it may be reordered, its first
// element replaced ($query unwrapping) and elements removed (getMore), so callers that need the
// order as received keep the raw bytes. buffer and result are cleared first. is_find: the
// document is the filter of a legacy find (the caller prefixes the collection itself).
// outline: the outline of document's elements, when the walk that checked the document wrote
// one; the shape then takes their nested part from it instead of walking them again.
Outcome ParseBSON(std::vector<bson::Element>& document, std::string& buffer, bool is_find, ParseResult& result,
                  const bson::Outline* outline = nullptr);
// ParseBSON without copying a cached digest: text views the digest text, either in buffer or
// in this thread's shape cache, where it stays until this thread's next digest. buffer's
// content is then unspecified.
Outcome ParseBSONView(std::vector<bson::Element>& document, std::string& buffer, bool is_find, ParseResult& result,
                      std::string_view& text, const bson::Outline* outline = nullptr);

// ---- Shape cache ----
//
// A workload sends few distinct request shapes, each very often. The fields of a request are
// walked once to form its shape (raw names and nesting, value kinds, and whatever else the
// digest text depends on: the text written before the fields, the digest levels and length
// limit); a shape seen before on this thread answers its digest text, truncation flag and
// query id without digesting a name, and only its comment fields are read again for their
// tags. At most kShapeCacheEntries shapes per thread, each of at most kMaxShapeBytes.
inline constexpr size_t kShapeCacheEntries = 1024;
inline constexpr size_t kMaxShapeBytes = 4096;

// On by default; off digests every request in full (tests compare the two).
void SetShapeCache(bool on);
struct ShapeCacheCounts {
  uint64_t hits = 0;    // requests answered from a shape seen before
  uint64_t misses = 0;  // requests digested in full (new shape, shape too large, or cache off)
};
// Process-wide, over every thread since start.
ShapeCacheCounts ShapeCacheStats();

// Argument and collection extractors of the command table, exposed for their own tests.
std::expected<void, std::string> ArgsExtractor_killCursors(std::span<const bson::Element> doc, std::string& out);
std::expected<void, std::string> ArgsExtractor_authenticate(std::span<const bson::Element> doc, std::string& out);
std::expected<void, std::string> ArgsExtractor_saslstart(std::span<const bson::Element> doc, std::string& out);
std::expected<void, std::string> ArgsExtractor_saslstart_ScramShaX(std::string_view version, std::string_view payload,
                                                                   std::string& out);
std::expected<void, std::string> ArgsExtractor_saslstart_Plain(std::string_view payload, std::string& out);
std::string_view CollExtractor_getMore(std::vector<bson::Element>& document);

// ---- Tags from comments ----

// The "digest-tags" choices, in option order: how tag names and values are normalised.
enum class DigestTags : uint8_t {
  kBoth,   // names and values through the identifier digest
  kNo,     // both only scrubbed as metric-name components
  kName,   // names digested, values scrubbed
  kValue,  // names scrubbed, values digested
};
inline constexpr std::array<std::string_view, 4> kDigestTagsChoices = {"both", "no", "name", "value"};

// Set once at start-up from "digest-tags" (the delimiters come from core::digest).
void SetDigestTags(DigestTags mode);
DigestTags CurrentDigestTags();

// Splits a comment string into tags with the configured delimiters and appends the tags whose
// normalised name and value are both non-empty.
void AddTags(std::vector<core::digest::Tag>& tags, std::string_view text);
// How many comment strings the calling thread's digests split (rather than finding their tags
// among the texts it split before).
uint64_t CommentTextsSplit();

// ---- Logged-once sets ----

// Command names and extractor errors come from traffic, so each set of texts already logged
// holds at most this many; beyond it, new texts are counted instead of logged.
inline constexpr size_t kMaxLoggedTexts = 1024;
struct LogSuppression {
  uint64_t unknown_methods = 0;  // "Unknown method" lines not written because the set was full
  uint64_t invalid_args = 0;     // "invalid args for command" lines not written
};
LogSuppression SuppressedLogLines();

}  // namespace qs::proto::mongo::parsebson
