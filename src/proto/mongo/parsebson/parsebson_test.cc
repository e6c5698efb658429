#include "proto/mongo/parsebson/parsebson.h"

#include <bson.h>  // libbson, to build fixtures
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "log/log.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/mongodigest/mongodigest.h"

namespace qs::proto::mongo::parsebson {
namespace {

using core::digest::Tag;

// A request document built from relaxed extended JSON, kept alive with its element list.
struct Request {
  explicit Request(const std::string& json) {
    bson_error_t err;
    b.reset(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err));
    EXPECT_NE(b, nullptr) << err.message << " in " << json;
    if (!b) return;
    auto doc = bson::Document::Parse({reinterpret_cast<const std::byte*>(bson_get_data(b.get())), b->len});
    EXPECT_TRUE(doc);
    doc->AppendTo(elements);
  }
  explicit Request(bson_t* built) : b(built) {
    bson::Document::Parse({reinterpret_cast<const std::byte*>(bson_get_data(b.get())), b->len})->AppendTo(elements);
  }
  struct Free {
    void operator()(_bson_t* p) const { bson_destroy(p); }
  };
  std::unique_ptr<_bson_t, Free> b;
  std::vector<bson::Element> elements;
};

struct Digest {
  Outcome outcome;
  std::string text;
  ParseResult r;
};

Digest DigestOf(const std::string& json, bool is_find = false) {
  Request req(json);
  Digest d;
  d.outcome = ParseBSON(req.elements, d.text, is_find, d.r);
  return d;
}

// Each test starts from the defaults: levels 2/2, limit 2048, "= " delimiters, both digested.
class ParseBSONTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    digestlevel::SetLevels(2, 2);
    mongodigest::Configure({});
    core::digest::SetTagDelimiters(core::digest::TagDelimiters());
    SetDigestTags(DigestTags::kBoth);
  }
};

TEST_F(ParseBSONTest, WorkedExamples) {
  struct Case {
    std::string doc;
    bool find;
    std::string text, method, collection, wrapped;
  } cases[] = {
      {R"({"find": "users", "filter": {"name": "x", "age": {"$gt": 30}}, "limit": 10, "$db": "shop",
           "lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}}})",
       false, "users.find(filter:{age:{$gt:?}, name:?}, limit:?)", "find", "users", ""},
      {R"({"insert": "orders", "ordered": true, "documents": [{"sku": "a", "qty": 1}, {"sku": "b", "qty": 2}], "$db": "shop"})",
       false, "orders.insert(documents:?, ordered:?)", "insert", "orders", ""},
      {R"({"count": "users", "query": {"status": "A"}})", false, "users.count(query:{status:?})", "count", "users", ""},
      {R"({"aggregate": "users", "pipeline": [{"$match": {"a": 1}}, {"$group": {"_id": "$dept", "n": {"$sum": 1}}}], "cursor": {}})",
       false, "users.aggregate(pipeline:{$match:{a:?}}, {$group:{_id:?, n:{$sum:?}}}, cursor:{})", "aggregate", "users", ""},
      {R"({"isMaster": 1, "client": {"driver": {"name": "x"}}})", false, "ismaster(client:{driver:{name:?}})", "ismaster",
       "", ""},
      {R"({"frobnicate": 1, "b": 2, "a": 3, "b": 4})", false, "frobnicate(a:?, b:?)", "frobnicate", "", ""},
      {R"({"$query": {"count": "users", "query": {"a": 1}}, "$readPreference": {"mode": "secondary"}})", false,
       "users.count()", "count", "users", "count"},
      {R"({"name": "bob", "age": {"$gte": 18}})", true, "find(age:{$gte:?}, name:?)", "find", "", ""},
  };
  for (const auto& c : cases) {
    const Digest d = DigestOf(c.doc, c.find);
    EXPECT_EQ(d.outcome, Outcome::kSuccess) << c.doc;
    EXPECT_EQ(d.text, c.text) << c.doc;
    EXPECT_EQ(d.r.method, c.method) << c.doc;
    EXPECT_EQ(d.r.collection, c.collection) << c.doc;
    EXPECT_EQ(d.r.wrapped, c.wrapped) << c.doc;
    EXPECT_FALSE(d.r.flag);
    EXPECT_TRUE(d.r.tags.empty());
  }
}

TEST_F(ParseBSONTest, LevelsShapeTheHighlyVariableField) {
  const std::string insert =
      R"({"insert": "orders", "ordered": true, "documents": [{"sku": "a", "qty": 1, "dims": {"w": 1, "h": 2}}], "$db": "shop"})";
  const struct {
    uint8_t sort, strip;
    const char* want;
  } cases[] = {
      {2, 2, "orders.insert(documents:?, ordered:?)"},
      {2, 1, "orders.insert(documents:{dims:?, qty:?, sku:?}, ordered:?)"},
      {0, 1, "orders.insert(ordered:?, documents:{sku:?, qty:?, dims:?})"},
      {1, 1, "orders.insert(ordered:?, documents:{dims:?, qty:?, sku:?})"},
      {0, 0, "orders.insert(ordered:?, documents:{sku:?, qty:?, dims:{w:?, h:?}})"},
      {1, 0, "orders.insert(ordered:?, documents:{dims:{h:?, w:?}, qty:?, sku:?})"},
      {3, 3, "orders.insert(documents:?, ordered:?)"},
  };
  for (const auto& c : cases) {
    digestlevel::SetLevels(c.sort, c.strip);
    EXPECT_EQ(DigestOf(insert).text, c.want) << int{c.sort} << "/" << int{c.strip};
  }
}

