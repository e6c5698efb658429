#include "proto/mongo/mongodigest/bson_stringer.h"

#include <bson.h>  // libbson
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/log.h"

namespace qs::proto::mongo::mongodigest {
namespace {

std::span<const std::byte> Bytes(const bson_t* b) {
  return {reinterpret_cast<const std::byte*>(bson_get_data(b)), b->len};
}

// Renders a document given as relaxed JSON, the way a request's raw bytes are rendered.
std::string Render(const char* json, std::string_view collection = {}, std::string_view wrapped = {}, bool find = false) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &err);
  EXPECT_NE(b, nullptr) << err.message;
  if (b == nullptr) return "?";
  const std::string text = BsonStringer::FromBytes(Bytes(b), collection, wrapped, find).String();
  bson_destroy(b);
  return text;
}

// The argument list of a rendered text is a JSON array once bracketed.
bool ArgumentsAreJson(const std::string& text) {
  const size_t open = text.find('(');
  if (open == std::string::npos || text.back() != ')') return false;
  return nlohmann::json::accept("[" + text.substr(open + 1, text.size() - open - 2) + "]");
}

TEST(BsonStringer, Examples) {
  struct Case {
    const char* doc;
    const char* collection;
    const char* wrapped;
    bool find;
    const char* want;
  } cases[] = {
      {R"j({"find": "users", "filter": {"age": {"$gt": 30}}, "limit": 10})j", "users", "", false,
       R"j(users.find({"filter":[{"age":[{"$gt":30}]}]},{"limit":10}))j"},
      {R"j({"ping": 1})j", "", "", false, "ping()"},
      {R"j({"listDatabases": "x"})j", "", "", false, R"j(listDatabases("x"))j"},
      {R"j({"listDatabases": " a\"b\\c "})j", "", "", false, R"j(listDatabases("a\"b\\c"))j"},
      {R"j({"listDatabases": "x", "nameOnly": true})j", "", "", false, R"j(listDatabases({"nameOnly":true}))j"},
      {R"j({"insert": "orders", "documents": [{"sku": "a"}, {"sku": "b"}]})j", "orders", "", false,
       R"j(orders.insert({"documents":[[{"sku":"a"}],[{"sku":"b"}]]}))j"},
      // Without a collection a "find" names its own.
      {R"j({"find": " users ", "limit": 1})j", "", "", false, R"j(users.find({"limit":1}))j"},
      // The unwrapped command's name stands in for $query when nothing else names the head.
      {R"j({"$query": {"count": "users"}, "$readPreference": {"mode": "secondary"}})j", "", "count", false,
       R"j(count({"$readPreference":[{"mode":"secondary"}]}))j"},
      // A legacy find shows its filter whole.
      {R"j({"name": "bob", "age": {"$gte": 18}})j", "users", "", true, R"j(users.find({"name":"bob"},{"age":[{"$gte":18}]}))j"},
      // getMore's collection element is left out, as in the digest.
      {R"j({"getMore": {"$numberLong": "123"}, "collection": "c", "batchSize": 10})j", "c", "", false,
       R"j(c.getMore({"batchSize":10}))j"},
      // Keys the digest ignores are shown like any other.
      {R"j({"ping": 1, "$db": "admin", "lsid": {"id": 1}})j", "", "", false, R"j(ping({"$db":"admin"},{"lsid":[{"id":1}]}))j"},
  };
  for (const auto& c : cases) {
    const std::string got = Render(c.doc, c.collection, c.wrapped, c.find);
    EXPECT_EQ(got, c.want) << c.doc;
    if (std::string_view(c.want).find("(\"") == std::string_view::npos) {
      EXPECT_TRUE(ArgumentsAreJson(got)) << got;
    }
  }
}

TEST(BsonStringer, EmptyOrUnreadable) {
  log::ScopedCapture cap;
  log::SetLevel(log::kDebug);
  const std::byte junk[] = {std::byte{9}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0x42}};
  EXPECT_EQ(BsonStringer::FromBytes(junk, "c", "", false).String(), "");
  EXPECT_NE(cap.Text().find("Unmarshal failed: Document is corrupted"), std::string::npos) << cap.Text();
  EXPECT_EQ(BsonStringer().String(), "");
  EXPECT_EQ(Render("{}"), "");
  log::SetLevel(log::kInfo);
}

