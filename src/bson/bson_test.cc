#include "bson/bson.h"

#include <bson.h>  // libbson
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace qs::bson {
namespace {

std::span<const std::byte> Bytes(const bson_t* b) {
  return {reinterpret_cast<const std::byte*>(bson_get_data(b)), b->len};
}

std::vector<std::byte> Hex(std::string_view text) {
  std::string h;
  for (char c : text) {
    if (c != ' ') h += c;
  }
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One document holding every kind, built by libbson.
bson_t* EveryKind() {
  bson_t* b = bson_new();
  BSON_APPEND_DOUBLE(b, "double", 1.5);
  BSON_APPEND_UTF8(b, "string", "héllo");
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(b, "doc", &child);
  BSON_APPEND_INT32(&child, "x", 1);
  bson_append_document_end(b, &child);
  BSON_APPEND_ARRAY_BEGIN(b, "arr", &child);
  BSON_APPEND_INT32(&child, "0", 7);
  BSON_APPEND_UTF8(&child, "1", "s");
  bson_append_array_end(b, &child);
  const uint8_t bin[] = {1, 2, 3};
  BSON_APPEND_BINARY(b, "bin0", BSON_SUBTYPE_BINARY, bin, 3);
  BSON_APPEND_BINARY(b, "bin2", BSON_SUBTYPE_BINARY_DEPRECATED, bin, 3);
  BSON_APPEND_BINARY(b, "bin4", BSON_SUBTYPE_UUID, bin, 3);
  BSON_APPEND_UNDEFINED(b, "undef");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BSON_APPEND_OID(b, "oid", &oid);
  BSON_APPEND_BOOL(b, "bool", true);
  BSON_APPEND_DATE_TIME(b, "date", 1700000000123);
  BSON_APPEND_NULL(b, "null");
  BSON_APPEND_REGEX(b, "re", "^a.*", "i");
  BSON_APPEND_DBPOINTER(b, "ptr", "db.coll", &oid);
  BSON_APPEND_CODE(b, "code", "function(){}");
  BSON_APPEND_SYMBOL(b, "sym", "sym");
  bson_t scope = BSON_INITIALIZER;
  BSON_APPEND_INT32(&scope, "z", 2);
  BSON_APPEND_CODE_WITH_SCOPE(b, "cws", "return z", &scope);
  bson_destroy(&scope);
  BSON_APPEND_INT32(b, "int32", -5);
  BSON_APPEND_TIMESTAMP(b, "ts", 1234, 5);
  BSON_APPEND_INT64(b, "int64", -9007199254740993LL);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.25E-3", &dec);
  BSON_APPEND_DECIMAL128(b, "dec", &dec);
  BSON_APPEND_MINKEY(b, "min");
  BSON_APPEND_MAXKEY(b, "max");
  return b;
}

TEST(Document, ReadsEveryKindLikeLibbson) {
  bson_t* b = EveryKind();
  auto doc = Document::Parse(Bytes(b));
  ASSERT_TRUE(doc) << doc.error().Error();
  EXPECT_EQ(doc->size(), b->len);

  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, b));
  size_t n = 0;
  for (const Element& e : *doc) {
    ASSERT_TRUE(bson_iter_next(&it));
    ++n;
    EXPECT_EQ(e.name(), bson_iter_key(&it));
    EXPECT_EQ(static_cast<int>(e.type()), static_cast<int>(bson_iter_type(&it))) << e.name();
    switch (e.type()) {
      case Type::kDouble: EXPECT_EQ(e.Double(), bson_iter_double(&it)); break;
      case Type::kString: EXPECT_EQ(e.Str(), bson_iter_utf8(&it, nullptr)); break;
      case Type::kSymbol: EXPECT_EQ(e.Str(), bson_iter_symbol(&it, nullptr)); break;
      case Type::kJavaScript: EXPECT_EQ(e.Str(), bson_iter_code(&it, nullptr)); break;
      case Type::kInt32: EXPECT_EQ(e.Int32(), bson_iter_int32(&it)); break;
      case Type::kInt64: EXPECT_EQ(e.Int64(), bson_iter_int64(&it)); break;
      case Type::kBool: EXPECT_EQ(e.Bool(), bson_iter_bool(&it)); break;
      case Type::kDateTime: EXPECT_EQ(e.DateTime(), bson_iter_date_time(&it)); break;
      case Type::kObjectId:
        EXPECT_EQ(0, memcmp(e.ObjectId().data(), bson_iter_oid(&it)->bytes, 12));
        break;
      case Type::kTimestamp: {
        uint32_t t, i;
        bson_iter_timestamp(&it, &t, &i);
        EXPECT_EQ(e.Timestamp(), (uint64_t{t} << 32) | i);
        break;
      }
      case Type::kRegex: {
        const char* opts;
        const char* pat = bson_iter_regex(&it, &opts);
        EXPECT_EQ(e.Re().pattern, pat);
        EXPECT_EQ(e.Re().options, opts);
        break;
      }
      case Type::kDBPointer: {
        uint32_t len;
        const char* coll;
        const bson_oid_t* oid;
        bson_iter_dbpointer(&it, &len, &coll, &oid);
        EXPECT_EQ(e.Pointer().ns, std::string_view(coll, len));
        EXPECT_EQ(0, memcmp(e.Pointer().id.data(), oid->bytes, 12));
        break;
      }
      case Type::kBinary: {
        bson_subtype_t st;
        uint32_t len;
        const uint8_t* data;
        bson_iter_binary(&it, &st, &len, &data);
        EXPECT_EQ(e.Bin().subtype, st);
        EXPECT_EQ(e.Bin().data.size(), len);
        EXPECT_EQ(0, memcmp(e.Bin().data.data(), data, len));
        EXPECT_EQ(e.IsBytes(), st == BSON_SUBTYPE_BINARY || st == BSON_SUBTYPE_BINARY_DEPRECATED);
        break;
      }
      case Type::kCodeWithScope: {
        uint32_t len, slen;
        const uint8_t* scope;
        const char* code = bson_iter_codewscope(&it, &len, &slen, &scope);
        EXPECT_EQ(e.Code(), std::string_view(code, len));
        EXPECT_EQ(e.Doc().size(), slen);
        EXPECT_EQ(e.Doc().begin()->Int32(), 2);
        break;
      }
      case Type::kDecimal128: {
        bson_decimal128_t d;
        bson_iter_decimal128(&it, &d);
        EXPECT_EQ(0, memcmp(e.Decimal128().data(), &d, 16));
        break;
      }
      case Type::kDocument:
      case Type::kArray: {
        uint32_t len;
        const uint8_t* data;
        if (e.IsDocument()) {
          bson_iter_document(&it, &len, &data);
        } else {
          bson_iter_array(&it, &len, &data);
        }
        EXPECT_EQ(e.Doc().size(), len);
        EXPECT_EQ(static_cast<const void*>(e.Doc().bytes().data()), static_cast<const void*>(data));
        break;
      }
      default:
        break;
    }
    // Typed accessors on the wrong kind give zero values, not garbage.
    if (e.type() != Type::kInt64) {
      EXPECT_EQ(e.Int64(), 0);
    }
    if (!e.IsDocument() && !e.IsArray() && e.type() != Type::kCodeWithScope) {
      EXPECT_TRUE(e.Doc().empty());
    }
  }
  EXPECT_FALSE(bson_iter_next(&it));
  EXPECT_EQ(n, 23u);
  bson_destroy(b);
}

TEST(Document, TakesOnlyTheDeclaredLength) {
  bson_t* b = BCON_NEW("a", BCON_INT32(1));
  std::vector<std::byte> buf(Bytes(b).begin(), Bytes(b).end());
  buf.push_back(std::byte{0x42});  // a following section
  auto doc = Document::Parse(buf);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), b->len);
  std::vector<Element> list;
  doc->AppendTo(list);
  doc->AppendTo(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name(), "a");
  bson_destroy(b);
}