// The ladder the digest-rate limiter climbs: each row makes the same request coarser.
TEST_F(ParseBSONTest, Ladder) {
  const std::string find = R"({"find": "users", "filter": {"b": 1, "a": {"y": 1, "x": 2}}, "sort": {"z": 1}})";
  const std::string cnt = R"({"count": "users", "query": {"b": 1, "a": 1}})";
  digestlevel::SetLevels(2, 2);
  EXPECT_EQ(DigestOf(find).text, "users.find(filter:{a:{x:?, y:?}, b:?}, sort:{z:?})");
  EXPECT_EQ(DigestOf(cnt).text, "users.count(query:{b:?, a:?})");
  ASSERT_TRUE(digestlevel::TheLevel().Increase());  // 3/2: everything sorted
  EXPECT_EQ(DigestOf(cnt).text, "users.count(query:{a:?, b:?})");
  ASSERT_TRUE(digestlevel::TheLevel().Increase());  // 3/3: every value "?"
  EXPECT_EQ(DigestOf(find).text, "users.find(filter:?, sort:?)");
  EXPECT_EQ(DigestOf(cnt).text, "users.count(query:?)");
  EXPECT_FALSE(digestlevel::TheLevel().Increase());
  digestlevel::TheLevel().Reset();
  EXPECT_EQ(DigestOf(cnt).text, "users.count(query:{b:?, a:?})");
}

// The viewing digest answers what the copying one writes, whether the shape cache answers or
// not; a cached answer is viewed where the cache keeps it, not copied into the buffer.
TEST_F(ParseBSONTest, ViewAnswersAsTheCopyingDigest) {
  mongodigest::Settings s;
  s.max_digest_length = 40;
  mongodigest::Configure(s);
  const std::string long_key(60, 'k');
  const std::vector<std::string> docs = {
      R"({"find": " Users ", "filter": {"b": 1, "a": {"$gt": 2}}, "limit": 5, "$db": "shop"})",
      R"({"aggregate": "o", "pipeline": [{"$match": {"x": 1}}], "comment": "app=web user=Bob"})",
      R"({"count": "c", ")" + long_key + R"(": 1, "$comment": {"team": "ops"}})",  // cut to the limit
      R"({"getMore": {"$numberLong": "7"}, "collection": "c", "batchSize": 10})",  // loses an element
      R"({"$query": {"count": "w"}, "$readPreference": {"mode": "primary"}})",    // unwrapped
      R"({"$msg": 1})",                                                            // declined
      R"({"noSuchCommand": 1, "z": 2})",
  };
  auto tags = [](const ParseResult& r) {
    std::string t;
    for (const auto& tag : r.tags) t += tag.name + "=" + tag.value + ";";
    return t;
  };
  for (const std::string& json : docs) {
    SCOPED_TRACE(json);
    SetShapeCache(false);
    Request full_req(json);
    std::string full_text;
    ParseResult full;
    const Outcome full_outcome = ParseBSON(full_req.elements, full_text, false, full);
    SetShapeCache(true);
    // The first may fill the cache, the second may be answered by it: both view the same.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Request req(json);
      std::string buffer = "left over";
      std::string_view text = "not written";
      ParseResult r;
      const auto before = ShapeCacheStats().hits;
      EXPECT_EQ(ParseBSONView(req.elements, buffer, false, r, text), full_outcome);
      EXPECT_EQ(text, full_text);
      if (ShapeCacheStats().hits > before) {
        EXPECT_TRUE(text.data() < buffer.data() || text.data() >= buffer.data() + buffer.capacity());
      } else {
        EXPECT_EQ(text.data(), buffer.data());
      }
      EXPECT_EQ(r.method, full.method);
      EXPECT_EQ(r.collection, full.collection);
      EXPECT_EQ(r.wrapped, full.wrapped);
      EXPECT_EQ(r.flag, full.flag);
      EXPECT_EQ(r.query_id, full.query_id);
      EXPECT_EQ(tags(r), tags(full));
      EXPECT_EQ(req.elements.size(), full_req.elements.size());
    }
  }
  // Documents of a cacheable shape are answered by the cache on the second round.
  const auto hits = ShapeCacheStats().hits;
  for (int round = 0; round < 2; ++round) {
    Request req(docs[0]);
    std::string buffer;
    std::string_view text;
    ParseResult r;
    ASSERT_EQ(ParseBSONView(req.elements, buffer, false, r, text), Outcome::kSuccess);
  }
  EXPECT_GT(ShapeCacheStats().hits, hits);
}

