// The BSON reader over arbitrary bytes: checked and unchecked reads, every accessor.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bson/bson.h"

namespace {

uint64_t Touch(const qs::bson::Element& e, int depth) {
  uint64_t sum = e.name().size() + e.value().size() + e.raw().size();
  sum += e.Str().size() + e.Re().pattern.size() + e.Re().options.size() + e.Pointer().ns.size() + e.Code().size();
  sum += static_cast<uint64_t>(e.Int32()) + static_cast<uint64_t>(e.Int64()) + e.Timestamp() + e.Bin().data.size();
  sum += static_cast<uint64_t>(e.DateTime()) + static_cast<uint64_t>(e.Bool()) + static_cast<uint64_t>(e.Double() != 0);
  sum += static_cast<uint64_t>(e.ObjectId()[0]) + static_cast<uint64_t>(e.Decimal128()[15]);
  if (depth < 200) {
    for (const auto& x : e.Doc()) sum += Touch(x, depth + 1);
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  volatile uint64_t sink = 0;
  if (auto doc = qs::bson::Document::Parse(bytes)) {
    if (doc->size() > size) __builtin_trap();
    for (const auto& e : *doc) sink = sink + Touch(e, 0);
  }
  // Listing while checking must agree with checking alone, and list only what it accepted.
  {
    static std::vector<qs::bson::Element> list;
    list.clear();
    const auto listed = qs::bson::Document::ParseInto(bytes, list);
    if (listed.has_value() != qs::bson::Document::Parse(bytes).has_value()) __builtin_trap();
    if (!listed && !list.empty()) __builtin_trap();
    for (const auto& e : list) sink = sink + Touch(e, 0);
    // Outlining while checking must give the same verdict, the same list, and an outline for
    // each listed element.
    static std::vector<qs::bson::Element> outlined;
    static qs::bson::Outline outline;
    outlined.clear();
    const auto with_outline = qs::bson::Document::ParseInto(bytes, outlined, outline);
    if (with_outline.has_value() != listed.has_value()) __builtin_trap();
    if (!listed && listed.error() != with_outline.error()) __builtin_trap();
    if (outlined.size() != list.size() || outline.size() != list.size()) __builtin_trap();
    size_t from = 0;
    std::string_view o;
    for (size_t i = 0; i < list.size(); ++i) {
      if (outlined[i].raw().data() != list[i].raw().data() || outlined[i].raw().size() != list[i].raw().size()) {
        __builtin_trap();
      }
      if (outline.Find(outlined[i].name().data(), from, o)) sink = sink + o.size();
    }
  }
  if (auto doc = qs::bson::Document::ParseShallow(bytes)) {
    for (const auto& e : *doc) {
      sink = sink + static_cast<uint64_t>(qs::bson::Document::Validate(e).has_value());
    }
  }
  // Unvalidated bytes walked directly: bounds checks alone must keep every read inside.
  for (const auto& e : qs::bson::Document::Unchecked(bytes)) sink = sink + Touch(e, 0);
  return 0;
}