// Bytes that must be refused, with the error each gives.
TEST(Document, RefusesMalformedInput) {
  struct Case {
    const char* what;
    std::string hex;
    const char* err;
  } cases[] = {
      {"empty input", "", "Document is corrupted"},
      {"shorter than its length", "0c000000 10 6100 01000000", "Document is corrupted"},
      {"length below 5", "04000000 00", "Document is corrupted"},
      {"negative length", "ffffffff 00", "Document is corrupted"},
      {"no terminator", "0c000000 10 6100 01000000 01", "Document is corrupted"},
      {"unknown kind", "0c000000 14 6100 01000000 00", "Unknown element kind (0x14)"},
      {"kind 0x80", "08000000 80 6100 00", "Unknown element kind (0x80)"},
      {"name runs off the end", "08000000 10 6161 00", "Document is corrupted"},
      {"int32 cut short", "0a000000 10 6100 0100 00", "Document is corrupted"},
      {"string length too long", "0e000000 02 6100 05000000 7800 00", "Document is corrupted"},
      {"string length zero", "0d000000 02 6100 00000000 7800", "Document is corrupted"},
      {"string without zero", "0e000000 02 6100 02000000 7878 00", "Document is corrupted"},
      {"terminator inside", "0d000000 00 10 6100 01000000 00", "Document is corrupted"},
      {"nested length beyond parent", "10000000 03 6100 0a000000 10 6200 00 00", "Document is corrupted"},
      {"nested unknown kind", "14000000 03 6100 0c000000 15 6200 01000000 00 00", "Unknown element kind (0x15)"},
      {"bool of 2", "09000000 08 6100 02 00", "Document is corrupted"},
      {"old binary with wrong inner length", "12000000 05 6100 05000000 02 09000000 78 00", "Document is corrupted"},
      {"old binary shorter than its inner length", "0e000000 05 6100 01000000 02 78 00", "Document is corrupted"},
      {"code with scope inconsistent", "17000000 0f 6100 0f000000 02000000 7800 06000000 00 00", "Document is corrupted"},
      {"regex without options", "0a000000 0b 6100 7800 00", "Document is corrupted"},
  };
  for (const auto& c : cases) {
    const auto bytes = Hex(c.hex);
    auto doc = Document::Parse(bytes);
    ASSERT_FALSE(doc) << c.what;
    EXPECT_EQ(doc.error().Error(), c.err) << c.what;
  }
}

