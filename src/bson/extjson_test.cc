#include "bson/extjson.h"

#include <bson.h>  // libbson
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace qs::bson {
namespace {

std::span<const std::byte> Bytes(const bson_t* b) {
  return {reinterpret_cast<const std::byte*>(bson_get_data(b)), b->len};
}

std::vector<Element> Elements(const bson_t* b) {
  auto doc = Document::Parse(Bytes(b));
  EXPECT_TRUE(doc);
  std::vector<Element> v;
  doc->AppendTo(v);
  return v;
}

std::string Json(const bson_t* b, const JsonOptions& opts = {}) {
  std::string out;
  auto r = AppendElementListJSON(out, Elements(b), opts);
  if (!r) return "ERROR " + r.error().Error();
  return out;
}

TEST(ExtJSON, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xc3", R"("\ufffd")"},                       // cut sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(ExtJSON, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {30, "30"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100, "100"},
      {999999, "999999"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in);
  }
}

TEST(ExtJSON, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendBase64(out, std::as_bytes(std::span(in.data(), in.size())));
    EXPECT_EQ(out, want);
  }
}

TEST(ExtJSON, EveryKind) {
  bson_t* b = bson_new();
  BSON_APPEND_DOUBLE(b, "d", 1.5);
  BSON_APPEND_UTF8(b, "s", "x\"y");
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(b, "doc", &child);
  BSON_APPEND_INT32(&child, "x", 1);
  BSON_APPEND_INT32(&child, "x", 2);
  bson_append_document_end(b, &child);
  BSON_APPEND_DOCUMENT_BEGIN(b, "empty", &child);
  bson_append_document_end(b, &child);
  BSON_APPEND_ARRAY_BEGIN(b, "arr", &child);
  BSON_APPEND_INT32(&child, "0", 7);
  BSON_APPEND_UTF8(&child, "1", "s");
  bson_append_array_end(b, &child);
  const uint8_t bin[] = {1, 2, 3};
  BSON_APPEND_BINARY(b, "b0", BSON_SUBTYPE_BINARY, bin, 3);
  BSON_APPEND_BINARY(b, "b2", BSON_SUBTYPE_BINARY_DEPRECATED, bin, 3);
  BSON_APPEND_BINARY(b, "b4", BSON_SUBTYPE_UUID, bin, 3);
  BSON_APPEND_BINARY(b, "b80", BSON_SUBTYPE_USER, bin, 3);
  BSON_APPEND_UNDEFINED(b, "u");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BSON_APPEND_OID(b, "oid", &oid);
  BSON_APPEND_BOOL(b, "t", true);
  BSON_APPEND_DATE_TIME(b, "date", 1700000000123);
  BSON_APPEND_NULL(b, "n");
  BSON_APPEND_REGEX(b, "re", "^a<", "i");
  BSON_APPEND_DBPOINTER(b, "ptr", "db.coll", &oid);
  BSON_APPEND_CODE(b, "code", "f()");
  BSON_APPEND_SYMBOL(b, "sym", "sy");
  bson_t scope = BSON_INITIALIZER;
  BSON_APPEND_INT32(&scope, "z", 2);
  BSON_APPEND_INT32(&scope, "a", 1);
  BSON_APPEND_INT32(&scope, "z", 3);
  bson_t inner;
  BSON_APPEND_DOCUMENT_BEGIN(&scope, "m", &inner);
  BSON_APPEND_INT32(&inner, "y", 1);
  BSON_APPEND_INT32(&inner, "b", 1);
  bson_append_document_end(&scope, &inner);
  BSON_APPEND_CODE_WITH_SCOPE(b, "cws", "z", &scope);
  bson_destroy(&scope);
  BSON_APPEND_INT32(b, "i", -5);
  BSON_APPEND_TIMESTAMP(b, "ts", 1234, 5);
  BSON_APPEND_INT64(b, "l", 42);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.25E-3", &dec);
  BSON_APPEND_DECIMAL128(b, "dec", &dec);
  BSON_APPEND_MINKEY(b, "min");
  BSON_APPEND_MAXKEY(b, "max");
  const std::string got = Json(b);
  EXPECT_EQ(got,
            R"j([{"d":1.5},{"s":"x\"y"},{"doc":[{"x":1},{"x":2}]},{"empty":[]},{"arr":[7,"s"]},)j"
            R"j({"b0":{"$binary":"AQID","$type":"0x0"}},{"b2":{"$binary":"AQID","$type":"0x0"}},)j"
            R"j({"b4":{"$binary":"AQID","$type":"0x4"}},{"b80":{"$binary":"AQID","$type":"0x80"}},)j"
            R"j({"u":{"$undefined":true}},{"oid":{"$oid":"0123456789abcdef01234567"}},{"t":true},)j"
            R"j({"date":{"$date":"2023-11-14T22:13:20.123Z"}},{"n":null},)j"
            R"j({"re":{"$regex":"^a\u003c","$options":"i"}},)j"
            R"j({"ptr":{"Namespace":"db.coll","Id":{"$oid":"0123456789abcdef01234567"}}},)j"
            R"j({"code":{"Code":"f()","Scope":null}},{"sym":"sy"},)j"
            R"j({"cws":{"Code":"z","Scope":{"a":1,"m":{"b":1,"y":1},"z":3}}},{"i":-5},)j"
            R"j({"ts":{"$timestamp":{"t":1234,"i":5}}},{"l":{"$numberLong":42}},)j"
            R"j({"dec":{"$numberDecimal":"0.00125"}},{"min":{"$minKey":1}},{"max":{"$maxKey":1}}])j");
  EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  bson_destroy(b);
}