// The shape cache's key must keep apart requests whose texts differ: the collection as named
// (also one a getMore removes from its fields, or cut at the length limit), the command name,
// legacy find mode, and field names differing only in their last byte at every length around
// the ones copied whole (short values, so that little follows a name in memory), nested or not.
// Each request is digested with the cache on after all the others (so that a key too coarse
// would answer with another's text), with and without the check's outline, and with the outline
// of another document of as many elements (which must not be taken for its own), and must give
// what it gives with the cache off.
TEST_F(ParseBSONTest, ShapeKeySeparatesWhatTheTextDependsOn) {
  struct Case {
    std::string doc;
    bool find = false;
  };
  std::vector<Case> cases = {
      {R"({"find": "users", "filter": {"a": 1}})"},
      {R"({"find": "user", "filter": {"a": 1}})"},
      {R"({"find": "usersx", "filter": {"a": 1}})"},
      {R"({"find": " Users ", "filter": {"a": 1}})"},
      {R"({"find": "Users", "filter": {"a": 1}})"},
      {R"({"find": "users.x", "filter": {"a": 1}})"},
      {R"({"count": "users", "filter": {"a": 1}})"},
      {R"({"getMore": {"$numberLong": "7"}, "collection": "c", "batchSize": 10})"},
      {R"({"getMore": {"$numberLong": "7"}, "collection": "d", "batchSize": 10})"},
      {R"({"getMore": {"$numberLong": "7"}, "batchSize": 10, "collection": "dd"})"},
      {R"({"fooBar": 1, "z": 2})"},
      {R"({"fooBaz": 1, "z": 2})"},
      {R"({"isMaster": 1, "z": 2})"},
      {R"({"a": 1})", true},
      {R"({"b": 1})", true},
      {R"({"find": "a", "filter": {"a": 1}})", true},
      {R"({"count": ")" + std::string(45, 'c') + R"(", "q": true})"},
      {R"({"count": ")" + std::string(44, 'c') + R"(d", "q": true})"},
  };
  for (size_t len = 1; len <= 18; ++len) {
    for (char last : {'x', 'y'}) {
      const std::string name = std::string(len - 1, 'n') + last;
      cases.push_back({R"({"count": "c", ")" + name + R"(": true})"});
      cases.push_back({R"({"count": "c", "filter": {")" + name + R"(": true}})"});
      cases.push_back({R"({"count": "c", "filter": {")" + name + R"(": {"v": true}}})"});
    }
  }
  mongodigest::Settings s;
  s.max_digest_length = 40;
  struct Mode {
    const char* name;
    bool pass_outline;
    bool of_another;  // the outline passed is that of another document of as many elements
  };
  for (const bool cut : {false, true}) {
    mongodigest::Configure(cut ? s : mongodigest::Settings{});
    for (const Mode mode : {Mode{"without", false, false}, Mode{"with the outline", true, false},
                            Mode{"with another's outline", true, true}}) {
      SCOPED_TRACE(std::string(cut ? "cut to 40, " : "") + mode.name);
      auto digest = [&](const Case& c, std::string& text, ParseResult& r) {
        Request req(c.doc);
        std::vector<bson::Element> els;
        bson::Outline outline;
        const std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(bson_get_data(req.b.get())),
                                               req.b->len};
        EXPECT_TRUE(bson::Document::ParseInto(bytes, els, outline));
        if (mode.of_another) {
          std::string json = "{";
          for (size_t i = 0; i < els.size(); ++i) json += (i ? ", \"o" : "\"o") + std::to_string(i) + R"(": {"p": [{"q": 1}]})";
          Request other(json + "}");
          std::vector<bson::Element> other_els;
          EXPECT_TRUE(bson::Document::ParseInto(
              {reinterpret_cast<const std::byte*>(bson_get_data(other.b.get())), other.b->len}, other_els, outline));
        }
        return ParseBSON(els, text, c.find, r, mode.pass_outline ? &outline : nullptr);
      };
      std::vector<std::string> want;
      SetShapeCache(false);
      for (const Case& c : cases) {
        std::string text;
        ParseResult r;
        const Outcome o = digest(c, text, r);
        want.push_back(std::to_string(static_cast<int>(o)) + "|" + text + "|" + r.method + "|" + r.collection + "|" +
                       std::to_string(r.flag) + "|" + std::to_string(r.query_id.value_or(0)));
      }
      SetShapeCache(true);
      const auto before = ShapeCacheStats().hits;
      for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
          std::string text = "left over";
          ParseResult r;
          const Outcome o = digest(cases[i], text, r);
          EXPECT_EQ(std::to_string(static_cast<int>(o)) + "|" + text + "|" + r.method + "|" + r.collection + "|" +
                        std::to_string(r.flag) + "|" + std::to_string(r.query_id.value_or(0)),
                    want[i])
              << cases[i].doc << " round " << round;
        }
      }
      EXPECT_GE(ShapeCacheStats().hits - before, cases.size() - 1);
    }
  }
}

