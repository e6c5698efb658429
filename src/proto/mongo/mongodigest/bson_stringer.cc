/*
 * Turns a request's BSON into the sample text shown to users, and predicts without rendering
 * whether that text would be empty. A stringer holds copied bytes (FromBytes), borrowed bytes
 * (ViewOf), or an element list re-pointed into a copied region (FromElements). Render and
 * RendersEmpty both parse the raw bytes only when no element list is held, and both withhold
 * credential commands unless the stringer is for a find. LazyQueryText renders at most once across
 * threads and then answers Empty from the stored text.
 */
#include "proto/mongo/mongodigest/bson_stringer.h"

#include <algorithm>
#include <array>

#include "bson/extjson.h"
#include "core/telemetry/scrub.h"
#include "log/log.h"

namespace qs::proto::mongo::mongodigest {

namespace {

using core::telemetry::TrimSpace;

// Commands whose body carries passwords, password digests, SASL payloads or nonces. Drivers
// leave these out of their own command monitoring for the same reason.
constexpr std::array<std::string_view, 8> kCredentialCommands = {
    "authenticate", "saslstart",  "saslcontinue", "getnonce",
    "copydbgetnonce", "copydbsaslstart", "createuser", "updateuser"};

// Normalises a command name for comparison: trims, lowercases ASCII letters and drops one leading
// underscore, so " _SaslStart" becomes "saslstart".
std::string LowerCommand(std::string_view name) {
  name = TrimSpace(name);
  std::string s(name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!s.empty() && s[0] == '_') s.erase(0, 1);
  return s;
}

// RendersEmpty and Render share these options, so the encodability check matches what Render would
// actually encode.
constexpr bson::JsonOptions kTextJsonOptions{.redact_name = "pwd"};

// list must be non-empty, since front() is read; both callers return early on an empty list before
// calling this.
bool CarriesCredentials(std::span<const bson::Element> list, std::string_view wrapped) {
  const std::string name = LowerCommand(list.front().name());
  const std::string inner = LowerCommand(wrapped);
  // The wrapped key is checked too, because a command nested under "$query" carries its real name
  // there rather than in the first element.
  for (const std::string* w : {&name, &inner}) {
    if (std::find(kCredentialCommands.begin(), kCredentialCommands.end(), *w) != kCredentialCommands.end()) return true;
  }
  // The handshake may open a conversation on the side.
  if (name == "hello" || name == "ismaster") {
    for (const bson::Element& e : list) {
      if (e.name() == "speculativeAuthenticate") return true;
    }
  }
  return false;
}

}  // namespace

BsonStringer BsonStringer::FromBytes(std::span<const std::byte> bson_bin, std::string_view collection,
                                     std::string_view wrapped, bool find) {
  BsonStringer s;
  s.storage_.assign(bson_bin.begin(), bson_bin.end());
  // Set after the copy so the span covers storage_, not the caller's bytes.
  s.bson_bin_ = s.storage_;
  s.collection_ = collection;
  s.wrapped_ = wrapped;
  s.find_ = find;
  return s;
}

BsonStringer BsonStringer::ViewOf(std::span<const std::byte> bson_bin, std::string_view collection,
                                  std::string_view wrapped, bool find) {
  return BsonStringer(View{}, bson_bin, collection, wrapped, find);
}

BsonStringer BsonStringer::FromElements(std::span<const std::byte> region, std::span<const bson::Element> bson_d,
                                        std::span<const std::byte> bson_bin, std::string_view collection,
                                        std::string_view wrapped, bool find) {
  BsonStringer s;
  s.storage_.assign(region.begin(), region.end());
  const std::byte* from = region.data();
  const std::byte* to = s.storage_.data();
  auto inside = [&](std::span<const std::byte> b) {
    // An element is kept only if it lies wholly inside region: with a 100-byte region at A, a
    // 20-byte element at A+90 ends at A+110 and is dropped.
    return !region.empty() && b.data() >= from && b.data() + b.size() <= from + region.size();
  };
  s.bson_d_.reserve(bson_d.size());
  for (const bson::Element& e : bson_d) {
    if (inside(e.raw())) s.bson_d_.push_back(e.Rebased(from, to));
  }
  // Re-pointed by the same offset as the elements: bytes at from+40 become to+40 in the copy.
  if (!bson_bin.empty() && inside(bson_bin)) s.bson_bin_ = std::span<const std::byte>(to + (bson_bin.data() - from), bson_bin.size());
  s.collection_ = collection;
  s.wrapped_ = wrapped;
  s.find_ = find;
  return s;
}

bool BsonStringer::RendersEmpty() const {
  std::vector<bson::Element> decoded;
  std::span<const bson::Element> list = bson_d_;
  // The element list takes precedence; the bytes are parsed only as a fallback, and a parse
  // failure counts as empty.
  if (list.empty() && !bson_bin_.empty()) {
    auto doc = bson::Document::Parse(bson_bin_);
    if (!doc) return true;
    doc->AppendTo(decoded);
    list = decoded;
  }
  if (list.empty()) return true;
  // A find stringer is never checked for credentials.
  if (!find_ && CarriesCredentials(list, wrapped_)) return true;
  // What Render leaves out of the list (the command element, getMore's collection) is never
  // one that fails to encode.
  return !bson::EncodesAsJSON(find_ ? list : list.subspan(1), kTextJsonOptions);
}

BsonStringer::Rendered BsonStringer::Render() const {
  std::vector<bson::Element> decoded;
  std::span<const bson::Element> list = bson_d_;
  if (list.empty() && !bson_bin_.empty()) {
    auto doc = bson::Document::Parse(bson_bin_);
    if (!doc) {
      log::Debugln("Unmarshal failed:", doc.error());
      return {};
    }
    doc->AppendTo(decoded);
    list = decoded;
  }
  if (list.empty()) return {};
  if (!find_ && CarriesCredentials(list, wrapped_)) return {"", kCredentialsWithheld};

  std::string text;
  std::string argument;
  std::string_view head_name = list.front().name();
  const bson::Element& first = list.front();
  const std::string_view first_value = first.type() == bson::Type::kString ? TrimSpace(first.Str()) : std::string_view();
  // The head is chosen in order: a known collection prefixes "coll."; a string-valued "find" names
  // the prefix; a lone string element becomes a quoted argument, so {ping:"a\"b"} renders as
  // ping("a\"b").
  if (!collection_.empty()) {
    text = collection_;
    text += '.';
  } else if (!first_value.empty()) {
    if (first.name() == "find") {
      text = first_value;
      text += '.';
    } else if (list.size() == 1) {
      argument += '"';
      for (char c : first_value) {
        if (c == '\\') {
          argument += "\\\\";
        } else if (c == '"') {
          argument += "\\\"";
        } else {
          argument += c;
        }
      }
      argument += '"';
    }
  } else if (!wrapped_.empty() && !find_ && (head_name == "$query" || head_name == "query")) {
    head_name = wrapped_;
  }

  std::vector<bson::Element> rest;
  if (find_) {
    text += "find(";
    text += argument;
    // A find keeps every element, the first included, as arguments of "find(".
    rest.assign(list.begin(), list.end());
  } else {
    text += head_name;
    text += '(';
    text += argument;
    rest.assign(list.begin() + 1, list.end());
    // getMore names its collection in an element the digest leaves out; so does the text.
    if (LowerCommand(head_name) == "getmore" || LowerCommand(first.name()) == "getmore") {
      auto it = std::find_if(rest.begin(), rest.end(), [](const bson::Element& e) { return e.name() == "collection"; });
      // Only a string-valued "collection" element is removed; any other type stays in the text.
      if (it != rest.end() && it->type() == bson::Type::kString) rest.erase(it);
    }
  }
  if (!rest.empty()) {
    std::string json;
    auto r = bson::AppendElementListJSON(json, rest, kTextJsonOptions);
    if (!r) {
      log::Warnln("MarshalJSON failed:", r.error());
      return {};
    }
    std::string_view j = TrimSpace(json);
    // Strips the brackets of the top-level list, so [{"filter":…},{"limit":10}] is appended as
    // {"filter":…},{"limit":10}.
    if (j.size() > 1 && j.front() == '[' && j.back() == ']') j = j.substr(1, j.size() - 2);
    text += j;
  }
  text += ')';
  return {std::move(text), {}};
}

void LazyQueryText::RenderOnce() const {
  std::call_once(once_, [this] {
    if (!stringer_) return;
    BsonStringer::Rendered r = stringer_->Render();
    text_ = std::move(r.text);
    reason_ = r.empty_reason;
    // The release store comes after text_ and reason_ are written; it pairs with the acquire in
    // Empty, so Empty reads text_ only once it is complete.
    rendered_.store(true, std::memory_order_release);
  });
}

bool LazyQueryText::Empty() const {
  if (rendered_.load(std::memory_order_acquire)) return text_.empty();
  // Before any render, a missing stringer counts as empty; otherwise the answer is predicted
  // without rendering.
  return !stringer_ || stringer_->RendersEmpty();
}

const std::string& LazyQueryText::Text() const {
  RenderOnce();
  return text_;
}

std::string_view LazyQueryText::EmptyReason() const {
  RenderOnce();
  return reason_;
}

const BsonStringer* LazyQueryText::Stringer() const { return stringer_ ? &*stringer_ : nullptr; }

}  // namespace qs::proto::mongo::mongodigest