std::vector<std::byte> Nested(int depth) {
  // depth documents, each holding the next under key "a": 7 bytes of head and one terminator
  // per level around an empty innermost document.
  const size_t total = 5 + 8 * static_cast<size_t>(depth - 1);
  std::vector<std::byte> out(total, std::byte{0});
  for (int d = 0; d < depth; ++d) {
    const size_t at = 7 * static_cast<size_t>(d);
    const auto len = static_cast<int32_t>(total - 8 * static_cast<size_t>(d));
    std::memcpy(out.data() + at, &len, 4);
    if (d + 1 < depth) {
      out[at + 4] = std::byte{0x03};
      out[at + 5] = std::byte{'a'};
    }
  }
  return out;
}

TEST(Document, CapsNestingDepth) {
  EXPECT_TRUE(Document::Parse(Nested(kMaxDepth)));
  auto deep = Document::Parse(Nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Error(), "Document is corrupted");
  // A shallow read does not descend, and a deep check of the element does.
  const auto bytes = Nested(kMaxDepth + 5);
  auto shallow = Document::ParseShallow(bytes);
  ASSERT_TRUE(shallow);
  EXPECT_FALSE(Document::Validate(*shallow->begin()));
  // A very deep input is refused without exhausting the stack.
  EXPECT_FALSE(Document::Parse(Nested(200000)));
}

// Walking a view of unchecked bytes never reads outside them, whatever they hold.
TEST(Document, UncheckedWalkStaysInBounds) {
  std::mt19937 rng(7);
  bson_t* b = EveryKind();
  const auto good = Bytes(b);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::byte> buf(good.begin(), good.end());
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) buf[rng() % buf.size()] = static_cast<std::byte>(rng());
    if (rng() % 4 == 0) buf.resize(rng() % (buf.size() + 1));
    // Exact-size heap copy so that AddressSanitizer sees any overread.
    std::unique_ptr<std::byte[]> exact(new std::byte[buf.size() + 1]);
    std::memcpy(exact.get(), buf.data(), buf.size());
    std::span<const std::byte> view(exact.get(), buf.size());
    size_t n = 0;
    const Document d = Document::Unchecked(view);
    for (const Element& e : d) {
      ++n;
      (void)e.Str();
      (void)e.Re();
      (void)e.Pointer();
      (void)e.Code();
      for (const Element& x : e.Doc()) (void)x.Str();
    }
    auto parsed = Document::Parse(view);
    if (parsed) {
      ++accepted;
      // What the checked read accepts, libbson can walk too.
      bson_t lb;
      ASSERT_TRUE(bson_init_static(&lb, reinterpret_cast<const uint8_t*>(view.data()), parsed->size()));
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init(&it, &lb));
      size_t m = 0;
      while (bson_iter_next(&it)) ++m;
      EXPECT_EQ(m, n);
    }
  }
  EXPECT_GT(accepted, 100);
  bson_destroy(b);
}