TEST(BsonStringer, DatesInUtcWhateverTheZone) {
  const char* old = std::getenv("TZ");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(Render(R"j({"find": "c", "filter": {"at": {"$date": "2024-03-01T10:20:30.5Z"}}})j", "c"),
            R"j(c.find({"filter":[{"at":{"$date":"2024-03-01T10:20:30.5Z"}}]}))j");
  if (old != nullptr) {
    setenv("TZ", old, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(BsonStringer, FailedEncodingGivesNoText) {
  log::ScopedCapture cap;
  EXPECT_EQ(Render(R"j({"find": "c", "filter": {"at": {"$date": {"$numberLong": "253402300800000"}}}})j", "c"), "");
  EXPECT_NE(cap.Text().find("MarshalJSON failed: date year outside of range [0,9999]"), std::string::npos) << cap.Text();
}

TEST(BsonStringer, CredentialsNeverReachTheText) {
  const char* withheld[] = {
      R"j({"saslStart": 1, "mechanism": "PLAIN", "payload": {"$binary": {"base64": "AGJvYgBzZWNyZXQ=", "subType": "00"}}})j",
      R"j({"saslContinue": 1, "conversationId": 1, "payload": "c2VjcmV0"})j",
      R"j({"authenticate": 1, "user": "bob", "key": "abc", "nonce": "n"})j",
      R"j({"getnonce": 1})j",
      R"j({"copydbgetnonce": 1})j",
      R"j({"copydbsaslstart": 1, "payload": "x"})j",
      R"j({"createUser": "bob", "pwd": "secret", "roles": []})j",
      R"j({"updateUser": "bob", "pwd": "secret"})j",
      R"j({"hello": 1, "speculativeAuthenticate": {"saslStart": 1, "payload": "secret"}})j",
      R"j({"isMaster": 1, "speculativeAuthenticate": {"saslStart": 1, "payload": "secret"}})j",
      R"j({"_saslStart": 1, "payload": "secret"})j",
  };
  for (const char* doc : withheld) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(doc), -1, &err);
    ASSERT_NE(b, nullptr) << err.message;
    const auto r = BsonStringer::FromBytes(Bytes(b), "", "", false).Render();
    EXPECT_EQ(r.text, "") << doc;
    EXPECT_EQ(r.empty_reason, kCredentialsWithheld) << doc;
    bson_destroy(b);
  }
  // Wrapped in $query, the unwrapped name gives it away.
  bson_t* b = BCON_NEW("$query", "{", "saslStart", BCON_INT32(1), "}");
  EXPECT_EQ(BsonStringer::FromBytes(Bytes(b), "", "saslStart", false).Render().empty_reason, kCredentialsWithheld);
  bson_destroy(b);
  // A "pwd" anywhere else is replaced, the rest shown.
  const std::string t = Render(R"j({"insert": "u", "documents": [{"name": "bob", "pwd": "secret"}]})j", "u");
  EXPECT_EQ(t, R"j(u.insert({"documents":[[{"name":"bob"},{"pwd":"(redacted)"}]]}))j");
  // An ordinary handshake is shown.
  EXPECT_EQ(Render(R"j({"hello": 1, "client": {"app": "x"}})j"), R"j(hello({"client":[{"app":"x"}]}))j");
}

// An OP_MSG body: the kind-0 document and a kind-1 sequence, read into one element list.
TEST(BsonStringer, FromElementsCopiesTheRegion) {
  bson_t* body = BCON_NEW("insert", "orders", "$db", "shop");
  bson_t* doc1 = BCON_NEW("sku", "a");
  std::vector<std::byte> region(Bytes(body).begin(), Bytes(body).end());
  region.push_back(std::byte{1});  // a section kind, not part of any element
  region.insert(region.end(), Bytes(doc1).begin(), Bytes(doc1).end());
  std::vector<bson::Element> list;
  bson::Document::Unchecked(region).AppendTo(list);
  bson::Document::Unchecked(std::span(region).subspan(Bytes(body).size() + 1)).AppendTo(list);
  ASSERT_EQ(list.size(), 3u);
  const bson::Element stray = *bson::Document::Unchecked(Bytes(body)).begin();
  auto s = BsonStringer::FromElements(region, list, std::span(region).first(Bytes(body).size()), "orders", "", false);
  std::fill(region.begin(), region.end(), std::byte{0});  // the request buffer is reused
  EXPECT_EQ(s.String(), R"j(orders.insert({"$db":"shop"},{"sku":"a"}))j");
  EXPECT_EQ(s.bson_bin().size(), Bytes(body).size());
  // Elements from elsewhere are left out rather than read.
  bson_t* other = BCON_NEW("x", BCON_INT32(1));
  std::vector<bson::Element> foreign(1, stray);
  bson::Document::Unchecked(Bytes(other)).AppendTo(foreign);
  auto s2 = BsonStringer::FromElements(Bytes(body), foreign, {}, "", "", false);
  EXPECT_EQ(s2.bson_d().size(), 1u);
  bson_destroy(other);
  bson_destroy(body);
  bson_destroy(doc1);
}

TEST(LazyQueryText, RendersOnceForManyTasks) {
  bson_t* b = BCON_NEW("find", "users", "filter", "{", "a", BCON_INT32(1), "}");
  LazyQueryText text(BsonStringer::FromBytes(Bytes(b), "users", "", false));
  bson_destroy(b);
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[static_cast<size_t>(i)] = &text.Text(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*s, R"j(users.find({"filter":[{"a":1}]}))j");
  }
  EXPECT_EQ(text.EmptyReason(), "");
  ASSERT_NE(text.Stringer(), nullptr);
  EXPECT_FALSE(text.Stringer()->bson_bin().empty());
}

