// Digesting arbitrary documents: ParseBSON at every level and mode, then the query id.
// The first input byte picks the levels, the mode and a small length limit. Each document is
// digested with the shape cache off, then twice with it on (the second time from the cache),
// then twice with the key taken from its check's outline: all must agree in every result.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bson/bson.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/parsebson/parsebson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pm = qs::proto::mongo;
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  pm::digestlevel::SetLevels(ctl & 3, (ctl >> 2) & 3);
  pm::mongodigest::Settings s;
  s.max_digest_length = (ctl & 0x20) ? 64 : 2048;
  if (ctl & 0x40) s.collapse_prefixes = {"tmp_", "x."};
  pm::mongodigest::Configure(s);
  const bool find = (ctl & 0x10) != 0;

  static std::vector<qs::bson::Element> elems;
  static std::string text;
  static pm::parsebson::ParseResult result;
  elems.clear();
  // A checked document when there is one; otherwise the bytes as they are, which the
  // digester must survive too.
  static qs::bson::Outline outline;
  bool outlined = false;
  if (auto doc = qs::bson::Document::ParseInto(bytes, elems, outline)) {
    outlined = true;
  } else {
    elems.clear();
    qs::bson::Document::Unchecked(bytes).AppendTo(elems);
  }
  static std::vector<qs::bson::Element> received;
  received = elems;
  auto same = [](const pm::parsebson::ParseResult& a, const pm::parsebson::ParseResult& b) {
    if (a.collection != b.collection || a.method != b.method || a.args != b.args || a.wrapped != b.wrapped ||
        a.flag != b.flag || a.query_id != b.query_id || a.tags.size() != b.tags.size()) {
      return false;
    }
    for (size_t i = 0; i < a.tags.size(); ++i) {
      if (a.tags[i].name != b.tags[i].name || a.tags[i].value != b.tags[i].value) return false;
    }
    return true;
  };
  pm::parsebson::SetShapeCache(false);
  const auto outcome = pm::parsebson::ParseBSON(elems, text, find, result);
  if (text.size() > pm::mongodigest::MaxDigestLength()) __builtin_trap();
  if (outcome == pm::parsebson::Outcome::kDeclined && !text.empty()) __builtin_trap();
  volatile uint64_t id = pm::mongodigest::QueryID(text);
  (void)id;
  if (outcome == pm::parsebson::Outcome::kSuccess && result.query_id != pm::mongodigest::QueryID(text)) __builtin_trap();
  pm::parsebson::SetShapeCache(true);
  static std::string cached_text;
  static pm::parsebson::ParseResult cached;
  bool hit = false;
  for (int round = 0; round < 2; ++round) {
    elems = received;
    const auto before = pm::parsebson::ShapeCacheStats().hits;
    if (pm::parsebson::ParseBSON(elems, cached_text, find, cached) != outcome) __builtin_trap();
    if (cached_text != text || !same(cached, result)) __builtin_trap();
    hit = pm::parsebson::ShapeCacheStats().hits != before;
  }
  // Keyed by the check's outline of the whole document, the cache answers the same (the
  // first time perhaps not from the cache: that key has a form of its own); the second time it
  // answers whatever the walked shape answered.
  if (outlined) {
    for (int round = 0; round < 2; ++round) {
      elems = received;
      const auto before = pm::parsebson::ShapeCacheStats().hits;
      if (pm::parsebson::ParseBSON(elems, cached_text, find, cached, &outline) != outcome) __builtin_trap();
      if (cached_text != text || !same(cached, result)) __builtin_trap();
      if (round == 1 && hit && pm::parsebson::ShapeCacheStats().hits == before) __builtin_trap();
    }
  }
  return 0;
}