// The walks size the common kinds of value inline: every kind, over values of every length up
// to 24 bytes with plausible and arbitrary length prefixes, gets the extent ValueSize gives it
// (none where it refuses the value).
TEST(Document, ValueExtentsAreValueSizes) {
  std::mt19937 rng(11);
  for (int kind = 1; kind < 256; ++kind) {
    for (int round = 0; round < 400; ++round) {
      const size_t n = rng() % 25;
      std::vector<std::byte> doc = {std::byte{0}, std::byte{0},    std::byte{0}, std::byte{0},
                                    static_cast<std::byte>(kind), std::byte{'a'}, std::byte{0}};
      doc.reserve(doc.size() + n + 1);
      const size_t v = doc.size();
      for (size_t i = 0; i < n; ++i) doc.push_back(static_cast<std::byte>(rng() % 3 == 0 ? rng() % 3 : rng()));
      if (n >= 4 && rng() % 2 == 0) {
        // A length prefix that fits, or nearly does, as strings, documents and binaries carry.
        const int32_t l = static_cast<int32_t>(n) - static_cast<int32_t>(rng() % 7);
        std::memcpy(doc.data() + v, &l, 4);
      }
      doc.push_back(std::byte{0});
      const auto total = static_cast<int32_t>(doc.size());
      std::memcpy(doc.data(), &total, 4);
      const int64_t want = internal::ValueSize(static_cast<uint8_t>(kind), doc.data() + v, n);
      const Document d = Document::Unchecked(doc);
      auto it = d.begin();
      if (want < 0) {
        EXPECT_TRUE(it == d.end()) << kind << " " << round;
        continue;
      }
      ASSERT_FALSE(it == d.end()) << kind << " " << round;
      EXPECT_EQ((*it).value().size(), static_cast<size_t>(want)) << kind << " " << round;
      EXPECT_EQ(static_cast<int>((*it).type()), kind);
    }
  }
}

// Listing while checking gives what checking and then listing gives, for intact and damaged
// documents alike; a refused document leaves the list as it was.
TEST(Document, ParseIntoAgreesWithParseThenAppend) {
  std::mt19937 rng(13);
  bson_t* b = EveryKind();
  const auto good = Bytes(b);
  const Element marker = *Document::Parse(good)->begin();
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::byte> buf(good.begin(), good.end());
    if (round > 0) {
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < flips; ++i) buf[rng() % buf.size()] = static_cast<std::byte>(rng());
      if (rng() % 4 == 0) buf.resize(rng() % (buf.size() + 1));
    }
    std::unique_ptr<std::byte[]> exact(new std::byte[buf.size() + 1]);
    std::memcpy(exact.get(), buf.data(), buf.size());
    std::span<const std::byte> view(exact.get(), buf.size());

    std::vector<Element> want{marker}, got{marker};
    auto a = Document::Parse(view);
    if (a) a->AppendTo(want);
    auto c = Document::ParseInto(view, got);
    ASSERT_EQ(a.has_value(), c.has_value()) << round;
    if (!a) {
      EXPECT_EQ(a.error(), c.error()) << a.error().Error() << " " << round;
      ASSERT_EQ(got.size(), 1u) << round;
      continue;
    }
    ++accepted;
    EXPECT_EQ(a->bytes().data(), c->bytes().data());
    EXPECT_EQ(a->size(), c->size());
    ASSERT_EQ(want.size(), got.size()) << round;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(want[i].raw().data(), got[i].raw().data()) << round;
      EXPECT_EQ(want[i].raw().size(), got[i].raw().size()) << round;
      EXPECT_EQ(want[i].type(), got[i].type()) << round;
      EXPECT_EQ(want[i].name(), got[i].name()) << round;
    }
  }
  EXPECT_GT(accepted, 100);
  bson_destroy(b);
}