TEST_F(ParseBSONTest, CommandNamesAndCollections) {
  Digest d = DigestOf(R"({"_isSelf": 1})");
  EXPECT_EQ(d.text, "isself()");
  EXPECT_EQ(d.r.method, "isself");

  Request gm(BCON_NEW("getMore", BCON_INT64(123), "collection", "c", "batchSize", BCON_INT32(10)));
  std::string text;
  ParseResult r;
  ASSERT_EQ(ParseBSON(gm.elements, text, false, r), Outcome::kSuccess);
  EXPECT_EQ(text, "c.getmore(batchsize:?)");
  EXPECT_EQ(r.collection, "c");
  EXPECT_EQ(gm.elements.size(), 2u);  // the collection element was taken out

  for (const char* declined : {R"({"getMore": {"$numberLong": "1"}, "batchSize": 10})",
                               R"({"getMore": {"$numberLong": "1"}, "collection": 5})", R"({"count": 5})",
                               R"({"find": "   "})", R"({"$msg": 1})", R"({"$query": {"$msg": 1}})"}) {
    d = DigestOf(declined);
    EXPECT_EQ(d.outcome, Outcome::kDeclined) << declined;
    EXPECT_EQ(d.text, "") << declined;
    EXPECT_EQ(d.r.method, "") << declined;
    EXPECT_FALSE(d.r.flag);
  }
  std::vector<bson::Element> empty;
  EXPECT_EQ(ParseBSON(empty, text, false, r), Outcome::kDeclined);

  // The collection is digested in the text and kept as sent in the result.
  d = DigestOf(R"({"find": " Orders_2024 ", "filter": {}})");
  EXPECT_EQ(d.text, "orders_?.find(filter:{})");
  EXPECT_EQ(d.r.collection, "Orders_2024");

  // A $query whose value is not a document, or is empty, is an unknown command.
  d = DigestOf(R"({"$query": {}, "a": 1})");
  EXPECT_EQ(d.text, "$query(a:?)");
  EXPECT_EQ(d.r.wrapped, "");
  d = DigestOf(R"({"query": {"$query": {" Ping ": 1}}})");
  EXPECT_EQ(d.text, "ping()");
  EXPECT_EQ(d.r.wrapped, "Ping");
}

// A thread remembers the command names it resolved. Names that share a slot (same length, same
// first and last character), differ only in case or space, wrap one another, or are too long to
// remember must digest on a thread that has seen them all, in any order, as on a fresh thread.
TEST_F(ParseBSONTest, RepeatedCommandNamesDigestAsOnAFreshThread) {
  const std::string long_name(70, 'x');
  const std::vector<std::string> docs = {
      R"({"find": "c", "filter": {"a": 1}})",
      R"({"fiNd": "c", "filter": {"a": 1}})",
      R"({"fond": "c", "filter": {"a": 1}})",
      R"({"FIND": "c", "filter": {"a": 1}})",
      R"({" find ": "c", "filter": {"a": 1}})",
      R"({"_isSelf": 1})",
      R"({"$query": {"find": "c", "limit": 1}})",
      R"({"query": {"$query": {"count": "c"}}})",
      R"({"$Query": {"$msg": 1}})",
      R"({"count": "c", "query": {}})",
      R"({"cOunt": "d"})",
      R"({"killCursors": "c", "cursors": [{"$numberLong": "5"}]})",
      R"({")" + long_name + R"(": 1, "b": 2})",
      R"({")" + long_name + R"(y": 1})",
  };
  auto digest_all = [&](const std::vector<size_t>& order) {
    std::vector<Digest> out(docs.size());
    for (size_t i : order) out[i] = DigestOf(docs[i]);
    return out;
  };
  std::vector<size_t> order(docs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<Digest> fresh;
  for (size_t i = 0; i < docs.size(); ++i) {
    // Each document first on a thread of its own, whose remembered names are empty.
    std::thread([&] { fresh.push_back(DigestOf(docs[i])); }).join();
  }
  std::vector<std::vector<size_t>> orders = {order, std::vector<size_t>(order.rbegin(), order.rend())};
  for (size_t step : {3, 5, 11}) {  // prime to the number of documents: each order is a permutation
    std::vector<size_t> o;
    for (size_t k = 0; k < docs.size(); ++k) o.push_back((k * step) % docs.size());
    orders.push_back(o);
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& o : orders) {
      const std::vector<Digest> warm = digest_all(o);
      for (size_t i = 0; i < docs.size(); ++i) {
        EXPECT_EQ(warm[i].outcome, fresh[i].outcome) << docs[i];
        EXPECT_EQ(warm[i].text, fresh[i].text) << docs[i];
        EXPECT_EQ(warm[i].r.method, fresh[i].r.method) << docs[i];
        EXPECT_EQ(warm[i].r.collection, fresh[i].r.collection) << docs[i];
        EXPECT_EQ(warm[i].r.wrapped, fresh[i].r.wrapped) << docs[i];
        EXPECT_EQ(warm[i].r.args, fresh[i].r.args) << docs[i];
      }
    }
  }
  EXPECT_EQ(fresh[1].text, "c.find(filter:{a:?})");
  EXPECT_EQ(fresh[2].r.method, "fond");
  EXPECT_EQ(fresh[4].r.method, "find");
  EXPECT_EQ(fresh[6].r.wrapped, "find");
  EXPECT_EQ(fresh[8].outcome, Outcome::kDeclined);
  EXPECT_EQ(fresh[12].r.method, long_name);
}