TEST(ExtJSON, NumbersAJsonReaderCannotHoldExactlyAreQuoted) {
  const std::pair<int64_t, const char*> cases[] = {
      {9007199254740992LL, R"([{"v":{"$numberLong":9007199254740992}}])"},
      {9007199254740993LL, R"([{"v":{"$numberLong":"9007199254740993"}}])"},
      {-9007199254740992LL, R"([{"v":{"$numberLong":-9007199254740992}}])"},
      {-9007199254740993LL, R"([{"v":{"$numberLong":"-9007199254740993"}}])"},
      {std::numeric_limits<int64_t>::min(), R"([{"v":{"$numberLong":"-9223372036854775808"}}])"},
  };
  for (const auto& [v, want] : cases) {
    bson_t* b = BCON_NEW("v", BCON_INT64(v));
    EXPECT_EQ(Json(b), want);
    bson_destroy(b);
  }
}

TEST(ExtJSON, NonFiniteDoublesKeepTheText) {
  const std::pair<double, const char*> cases[] = {
      {std::nan(""), R"([{"v":{"$numberDouble":"NaN"}}])"},
      {INFINITY, R"([{"v":{"$numberDouble":"Infinity"}}])"},
      {-INFINITY, R"([{"v":{"$numberDouble":"-Infinity"}}])"},
  };
  for (const auto& [v, want] : cases) {
    bson_t* b = BCON_NEW("v", BCON_DOUBLE(v));
    EXPECT_EQ(Json(b), want);
    bson_destroy(b);
  }
}

TEST(ExtJSON, DatesInUtc) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1700000000100, "2023-11-14T22:13:20.1Z"},
      {1700000000120, "2023-11-14T22:13:20.12Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
  };
  for (const auto& [ms, want] : cases) {
    bson_t* b = BCON_NEW("v", BCON_DATE_TIME(ms));
    EXPECT_EQ(Json(b), std::string(R"j([{"v":{"$date":")j") + want + "\"}}]");
    bson_destroy(b);
  }
  for (int64_t ms : {int64_t{253402300800000}, int64_t{-62167219200001}, std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max()}) {
    bson_t* b = BCON_NEW("v", BCON_DATE_TIME(ms));
    EXPECT_EQ(Json(b), "ERROR date year outside of range [0,9999]") << ms;
    bson_destroy(b);
  }
}