// The outline as its format describes it, written by a plain recursive walk of a checked
// document: the reference the outlining check is held to.
char RefClass(const Element& e) {
  if (e.IsDocument()) return 'd';
  if (e.IsArray()) return 'a';
  if (e.IsBytes()) return 'b';
  return 's';
}
void RefOutline(const Element& e, std::string& out) {
  if (e.IsDocument()) {
    out += '{';
    for (const Element& m : e.Doc()) {
      out += 'E';
      out += m.name();
      out += '\0';
      out += RefClass(m);
      RefOutline(m, out);
    }
    out += '}';
  } else if (e.IsArray()) {
    out += '[';
    for (const Element& m : e.Doc()) {
      out += RefClass(m);
      if (!m.IsDocument()) break;
      RefOutline(m, out);
    }
    out += ']';
  }
}

// Nesting the outline must show: documents in arrays before and after a scalar, arrays in
// arrays, byte strings of each subtype, code with a scope (checked, never outlined).
bson_t* Structured() {
  bson_t* b = EveryKind();
  bson_t arr, d1, d2, inner;
  BSON_APPEND_ARRAY_BEGIN(b, "mixed", &arr);
  BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &d1);
  BSON_APPEND_INT32(&d1, "a", 1);
  BSON_APPEND_ARRAY_BEGIN(&d1, "in", &inner);
  BSON_APPEND_ARRAY_BEGIN(&inner, "0", &d2);
  BSON_APPEND_INT32(&d2, "0", 1);
  bson_append_array_end(&inner, &d2);
  bson_append_array_end(&d1, &inner);
  bson_append_document_end(&arr, &d1);
  BSON_APPEND_INT32(&arr, "1", 5);
  BSON_APPEND_DOCUMENT_BEGIN(&arr, "2", &d1);
  BSON_APPEND_UTF8(&d1, "after", "scalar");
  bson_append_document_end(&arr, &d1);
  bson_append_array_end(b, &arr);
  BSON_APPEND_DOCUMENT_BEGIN(b, "filter", &d1);
  const uint8_t bin[] = {1, 2, 3, 4, 5};
  BSON_APPEND_BINARY(&d1, "b0", BSON_SUBTYPE_BINARY, bin, 5);
  BSON_APPEND_BINARY(&d1, "b2", BSON_SUBTYPE_BINARY_DEPRECATED, bin, 5);
  BSON_APPEND_BINARY(&d1, "b4", BSON_SUBTYPE_UUID, bin, 5);
  BSON_APPEND_DOCUMENT_BEGIN(&d1, "$and", &d2);
  BSON_APPEND_DOUBLE(&d2, "x", 1);
  bson_append_document_end(&d1, &d2);
  bson_t scope = BSON_INITIALIZER;
  BSON_APPEND_INT32(&scope, "z", 2);
  BSON_APPEND_CODE_WITH_SCOPE(&d1, "cws", "return z", &scope);
  bson_destroy(&scope);
  BSON_APPEND_ARRAY_BEGIN(&d1, "empty", &d2);
  bson_append_array_end(&d1, &d2);
  bson_append_document_end(b, &d1);
  return b;
}