TEST_F(ParseBSONTest, KillCursorsArgs) {
  Request ok(BCON_NEW("killCursors", "c", "cursors", "[", BCON_INT64(5), BCON_INT64(-1), BCON_INT64(7), "]"));
  std::string text;
  ParseResult r;
  ASSERT_EQ(ParseBSON(ok.elements, text, false, r), Outcome::kSuccess);
  EXPECT_EQ(text, "c.killcursors(cursors:?)");
  EXPECT_EQ(r.args, "5,7");

  log::ScopedCapture cap;
  Request bad(BCON_NEW("killCursors", "c", "cursors", "[", BCON_INT32(5), "]"));
  EXPECT_EQ(ParseBSON(bad.elements, text, false, r), Outcome::kDeclined);
  EXPECT_EQ(text, "");
  EXPECT_EQ(r.args, "");
  Request bad2(BCON_NEW("killCursors", "c", "cursors", "[", BCON_INT32(6), "]"));
  EXPECT_EQ(ParseBSON(bad2.elements, text, false, r), Outcome::kDeclined);
  Request bad3(BCON_NEW("killCursors", "c", "cursors", BCON_INT32(6)));
  EXPECT_EQ(ParseBSON(bad3.elements, text, false, r), Outcome::kDeclined);
  const auto lines = cap.Lines();
  // One line per distinct error text.
  ASSERT_EQ(lines.size(), 2u) << cap.Text();
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(lines[0].find("invalid args for command [killcursors] err=cursor type int"), std::string::npos);
  EXPECT_NE(lines[1].find("invalid args for command [killcursors] err=cursors type int"), std::string::npos);
}

TEST_F(ParseBSONTest, AuthenticatingUser) {
  auto sasl = [](const char* mech, std::string_view payload, bool binary) {
    bson_t* b = bson_new();
    BSON_APPEND_INT32(b, "saslStart", 1);
    BSON_APPEND_UTF8(b, "mechanism", mech);
    if (binary) {
      BSON_APPEND_BINARY(b, "payload", BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(payload.data()),
                         static_cast<uint32_t>(payload.size()));
    } else {
      bson_append_utf8(b, "payload", -1, payload.data(), static_cast<int>(payload.size()));
    }
    BSON_APPEND_UTF8(b, "$db", "admin");
    return b;
  };
  const struct {
    const char* mech;
    std::string payload;
    bool binary;
    Outcome outcome;
    const char* args;
  } cases[] = {
      {"SCRAM-SHA-256", "n,,n=alice,r=rOprNGfwEbeRWgbNEkqO", true, Outcome::kSuccess, "alice"},
      {"SCRAM-SHA-1", "n,,n= bob ,r=x", false, Outcome::kSuccess, "bob"},
      {"SCRAM-SHA-1", "xxx", true, Outcome::kSuccess, "censored"},
      {"SCRAM-SHA-1", "n,a=x,n=bob,r=x", true, Outcome::kDeclined, ""},
      {"SCRAM-SHA-1", "n,,n=bob", true, Outcome::kDeclined, ""},
      {"PLAIN", std::string("\0bob\0secret", 11), true, Outcome::kDeclined, ""},
      {"PLAIN", std::string("bob\0bob\0secret", 14), true, Outcome::kSuccess, "bob"},
      {"PLAIN", std::string("bob\0secret", 10), false, Outcome::kSuccess, "bob"},
      {"GSSAPI", "x", true, Outcome::kDeclined, ""},
  };
  for (const auto& c : cases) {
    Request req(sasl(c.mech, c.payload, c.binary));
    std::string text;
    ParseResult r;
    EXPECT_EQ(ParseBSON(req.elements, text, false, r), c.outcome) << c.mech << " " << c.payload;
    EXPECT_EQ(r.args, c.args) << c.mech << " " << c.payload;
    if (c.outcome == Outcome::kSuccess) {
      EXPECT_EQ(text, "saslstart(mechanism:?, payload:?)");
    }
  }
  Digest d = DigestOf(R"({"authenticate": 1, "user": " carol ", "mechanism": "MONGODB-X509"})");
  EXPECT_EQ(d.r.args, "carol");
  EXPECT_EQ(d.text, "authenticate(user:?, mechanism:?)");
}

TEST_F(ParseBSONTest, ExtractorErrors) {
  struct Case {
    std::string doc;
    std::string err;
  } cases[] = {
      {R"({"killCursors": "c"})", "no cursors"},
      {R"({"killCursors": "c", "cursors": {"a": 1}})", "cursors type object"},
      {R"({"authenticate": 1})", "no user"},
      {R"({"authenticate": 1, "user": 5})", "user type int"},
      {R"({"saslStart": 1})", "no mechanism"},
      {R"({"saslStart": 1, "mechanism": 1})", "unsupported mechanism type int"},
      {R"({"saslStart": 1, "mechanism": "PLAIN"})", "PLAIN with no payload"},
      {R"({"saslStart": 1, "mechanism": "PLAIN", "payload": 1.5})", "PLAIN with payload type double"},
      {R"({"saslStart": 1, "mechanism": "X", "payload": "p"})", "unsupported mechanism X"},
      {R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "payload": "a,b"})", "SCRAM-SHA-256 with 2 parts"},
      {R"({"saslStart": 1, "mechanism": "PLAIN", "payload": "abc"})", "PLAIN with 1 parts"},
  };
  for (const auto& c : cases) {
    Request req(c.doc);
    std::string out;
    const MongoMethodDesc* desc = LookupMethod(req.elements[0].name() == "killCursors" ? "killcursors"
                                               : req.elements[0].name() == "authenticate" ? "authenticate"
                                                                                          : "saslstart");
    ASSERT_NE(desc, nullptr);
    auto r = desc->args_extractor(req.elements, out);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.err);
  }
}

