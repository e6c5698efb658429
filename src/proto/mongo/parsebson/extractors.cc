// Argument and collection extractors of the command table. They look names up exactly (case
// matters); of several elements with one name, the last counts.
#include <charconv>

#include "core/telemetry/scrub.h"
#include "format/format.h"
#include "proto/mongo/parsebson/parsebson.h"

namespace qs::proto::mongo::parsebson {

namespace {

using core::telemetry::TrimSpace;

const bson::Element* Last(std::span<const bson::Element> doc, std::string_view name) {
  const bson::Element* found = nullptr;
  for (const bson::Element& e : doc) {
    if (e.name() == name) found = &e;
  }
  return found;
}

std::unexpected<std::string> Fail(std::string text) { return std::unexpected(std::move(text)); }

// Splits s at every sep (empty pieces included) into up to max pieces; returns the count of
// all pieces.
size_t Split(std::string_view s, char sep, std::string_view* pieces, size_t max) {
  size_t n = 0;
  for (;;) {
    const size_t at = s.find(sep);
    if (n < max) pieces[n] = s.substr(0, at);
    ++n;
    if (at == std::string_view::npos) return n;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::expected<void, std::string> ArgsExtractor_killCursors(std::span<const bson::Element> doc, std::string& out) {
  const bson::Element* cursors = Last(doc, "cursors");
  if (cursors == nullptr) return Fail("no cursors");
  if (!cursors->IsArray()) return Fail(format::Sprintf("cursors type %s", bson::TypeName(cursors->type())));
  for (const bson::Element& c : cursors->Doc()) {
    if (c.type() != bson::Type::kInt64) return Fail(format::Sprintf("cursor type %s", bson::TypeName(c.type())));
  }
  bool first = true;
  for (const bson::Element& c : cursors->Doc()) {
    const int64_t id = c.Int64();
    if (id < 0) continue;
    if (!first) out += ',';
    first = false;
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, id);
    out.append(buf, r.ptr);
  }
  return {};
}

std::expected<void, std::string> ArgsExtractor_authenticate(std::span<const bson::Element> doc, std::string& out) {
  const bson::Element* user = Last(doc, "user");
  if (user == nullptr) return Fail("no user");
  if (user->type() != bson::Type::kString) return Fail(format::Sprintf("user type %s", bson::TypeName(user->type())));
  out += TrimSpace(user->Str());
  return {};
}

std::expected<void, std::string> ArgsExtractor_saslstart(std::span<const bson::Element> doc, std::string& out) {
  const bson::Element* mech = Last(doc, "mechanism");
  if (mech == nullptr) return Fail("no mechanism");
  if (mech->type() != bson::Type::kString) {
    return Fail(format::Sprintf("unsupported mechanism type %s", bson::TypeName(mech->type())));
  }
  const std::string_view mechanism = mech->Str();
  const bson::Element* payload = Last(doc, "payload");
  if (payload == nullptr) return Fail(std::string(mechanism) + " with no payload");
  std::string_view text;
  if (payload->type() == bson::Type::kString) {
    text = payload->Str();
  } else if (payload->IsBytes()) {
    const auto b = payload->Bin().data;
    text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    return Fail(format::Sprintf("%s with payload type %s", mechanism, bson::TypeName(payload->type())));
  }
  if (mechanism == "SCRAM-SHA-1") return ArgsExtractor_saslstart_ScramShaX("1", text, out);
  if (mechanism == "SCRAM-SHA-256") return ArgsExtractor_saslstart_ScramShaX("256", text, out);
  if (mechanism == "PLAIN") return ArgsExtractor_saslstart_Plain(text, out);
  return Fail("unsupported mechanism " + std::string(mechanism));
}

std::expected<void, std::string> ArgsExtractor_saslstart_ScramShaX(std::string_view version, std::string_view payload,
                                                                   std::string& out) {
  if (payload == "xxx") {
    out += "censored";
    return {};
  }
  // The client-first message: "n,,n=<user>,r=<client nonce>".
  std::string_view parts[4];
  const size_t n = Split(payload, ',', parts, 4);
  if (n != 4 || parts[0] != "n" || !parts[1].empty() || !parts[2].starts_with("n=") || !parts[3].starts_with("r=")) {
    return Fail(format::Sprintf("SCRAM-SHA-%s with %d parts", version, n));
  }
  out += TrimSpace(parts[2].substr(2));
  return {};
}

std::expected<void, std::string> ArgsExtractor_saslstart_Plain(std::string_view payload, std::string& out) {
  // "<authzid> NUL <user> NUL <password>" or "<user> NUL <password>"; only the name is kept.
  std::string_view parts[3];
  const size_t n = Split(payload, '\0', parts, 3);
  if ((n == 2 && !parts[0].empty()) || (n == 3 && !parts[0].empty() && parts[0] == parts[1])) {
    out += TrimSpace(parts[0]);
    return {};
  }
  return Fail(format::Sprintf("PLAIN with %d parts", n));
}

std::string_view CollExtractor_getMore(std::vector<bson::Element>& document) {
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it->name() != "collection") continue;
    if (it->type() != bson::Type::kString) return {};
    const std::string_view c = TrimSpace(it->Str());
    document.erase(it);
    return c;
  }
  return {};
}

}  // namespace qs::proto::mongo::parsebson