// The outlining check accepts and refuses exactly what the plain check does (same error, same
// elements, list left as it was on refusal), and every element's outline is the reference's,
// over intact and damaged documents alike.
TEST(Document, OutliningCheckAgreesWithCheckAndReference) {
  std::mt19937 rng(29);
  bson_t* b = Structured();
  const auto good = Bytes(b);
  const Element marker = *Document::Parse(good)->begin();
  int accepted = 0;
  Outline outline;
  for (int round = 0; round < 30000; ++round) {
    std::vector<std::byte> buf(good.begin(), good.end());
    if (round > 0) {
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < flips; ++i) {
        // Kind bytes and small lengths as often as arbitrary ones: they reach the deep checks.
        const std::byte v = rng() % 2 == 0 ? static_cast<std::byte>(rng()) : static_cast<std::byte>(rng() % 20);
        buf[rng() % buf.size()] = v;
      }
      if (rng() % 4 == 0) buf.resize(rng() % (buf.size() + 1));
    }
    std::unique_ptr<std::byte[]> exact(new std::byte[buf.size() + 1]);
    std::memcpy(exact.get(), buf.data(), buf.size());
    std::span<const std::byte> view(exact.get(), buf.size());

    std::vector<Element> want{marker}, got{marker};
    auto a = Document::ParseInto(view, want);
    auto c = Document::ParseInto(view, got, outline);
    ASSERT_EQ(a.has_value(), c.has_value()) << round;
    ASSERT_EQ(a.has_value(), Document::Parse(view).has_value()) << round;
    if (!a) {
      EXPECT_EQ(a.error(), c.error()) << round;
      ASSERT_EQ(got.size(), 1u) << round;
      EXPECT_EQ(outline.size(), 0u) << round;
      EXPECT_TRUE(outline.Whole().empty()) << round;
      continue;
    }
    ++accepted;
    ASSERT_EQ(want.size(), got.size()) << round;
    ASSERT_EQ(outline.size(), got.size() - 1) << round;
    size_t from = 0;
    std::string whole;
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_EQ(want[i].raw().data(), got[i].raw().data()) << round;
      EXPECT_EQ(want[i].raw().size(), got[i].raw().size()) << round;
      std::string_view o;
      ASSERT_TRUE(outline.Find(got[i].name().data(), from, o)) << round;
      std::string ref;
      RefOutline(got[i], ref);
      EXPECT_EQ(o, ref) << round << " " << got[i].name();
      whole += static_cast<char>(got[i].type());
      whole += 'E';
      whole += got[i].name();
      whole += '\0';
      whole += RefClass(got[i]);
      whole += ref;
    }
    EXPECT_EQ(outline.Whole(), whole) << round;
    // The outline answers for the elements its walk listed, and for no other list.
    const std::span<const Element> listed = std::span(got).subspan(1);
    EXPECT_EQ(outline.Lists(listed), !listed.empty()) << round;
    EXPECT_FALSE(outline.Lists(got)) << round;
    if (listed.size() > 1) {
      std::vector<Element> swapped(listed.begin(), listed.end());
      std::swap(swapped.front(), swapped.back());
      EXPECT_FALSE(outline.Lists(swapped)) << round;
      EXPECT_FALSE(outline.Lists(listed.first(listed.size() - 1))) << round;
    }
  }
  EXPECT_GT(accepted, 1000);
  bson_destroy(b);
}

// Nesting at and past the depth limit, through documents, arrays and both in turn, with a
// scalar or a document sequence at the bottom and damage at the deepest level: the outlining
// check gives the plain check's verdict and error, and the reference outline when it accepts.
TEST(Document, OutliningCheckAtTheDepthLimit) {
  // {k: ... {x: 1} ...} with depth levels below the top, each a document ('d') or array ('a').
  std::function<std::vector<std::byte>(const std::string&, size_t, bool)> nest =
      [&](const std::string& kinds, size_t at, bool damaged) {
        std::vector<std::byte> body;
        auto name = [&](std::string_view n) {
          for (char c : n) body.push_back(static_cast<std::byte>(c));
          body.push_back(std::byte{0});
        };
        if (at == kinds.size()) {
          body.push_back(std::byte{0x10});
          name("x");
          for (int i = 0; i < 4; ++i) body.push_back(std::byte{static_cast<unsigned char>(i == 0)});
          if (damaged) body.push_back(std::byte{0x7E});  // an unknown kind after the last element
        } else {
          const std::vector<std::byte> inner = nest(kinds, at + 1, damaged);
          body.push_back(kinds[at] == 'a' ? std::byte{0x04} : std::byte{0x03});
          name(kinds[at] == 'a' ? "0" : "k");
          body.insert(body.end(), inner.begin(), inner.end());
          body.push_back(std::byte{0x02});  // a string after the nested value, at every level
          name("s");
          for (std::byte b : {std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{'v'}, std::byte{0}}) {
            body.push_back(b);
          }
        }
        std::vector<std::byte> doc(4);
        doc.insert(doc.end(), body.begin(), body.end());
        doc.push_back(std::byte{0});
        const auto l = static_cast<int32_t>(doc.size());
        std::memcpy(doc.data(), &l, 4);
        return doc;
      };
  for (size_t depth : {2u, 98u, 99u, 100u, 101u}) {
    for (const char* pattern : {"d", "a", "da", "ad"}) {
      std::string kinds;
      for (size_t i = 0; i < depth; ++i) kinds += pattern[i % std::strlen(pattern)];
      for (const bool damaged : {false, true}) {
        SCOPED_TRACE(std::to_string(depth) + " " + pattern + (damaged ? " damaged" : ""));
        const std::vector<std::byte> doc = nest(kinds, 0, damaged);
        std::vector<Element> plain, outlined;
        Outline outline;
        const auto a = Document::ParseInto(doc, plain);
        const auto c = Document::ParseInto(doc, outlined, outline);
        ASSERT_EQ(a.has_value(), c.has_value());
        EXPECT_EQ(a.has_value(), depth < 100 && !damaged);
        if (!a) {
          EXPECT_EQ(a.error(), c.error());
          EXPECT_EQ(outline.size(), 0u);
          continue;
        }
        ASSERT_EQ(outlined.size(), 2u);
        size_t from = 0;
        std::string_view o;
        ASSERT_TRUE(outline.Find(outlined[0].name().data(), from, o));
        std::string ref;
        RefOutline(outlined[0], ref);
        EXPECT_EQ(o, ref);
      }
    }
  }
}

