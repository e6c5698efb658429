// The sample text of arbitrary documents: it renders without fault, its size stays bounded by
// the input's, and whatever it renders reads back as JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "bson/bson.h"
#include "bson/extjson.h"
#include "proto/mongo/mongodigest/bson_stringer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace md = qs::proto::mongo::mongodigest;
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const bool find = (ctl & 1) != 0;
  const std::string collection = (ctl & 2) ? "coll" : "";
  const std::string wrapped = (ctl & 4) ? "count" : "";
  const std::string text = md::BsonStringer::FromBytes(bytes, collection, wrapped, find).String();
  if (text.size() > 16 * size + 64) __builtin_trap();
  if (!text.empty()) {
    if (text.back() != ')') __builtin_trap();
    // The head is the command's name as sent, which may itself hold "(": some "(" must start
    // an argument list that reads as JSON (or a lone quoted argument).
    bool readable = false;
    for (size_t open = text.find('('); !readable && open != std::string::npos; open = text.find('(', open + 1)) {
      const std::string args = text.substr(open + 1, text.size() - open - 2);
      readable = args.empty() || args[0] == '"' || nlohmann::json::accept("[" + args + "]");
    }
    if (!readable) __builtin_trap();
  }
  std::string lit;
  std::vector<qs::bson::Element> elems;
  qs::bson::Document::Unchecked(bytes).AppendTo(elems);
  qs::bson::AppendLiteral(lit, elems, 512);
  if (lit.size() > 512 + 3 + 2) __builtin_trap();
  return 0;
}