TEST_F(ParseBSONTest, IgnoredKeysAtAnyDepth) {
  const Digest d = DigestOf(
      R"({"find": "c", "filter": {"$db": 1, "a": {"$clusterTime": 1, "lsid": 2, "$readPreference": 3, "$add": 4, "b": 5}},
          "$clusterTime": {"t": 1}, "$readPreference": {"mode": "x"}, "$db": "d", "lsid": {"id": 1}, "$and": [{"x": 1}]})");
  EXPECT_EQ(d.text, "c.find($and:{x:?}, filter:{a:{b:?}})");
}

TEST_F(ParseBSONTest, ArraysAndDocuments) {
  const struct {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"count": "c", "a": [1, 2, 3]})", "c.count(a:?)"},
      {R"({"count": "c", "a": [{"x": 1}, {"y": 2}, 3, {"z": 1}]})", "c.count(a:{x:?}, {y:?}, ?)"},
      {R"({"count": "c", "a": []})", "c.count(a:?)"},
      {R"({"count": "c", "a": {}})", "c.count(a:{})"},
      {R"({"count": "c", "a": {"b": [{"c": [1]}, []]}})", "c.count(a:{b:{c:?}, ?})"},
      {R"({"count": "c", "a": {"$binary": {"base64": "AQID", "subType": "00"}}})", "c.count(a:?)"},
      {R"({"count": "c", "a": {"b": {"$binary": {"base64": "AQID", "subType": "02"}}}})", "c.count(a:{b:?})"},
      {R"({"count": "c", "a": {"b": {"$binary": {"base64": "AQID", "subType": "04"}}}})", "c.count(a:{b:?})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestOf(c.doc).text, c.want) << c.doc;
}

TEST_F(ParseBSONTest, DuplicateKeys) {
  // A known command other than a find keeps its order and its duplicates at sort level 2.
  EXPECT_EQ(DigestOf(R"({"count": "c", "query": {"a": 1}, "query": {"b": 1}})").text, "c.count(query:{a:?}, query:{b:?})");
  // A find and an unknown command are sorted and keep the first of each digested name.
  EXPECT_EQ(DigestOf(R"({"find": "c", "limit": 1, "filter": {"a": 1}, "limit": 2, "Limit": 3})").text,
            "c.find(limit:?, filter:{a:?})");
  EXPECT_EQ(DigestOf(R"({"frob": 1, "x1": 1, "x2": 2, "y": 3})").text, "frob(x?:?, y:?)");
  // Nested documents are sorted, never deduplicated.
  EXPECT_EQ(DigestOf(R"({"find": "c", "filter": {"b": 1, "a": 1, "b": 2}})").text, "c.find(filter:{a:?, b:?, b:?})");
}