// Outlines past the room are not kept: the elements before answer theirs, the one that did not
// fit and those after answer none, and an element that was not listed is not found.
TEST(Document, OutlineBeyondRoomIsNotKept) {
  bson_t* b = bson_new();
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(b, "small", &child);
  BSON_APPEND_INT32(&child, "x", 1);
  bson_append_document_end(b, &child);
  BSON_APPEND_DOCUMENT_BEGIN(b, "big", &child);
  for (int i = 0; i < 600; ++i) BSON_APPEND_INT32(&child, ("field" + std::to_string(i)).c_str(), i);
  bson_append_document_end(b, &child);
  BSON_APPEND_DOCUMENT_BEGIN(b, "after", &child);
  bson_append_document_end(b, &child);
  std::vector<Element> list;
  Outline outline;
  ASSERT_TRUE(Document::ParseInto(Bytes(b), list, outline));
  ASSERT_EQ(list.size(), 3u);
  std::string_view o;
  size_t from = 0;
  ASSERT_TRUE(outline.Find(list[0].name().data(), from, o));
  EXPECT_EQ(o, std::string_view("{Ex\0s}", 6));
  EXPECT_FALSE(outline.Find(list[1].name().data(), from, o));
  EXPECT_FALSE(outline.Find(list[2].name().data(), from, o));
  EXPECT_TRUE(outline.Whole().empty());
  EXPECT_FALSE(outline.Lists(list));
  from = 0;
  EXPECT_FALSE(outline.Find("small", from, o));  // not a listed element's name
  // The room is reused: a later small document is outlined whole again.
  bson_t* s = bson_new();
  BSON_APPEND_DOCUMENT_BEGIN(s, "d", &child);
  bson_append_document_end(s, &child);
  list.clear();
  ASSERT_TRUE(Document::ParseInto(Bytes(s), list, outline));
  from = 0;
  ASSERT_TRUE(outline.Find(list[0].name().data(), from, o));
  EXPECT_EQ(o, "{}");
  EXPECT_EQ(outline.Whole(), std::string_view("\x03" "Ed\0d{}", 7));
  EXPECT_TRUE(outline.Lists(list));
  bson_destroy(s);
  bson_destroy(b);
}