// Whether a text is empty is asked of every event and answered without rendering; it must
// agree with the rendering every time, including the values that make the encoding fail.
TEST(BsonStringer, RendersEmptyAgreesWithRender) {
  constexpr const char* kYear10000 = R"j({"$date": {"$numberLong": "253402300800000"}})j";
  constexpr const char* kYearMinus1 = R"j({"$date": {"$numberLong": "-62167219200001"}})j";
  const std::string bad = std::string(R"j({"find": "c", "filter": {"at": )j") + kYear10000 + "}}";
  struct Case {
    std::string doc;
    bool find;
    bool empty;
  } cases[] = {
      {R"j({"find": "c", "filter": {"a": 1}})j", false, false},
      {R"j({"ping": 1})j", false, false},
      {R"j({"x": {"$numberDouble": "NaN"}, "y": {"$numberDouble": "-Infinity"}})j", true, false},
      {R"j({"find": "c", "at": {"$date": "2024-05-01T00:00:00Z"}})j", false, false},
      {bad, false, true},
      {std::string(R"j({"find": "c", "filter": [1, )j") + kYearMinus1 + "]}", false, true},
      // The command element itself is not rendered, whatever it holds.
      {std::string(R"j({"find": )j") + kYear10000 + "}", false, false},
      // In a legacy find every element is.
      {std::string(R"j({"at": )j") + kYear10000 + "}", true, true},
      // Redacted values are never looked into.
      {std::string(R"j({"createIndexes": "c", "pwd": {"at": )j") + kYear10000 + "}}", false, false},
      {R"j({"saslStart": 1, "payload": "x"})j", false, true},
      {R"j({"hello": 1, "speculativeAuthenticate": {}})j", false, true},
      {"{}", false, true},
      // A code scope keeps only the last of equal keys.
      {std::string(R"j({"find": "c", "where": {"$code": "f", "$scope": {"k": )j") + kYear10000 + R"j(, "k": 1}}})j",
       false, false},
      {std::string(R"j({"find": "c", "where": {"$code": "f", "$scope": {"k": 1, "k": )j") + kYear10000 + "}}}", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(c.doc.c_str()), -1, &err);
    ASSERT_NE(b, nullptr) << err.message;
    const BsonStringer s = BsonStringer::FromBytes(Bytes(b), "", "", c.find);
    EXPECT_EQ(s.Render().text.empty(), c.empty);
    EXPECT_EQ(s.RendersEmpty(), c.empty);
    const LazyQueryText lazy(BsonStringer::FromBytes(Bytes(b), "", "", c.find));
    EXPECT_EQ(lazy.Empty(), c.empty);
    EXPECT_EQ(lazy.Text().empty(), c.empty);
    EXPECT_EQ(lazy.Empty(), c.empty);
    bson_destroy(b);
  }
}

}  // namespace
}  // namespace qs::proto::mongo::mongodigest