TEST_F(ParseBSONTest, LengthLimit) {
  // "c.count(" + "k:?, " * n ... : pick a key length that lands the text exactly where wanted.
  auto doc_of = [](size_t key_len) {
    return std::string(R"({"count": "c", ")") + std::string(key_len, 'k') + R"(": 1})";
  };
  // c.count( = 8, key, ":?" = 2 -> text length key + 10 before the closing ")".
  Digest d = DigestOf(doc_of(2037));
  EXPECT_EQ(d.text.size(), 2048u);
  EXPECT_EQ(d.text.back(), ')');
  EXPECT_FALSE(d.r.flag);
  d = DigestOf(doc_of(2038));
  EXPECT_EQ(d.text.size(), 2048u);
  EXPECT_EQ(d.text.back(), '?');
  EXPECT_TRUE(d.r.flag);
  EXPECT_EQ(d.r.method, "count");
  d = DigestOf(doc_of(5000));
  EXPECT_EQ(d.text.size(), 2048u);
  EXPECT_TRUE(d.r.flag);

  mongodigest::Settings s;
  s.max_digest_length = 12;
  mongodigest::Configure(s);
  d = DigestOf(R"({"count": "c", "a": 1, "comment": "app=x"})");
  EXPECT_EQ(d.text, "c.count(a:?,");
  EXPECT_TRUE(d.r.flag);
  // Tags after the cut are still found.
  ASSERT_EQ(d.r.tags.size(), 1u);
  EXPECT_EQ(d.r.tags[0], (Tag{"app", "x"}));
}

TEST_F(ParseBSONTest, TagsFromComments) {
  struct Case {
    std::string doc;
    bool find;
    std::string text;
    std::vector<Tag> tags;
  } cases[] = {
      {R"({"find": "c", "filter": {}, "comment": "app=web user=bob"})", false, "c.find(comment:?, filter:{})",
       {{"app", "web"}, {"user", "bob"}}},
      {R"({"count": "c", "$comment": {"app": "web", "n": 1}})", false, "c.count($comment:?)", {{"app", "web"}}},
      // Current drivers send a document comment as "comment", legacy ones a string as "$comment".
      {R"({"count": "c", "comment": {"app": "web", "user": "Bob"}})", false, "c.count(comment:?)",
       {{"app", "web"}, {"user", "bob"}}},
      {R"({"count": "c", "$comment": "app=web"})", false, "c.count($comment:?)", {{"app", "web"}}},
      {R"({"count": "c", "comment": ["app=web"]})", false, "c.count(comment:?)", {}},
      {R"({"count": "c", "comment": 5})", false, "c.count(comment:?)", {}},
      // Pieces without exactly one "=" and tags that digest to nothing are dropped.
      {R"({"count": "c", "comment": "a=b=c  x= =y k=Web-01 n=42 $=1"})", false, "c.count(comment:?)",
       {{"k", "web-?"}, {"n", "?"}, {"$", "?"}}},
      // In a legacy find, "comment" is a field of the filter.
      {R"({"comment": {"$in": ["x"]}, "a": 1})", true, "find(a:?, comment:{$in:?})", {}},
      {R"({"comment": "app=web", "$comment": "user=bob"})", true, "find($comment:?, comment:?)",
       {{"user", "bob"}, {"app", "web"}}},
  };
  for (const auto& c : cases) {
    const Digest d = DigestOf(c.doc, c.find);
    EXPECT_EQ(d.text, c.text) << c.doc;
    EXPECT_EQ(d.r.tags, c.tags) << c.doc;
  }
  // Every value is "?" at strip level 3, comments included.
  digestlevel::SetLevels(3, 3);
  EXPECT_TRUE(DigestOf(R"({"count": "c", "comment": "app=web"})").r.tags.empty());
}

// A thread's comment texts are split once each while they fit its table (64 texts), however
// alike they are and in whatever order they come: texts that differ in their last characters,
// asked in turn, are each split once; beyond the table's room they are split again; the tags
// are those of a fresh split every time.
TEST_F(ParseBSONTest, CommentTextsSplitOnce) {
  for (const int n : {12, 64, 65}) {
    mongodigest::Configure({});  // texts split before are stale
    std::vector<std::string> docs;
    for (int i = 0; i < n; ++i) {
      docs.push_back(R"({"find": "c", "comment": "app=bench user=w)" + std::to_string(i) + R"("})");
    }
    const uint64_t before = CommentTextsSplit();
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < n; ++i) {
        const Digest d = DigestOf(docs[static_cast<size_t>((i * 7 + round) % n)]);
        ASSERT_EQ(d.r.tags.size(), 2u);
      }
    }
    if (n <= 64) {
      EXPECT_EQ(CommentTextsSplit() - before, static_cast<uint64_t>(n)) << n << " texts";
    } else {
      EXPECT_GT(CommentTextsSplit() - before, static_cast<uint64_t>(n)) << n << " texts";
    }
    const Digest d = DigestOf(docs[3]);
    EXPECT_EQ(d.r.tags, (std::vector<Tag>{{"app", "bench"}, {"user", "w?"}}));
  }
}

TEST_F(ParseBSONTest, TagSettings) {
  core::digest::TagDelimiters d;
  ASSERT_TRUE(d.Set(":"));
  core::digest::SetTagDelimiters(d);
  EXPECT_EQ(DigestOf(R"({"ping": 1, "comment": "a:1 b:2"})").r.tags, (std::vector<Tag>{{"a", "?"}, {"b", "?"}}));
  ASSERT_TRUE(d.Set(":|"));
  core::digest::SetTagDelimiters(d);
  EXPECT_EQ(DigestOf(R"({"ping": 1, "comment": "a:1|b:x"})").r.tags, (std::vector<Tag>{{"a", "?"}, {"b", "x"}}));
  ASSERT_TRUE(d.Set("=;,:"));
  core::digest::SetTagDelimiters(d);
  EXPECT_TRUE(DigestOf(R"({"ping": 1, "comment": "a=b"})").r.tags.empty());
  // Comment documents do not depend on the delimiters.
  EXPECT_EQ(DigestOf(R"({"ping": 1, "comment": {"a": "b"}})").r.tags, (std::vector<Tag>{{"a", "b"}}));
  core::digest::SetTagDelimiters(core::digest::TagDelimiters());

  const struct {
    DigestTags mode;
    Tag want;
  } modes[] = {
      {DigestTags::kBoth, {"app", "web-?"}},
      {DigestTags::kNo, {"app", "web_01"}},
      {DigestTags::kName, {"app", "web_01"}},
      {DigestTags::kValue, {"app", "web-?"}},
  };
  for (const auto& m : modes) {
    SetDigestTags(m.mode);
    EXPECT_EQ(DigestOf(R"({"ping": 1, "comment": "App=Web-01"})").r.tags, std::vector<Tag>{m.want});
  }
  SetDigestTags(DigestTags::kValue);
  EXPECT_EQ(DigestOf(R"({"ping": 1, "comment": "My-App=1"})").r.tags, (std::vector<Tag>{{"my_app", "?"}}));
  SetDigestTags(DigestTags::kBoth);

  // A comment text split before is remembered by its thread: asked again, in turn with other
  // delimiters and other digest settings, the same text gives what splitting it afresh gives.
  const std::string same = R"({"ping": 1, "comment": "a:tmp_x b=tmp_y"})";
  const struct {
    std::string delims;
    bool collapse;
    std::vector<Tag> want;
  } steps[] = {
      {"= ", false, {{"b", "tmp_y"}}}, {"= ", false, {{"b", "tmp_y"}}}, {": ", false, {{"a", "tmp_x"}}},
      {": ", true, {{"a", "tmp_?"}}},  {"= ", true, {{"b", "tmp_?"}}},  {"= ", false, {{"b", "tmp_y"}}},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(d.Set(st.delims));
    core::digest::SetTagDelimiters(d);
    mongodigest::Settings ds;
    if (st.collapse) ds.collapse_prefixes = {"tmp_"};
    mongodigest::Configure(ds);
    EXPECT_EQ(DigestOf(same).r.tags, st.want) << st.delims << " " << st.collapse;
  }
}