// Names of every length from none to past the in-place search, their bytes around the zero
// terminator chosen to trip a word-wise search (0x01, 0x80, 0xFF beside it), nested and at the
// top level, ending right before the document's own terminator: every walk finds the same
// names, extents and outline; a name running into the document's terminator is refused. The
// documents lie in buffers of their exact size, so a read past one shows under ASan.
TEST(Document, NamesOfEveryLengthAreFoundAtEveryEnd) {
  constexpr std::byte kNameBytes[] = {std::byte{'a'}, std::byte{0x01}, std::byte{0x80}, std::byte{0xFF},
                                      std::byte{0x7F}, std::byte{0x81}};
  auto put32 = [](std::vector<std::byte>& b, int32_t v) {
    const size_t at = b.size();
    b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
  };
  auto exact = [](const std::vector<std::byte>& b) {
    std::unique_ptr<std::byte[]> p(new std::byte[b.size()]);
    std::memcpy(p.get(), b.data(), b.size());
    return p;
  };
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t shift = 0; shift < std::size(kNameBytes); ++shift) {
      std::string name;
      for (size_t i = 0; i < len; ++i) name += static_cast<char>(kNameBytes[(i + shift) % std::size(kNameBytes)]);
      auto element = [&](std::vector<std::byte>& b, std::byte kind) {
        b.push_back(kind);
        for (char c : name) b.push_back(static_cast<std::byte>(c));
        b.push_back(std::byte{0});
      };
      // {d: {<name>: int32}, <name>: int32}
      std::vector<std::byte> inner;
      put32(inner, 0);
      element(inner, std::byte{0x10});
      put32(inner, 7);
      inner.push_back(std::byte{0});
      const auto inner_len = static_cast<int32_t>(inner.size());
      std::memcpy(inner.data(), &inner_len, 4);
      std::vector<std::byte> doc;
      put32(doc, 0);
      doc.insert(doc.end(), {std::byte{0x03}, std::byte{'d'}, std::byte{0}});
      doc.insert(doc.end(), inner.begin(), inner.end());
      element(doc, std::byte{0x10});
      put32(doc, 9);
      doc.push_back(std::byte{0});
      const auto doc_len = static_cast<int32_t>(doc.size());
      std::memcpy(doc.data(), &doc_len, 4);

      const auto buf = exact(doc);
      const std::span<const std::byte> view(buf.get(), doc.size());
      std::vector<Element> plain, outlined;
      Outline outline;
      ASSERT_TRUE(Document::Parse(view)) << len << " " << shift;
      ASSERT_TRUE(Document::ParseInto(view, plain)) << len << " " << shift;
      ASSERT_TRUE(Document::ParseInto(view, outlined, outline)) << len << " " << shift;
      ASSERT_EQ(plain.size(), 2u);
      ASSERT_EQ(outlined.size(), 2u);
      EXPECT_EQ(plain[1].name(), name);
      EXPECT_EQ(outlined[1].name(), name);
      EXPECT_EQ(plain[1].Int32(), 9);
      const Element nested = *plain[0].Doc().begin();
      EXPECT_EQ(nested.name(), name);
      EXPECT_EQ(nested.Int32(), 7);
      std::string_view o;
      size_t from = 0;
      ASSERT_TRUE(outline.Find(outlined[0].name().data(), from, o));
      EXPECT_EQ(o, "{E" + name + std::string(1, '\0') + "s}") << len << " " << shift;

      // {<name> running into the terminator}: no zero ends the name inside the document.
      std::vector<std::byte> cut;
      put32(cut, 0);
      cut.push_back(std::byte{0x10});
      for (char c : name) cut.push_back(static_cast<std::byte>(c));
      cut.push_back(std::byte{0});
      const auto cut_len = static_cast<int32_t>(cut.size());
      std::memcpy(cut.data(), &cut_len, 4);
      const auto cut_buf = exact(cut);
      const std::span<const std::byte> cut_view(cut_buf.get(), cut.size());
      std::vector<Element> none;
      EXPECT_FALSE(Document::Parse(cut_view)) << len << " " << shift;
      EXPECT_FALSE(Document::ParseInto(cut_view, none, outline)) << len << " " << shift;
      EXPECT_TRUE(Document::Unchecked(cut_view).begin() == Document::Unchecked(cut_view).end());
    }
  }
}

TEST(TypeName, NamesKinds) {
  EXPECT_EQ(TypeName(Type::kInt32), "int");
  EXPECT_EQ(TypeName(Type::kInt64), "long");
  EXPECT_EQ(TypeName(Type::kString), "string");
  EXPECT_EQ(TypeName(static_cast<Type>(0x55)), "unknown");
}

}  // namespace
}  // namespace qs::bson
