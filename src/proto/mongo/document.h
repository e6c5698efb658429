// Small document helpers the validators share: decoding a BSON body into elements, the
// name-list digest of legacy selectors, and the query digest of a command or filter.
//
// None of them fails: a body that does not decode answers "none" (false), or the texts
// "corrupt doc" / "corrupt query".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bson.h"
#include "core/digest/tag.h"
#include "proto/mongo/parsebson/parsebson.h"

namespace qs::proto::mongo {

// Decodes the document at the start of bytes (its declared length must be above 3 and within
// bytes) and every element at every depth; appends its top-level elements to out and stores
// the declared length in len. False, with out unchanged, when it does not decode.
bool getBSON(std::span<const std::byte> bytes, std::vector<bson::Element>& out, std::int32_t& len);
// The same, also writing the outline of the listed elements (see bson::Outline).
bool getBSON(std::span<const std::byte> bytes, std::vector<bson::Element>& out, std::int32_t& len,
             bson::Outline& outline);

// The values of "ok", "code" and "errmsg" of the document at the start of bytes (a later element of
// the same name wins; values that do not decode are left out). False when the document's
// framing does not decode.
struct CodeAndMessage {
  bool hasCode = false;
  bson::Element code;
  bool hasErrmsg = false;
  bson::Element errmsg;
  bool hasOk = false;
  bson::Element ok;
};
bool getCodeAndErrmsg(std::span<const std::byte> bytes, CodeAndMessage& out);
// The same for a document whose top-level framing was already checked (a reply section): its
// elements are read without checking it again.
void getCodeAndErrmsgOfFramed(bson::Document doc, CodeAndMessage& out);
// Checks the framing of the document at the start of bytes as bson::Document::ParseShallow does
// (its declared length must be above 3 and within bytes) and reads its "ok", "code" and
// "errmsg" into out in the same walk. False, with out unchanged, when the framing does not
// decode or the document has no element; len is then unspecified.
bool frameCodeAndErrmsg(std::span<const std::byte> bytes, std::int32_t& len, CodeAndMessage& out);

// The bracketed, comma-separated list of the digested top-level names, sorted by name when
// sort is set: {b: 1, a: 2} gives "[a,b]" sorted; an empty document gives "". len is the
// document's length, 0 (and the text "corrupt doc") when it does not decode.
std::string getDocument(std::span<const std::byte> bytes, bool sort, std::int32_t& len);
std::string getDocumentFromDoc(std::span<const bson::Element> doc, bool sort);

// The digest text of a request document and what ParseBSON found in it.
struct QueryDigest {
  std::string text;
  // The digest text: in text, or in this thread's shape cache until its next digest.
  std::string_view view;
  parsebson::ParseResult parsed;  // collection, method, args, tags, wrapped, flag (truncated)
};
// len is the document's length; 0 (and the text "corrupt query") when it does not decode.
void getQuery(std::span<const std::byte> bytes, bool isFind, QueryDigest& out, std::int32_t& len);
// doc may be reordered by the digest (see ParseBSON). outline: doc's outline, when its check
// wrote one.
void getQueryFromDoc(std::vector<bson::Element>& doc, bool isFind, QueryDigest& out,
                     const bson::Outline* outline = nullptr);

// Name of an element's kind as reply codes report it ("float64", "int64", "bool", ...).
std::string_view KindName(bson::Type t);

}  // namespace qs::proto::mongo