TEST_F(ParseBSONTest, CollapsePrefixesApplyToKeys) {
  mongodigest::Settings s;
  s.collapse_prefixes = {"tmp_"};
  mongodigest::Configure(s);
  EXPECT_EQ(DigestOf(R"({"find": "tmp_abc", "filter": {"x.tmp_abc": 1}})").text, "tmp_?.find(filter:{x.tmp_?:?})");
}

TEST_F(ParseBSONTest, UnknownMethodsLoggedOnce) {
  log::ScopedCapture cap;
  DigestOf(R"({"frobnicateZ": 1})");
  DigestOf(R"({"FrobnicateZ": 2})");
  DigestOf(R"({"frobnicateY": 1})");
  const auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u) << cap.Text();
  EXPECT_NE(lines[0].find("[INFO]"), std::string::npos);
  EXPECT_NE(lines[0].find("Unknown method frobnicatez"), std::string::npos);
  EXPECT_EQ(DigestOf(R"({"frobnicateZ": 1})").r.method, "frobnicatez");
}

TEST_F(ParseBSONTest, LoggedNamesAreBounded) {
  log::ScopedCapture cap;
  const uint64_t before = SuppressedLogLines().unknown_methods;
  for (size_t i = 0; i < kMaxLoggedTexts + 50; ++i) DigestOf(R"({"zzunknown)" + std::to_string(i) + R"(": 1})");
  EXPECT_LE(cap.Lines().size(), kMaxLoggedTexts);
  EXPECT_GE(SuppressedLogLines().unknown_methods - before, 50u);
}

// A view of bytes nobody validated may nest deeper than the reader allows: the walk stops with
// the failed outcome instead of recursing on.
TEST_F(ParseBSONTest, TooDeepIsAFailureNotACrash) {
  const int depth = 150;
  const size_t total = 5 + 8 * static_cast<size_t>(depth - 1) + 13;
  std::vector<std::byte> buf(total, std::byte{0});
  // {count: "c", a: {a: {a: ...}}}
  const std::byte head[] = {std::byte{0x02}, std::byte{'c'}, std::byte{'o'}, std::byte{'u'}, std::byte{'n'},
                            std::byte{'t'},  std::byte{0},   std::byte{2},   std::byte{0},   std::byte{0},
                            std::byte{0},    std::byte{'c'}, std::byte{0}};
  const auto len = static_cast<int32_t>(total);
  std::memcpy(buf.data(), &len, 4);
  std::memcpy(buf.data() + 4, head, sizeof head);
  // Lay the nested part out level by level after the head.
  size_t pos = 4 + sizeof head;
  size_t remaining = total - pos - 1;  // bytes of the element chain before the outer terminator
  for (int d = 0; d < depth - 1; ++d) {
    buf[pos] = std::byte{0x03};
    buf[pos + 1] = std::byte{'a'};
    const auto inner = static_cast<int32_t>(remaining - 3);
    std::memcpy(buf.data() + pos + 3, &inner, 4);
    pos += 7;
    remaining = static_cast<size_t>(inner) - 5;
  }
  ASSERT_FALSE(bson::Document::Parse(buf));
  std::vector<bson::Element> list;
  bson::Document::Unchecked(buf).AppendTo(list);
  ASSERT_EQ(list.size(), 2u);
  std::string text;
  ParseResult r;
  EXPECT_EQ(ParseBSON(list, text, false, r), Outcome::kFailed);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.method, "");
  EXPECT_TRUE(text.ends_with("...)")) << text.substr(text.size() - 10);
}

TEST(MethodTable, Rows) {
  EXPECT_EQ(MethodNames().size(), 186u);
  size_t with_collection = 0;
  for (std::string_view n : MethodNames()) {
    const MongoMethodDesc* d = LookupMethod(n);
    ASSERT_NE(d, nullptr) << n;
    if (d->has_collection) ++with_collection;
  }
  EXPECT_EQ(with_collection, 42u);
  EXPECT_FALSE(LookupMethod("group")->has_collection);
  EXPECT_TRUE(LookupMethod("replsetgetstatus")->ignore_warnings);
  EXPECT_FALSE(LookupMethod("find")->ignore_warnings);
  EXPECT_TRUE(LookupMethod("findandmodify")->its_a_find);
  EXPECT_EQ(LookupMethod("findandmodify")->troublesome_field, "update");
  EXPECT_EQ(LookupMethod("update")->troublesome_field, "updates");
  EXPECT_EQ(LookupMethod("delete")->troublesome_field, "deletes");
  EXPECT_EQ(LookupMethod("Find"), nullptr);
  EXPECT_EQ(LookupMethod("hello"), nullptr);
}

}  // namespace
}  // namespace qs::proto::mongo::parsebson