TEST(ExtJSON, Decimal128MatchesLibbson) {
  std::vector<std::string> texts = {"0",     "-0",       "1",         "-1",         "1.25E-3",     "0.001",  "1E+3",
                                    "1E-7",  "123E-10",  "NaN",       "Infinity",   "-Infinity",   "1E6144", "1E-6176",
                                    "0E+10", "0.000000", "0.0000001", "-1.000E+10", "9999999999999999999999999999999999"};
  for (const auto& t : texts) {
    bson_decimal128_t d;
    ASSERT_TRUE(bson_decimal128_from_string(t.c_str(), &d)) << t;
    char want[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&d, want);
    std::array<std::byte, 16> raw;
    std::memcpy(raw.data(), &d.low, 8);
    std::memcpy(raw.data() + 8, &d.high, 8);
    EXPECT_EQ(Decimal128String(raw), want) << t;
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    bson_decimal128_t d{rng(), rng()};
    if (i % 4 == 1) d.high &= 0x8000FFFFFFFFFFFFull;  // small significands
    if (i % 4 == 2) d.high = (d.high & 0x9FFFFFFFFFFFFFFFull) | 0x6000000000000000ull;  // the 11-prefixed form
    if (i % 4 == 3) d.high = (d.high & 0xC1FFFFFFFFFFFFFFull) | (static_cast<uint64_t>(6176 + (i % 40) - 20) << 49);
    char want[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&d, want);
    std::array<std::byte, 16> raw;
    std::memcpy(raw.data(), &d.low, 8);
    std::memcpy(raw.data() + 8, &d.high, 8);
    // libbson prints significands between 10^34 and 2^113 as numbers; the format reads every
    // significand above 10^34 - 1 as zero, and so do we.
    if (((d.high >> 61) & 3) != 3 && (d.high & 0x1FFFFFFFFFFFFull) >= 0x1ED09BEAD87C0ull) continue;
    ASSERT_EQ(Decimal128String(raw), want) << std::hex << d.high << " " << d.low;
  }
}

TEST(ExtJSON, RedactsNamedFieldsAtAnyDepth) {
  bson_t* b = BCON_NEW("createUser", "bob", "pwd", "secret", "x", "{", "pwd", "s2", "y", BCON_INT32(1), "}");
  const std::string got = Json(b, JsonOptions{.redact_name = "pwd"});
  EXPECT_EQ(got, R"j([{"createUser":"bob"},{"pwd":"(redacted)"},{"x":[{"pwd":"(redacted)"},{"y":1}]}])j");
  EXPECT_EQ(got.find("secret"), std::string::npos);
  bson_destroy(b);
}

TEST(ExtJSON, FirstNameOverride) {
  bson_t* b = BCON_NEW("$query", "{", "a", BCON_INT32(1), "}", "b", BCON_INT32(2));
  std::string out;
  ASSERT_TRUE(AppendElementListJSON(out, Elements(b), {}, "find"));
  EXPECT_EQ(out, R"j([{"find":[{"a":1}]},{"b":2}])j");
  bson_destroy(b);
}

TEST(Literal, IsBoundedAndReadable) {
  bson_t* b = BCON_NEW("find", "users", "filter", "{", "age", "{", "$gt", BCON_INT64(30), "}", "}", "tags", "[",
                       BCON_INT32(1), BCON_INT32(2), "]");
  std::string out;
  AppendLiteral(out, Elements(b));
  EXPECT_EQ(out, R"j({find: "users", filter: {age: {$gt: int64(30)}}, tags: [1, 2]})j");
  out.clear();
  AppendLiteral(out, Elements(b), 10);
  EXPECT_EQ(out, R"j({find: "us...)j");
  bson_destroy(b);
}

}  // namespace
}  // namespace qs::bson
