// The digest's shape cache must never change an event: every capture of the corpus is replayed
// with the cache off, then twice with it on (the second time every shape is already known), at
// several digest levels and length limits, and every event (its events-file line and its full
// text) must be the same byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bson/bson.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/document.h"
#include "proto/mongo/events_file.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/oracle_testutil.h"
#include "proto/mongo/parsebson/parsebson.h"
#include "proto/mongo/replay_testutil.h"
#include "proto/mongo/testutil.h"

namespace qs::proto::mongo {
namespace {

namespace fs = std::filesystem;

std::uint16_t ServerPort(const fs::path& oracle) {
  for (const auto& r : testutil::ReadOracle(oracle)) {
    if (r["dir"] == "C>S") return static_cast<std::uint16_t>(std::stoi(r["dst"].substr(r["dst"].rfind(':') + 1)));
  }
  return 0;
}

// Every event of one replay, in the order sent: its events-file line and its full text.
std::vector<std::string> Events(const fs::path& pcap, std::uint16_t port) {
  EventQueue q(1 << 20);
  auto r = testutil::Replay(pcap.string(), port, q);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().String());
  q.Close();
  std::vector<std::string> out;
  for (const QueryEventPtr& e : q) out.push_back(EventJSON(*e) + "\n" + e->Text());
  return out;
}

struct Levels {
  std::uint8_t sort, strip;
  std::int64_t max_digest_length;
};

class ShapeCacheTest : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    parsebson::SetShapeCache(true);
    digestlevel::SetLevels(2, 2);
    mongodigest::Configure({});
  }
};

TEST_P(ShapeCacheTest, EventsAreTheSameWithAndWithoutIt) {
  const fs::path dir = QS_CORPUS_DIR;
  const std::string name = GetParam();
  const std::uint16_t port = ServerPort(dir / (name + ".oracle.tsv"));
  ASSERT_NE(port, 0);
  // The default levels, every rung the digest-rate limiter climbs to, none, and a limit that
  // cuts most digest texts (a cut text is cached with its flag).
  const Levels cases[] = {{2, 2, 2048}, {3, 2, 2048}, {3, 3, 2048}, {0, 0, 2048}, {1, 1, 2048}, {2, 1, 30}};
  for (const Levels& c : cases) {
    SCOPED_TRACE("sort " + std::to_string(c.sort) + " strip " + std::to_string(c.strip) + " max-digest-length " +
                 std::to_string(c.max_digest_length));
    digestlevel::SetLevels(c.sort, c.strip);
    mongodigest::Configure({.collapse_prefixes = {}, .max_digest_length = c.max_digest_length});

    parsebson::SetShapeCache(false);
    const auto before = parsebson::ShapeCacheStats();
    const auto off = Events(dir / (name + ".pcap"), port);
    EXPECT_EQ(parsebson::ShapeCacheStats().hits, before.hits);

    parsebson::SetShapeCache(true);
    const auto cold = Events(dir / (name + ".pcap"), port);
    const auto middle = parsebson::ShapeCacheStats();
    const auto warm = Events(dir / (name + ".pcap"), port);
    const auto after = parsebson::ShapeCacheStats();

    ASSERT_FALSE(off.empty());
    ASSERT_EQ(cold.size(), off.size());
    ASSERT_EQ(warm.size(), off.size());
    for (std::size_t i = 0; i < off.size(); ++i) {
      ASSERT_EQ(cold[i], off[i]) << "event " << i << " (first replay with the cache)";
      ASSERT_EQ(warm[i], off[i]) << "event " << i << " (second replay with the cache)";
    }
    // The second replay meets only shapes the first one left: nothing is digested in full but
    // what is too large to keep.
    EXPECT_GT(after.hits - middle.hits, 0u);
    EXPECT_GE(after.hits - middle.hits, middle.hits - before.hits);
  }
}

std::vector<std::string> Captures() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(QS_CORPUS_DIR)) {
    if (e.path().extension() == ".pcap") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Corpus, ShapeCacheTest, ::testing::ValuesIn(Captures()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// Comment tags are values: a shape seen before still takes them from the request at hand, in
// the order the digest would.
TEST(ShapeCacheTags, TakenFromEveryRequest) {
  auto parse = [](std::string_view comment, std::string& text, parsebson::ParseResult& r) {
    // {find: "users", filter: {a: 1}, comment: <comment>, $comment: {app: <comment>}}
    std::string doc;
    auto put32 = [&](std::string& s, std::int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
    auto str = [&](std::string& s, std::string_view n, std::string_view v) {
      s += '\x02';
      s.append(n);
      s += '\0';
      put32(s, static_cast<std::int32_t>(v.size() + 1));
      s.append(v);
      s += '\0';
    };
    std::string filter;
    filter += '\x10';
    filter += "a";
    filter += '\0';
    put32(filter, 1);
    std::string inner;
    str(inner, "app", comment);
    std::string body;
    str(body, "find", "users");
    body += '\x03';
    body += "filter";
    body += '\0';
    put32(body, static_cast<std::int32_t>(filter.size() + 5));
    body += filter;
    body += '\0';
    str(body, "comment", comment);
    body += '\x03';
    body += "$comment";
    body += '\0';
    put32(body, static_cast<std::int32_t>(inner.size() + 5));
    body += inner;
    body += '\0';
    put32(doc, static_cast<std::int32_t>(body.size() + 5));
    doc += body;
    doc += '\0';
    std::vector<bson::Element> els;
    auto d = bson::Document::Parse(std::as_bytes(std::span(doc.data(), doc.size())));
    ASSERT_TRUE(d.has_value());
    d->AppendTo(els);
    ASSERT_EQ(parsebson::ParseBSON(els, text, false, r), parsebson::Outcome::kSuccess);
  };
  auto tags = [](const parsebson::ParseResult& r) {
    std::string s;
    for (const auto& t : r.tags) s += t.name + "=" + t.value + ";";
    return s;
  };
  parsebson::SetShapeCache(true);
  std::string text;
  parsebson::ParseResult first;
  parse("app=web user=Bob", text, first);
  ASSERT_EQ(tags(first).empty(), false);
  for (std::string_view comment : {"app=api", "app=web user=Bob", "a=1 b=2 c=3", "nothing here"}) {
    SCOPED_TRACE(std::string(comment));
    std::string cached_text, full_text;
    parsebson::ParseResult cached, full;
    const auto before = parsebson::ShapeCacheStats();
    parse(comment, cached_text, cached);
    EXPECT_EQ(parsebson::ShapeCacheStats().hits, before.hits + 1);
    parsebson::SetShapeCache(false);
    parse(comment, full_text, full);
    parsebson::SetShapeCache(true);
    EXPECT_EQ(cached_text, full_text);
    EXPECT_EQ(cached.query_id, full.query_id);
    EXPECT_EQ(tags(cached), tags(full));
    EXPECT_EQ(cached.method, full.method);
    EXPECT_EQ(cached.collection, full.collection);
  }
}

// Requests alike but for one part of their shape, digested as the wire decoder digests them
// (its check outlines the document, and the cache keys by that outline): each one, with the
// cache on and after all the others (twice), must give what it gives with the cache off: text,
// id, flag, names and tags alike.
TEST(ShapeCacheKey, KeepsApartRequestsThatDifferOnlyInShape) {
  using testutil::Doc;
  const Doc x = Doc().I32("x", 1);
  const Doc y = Doc().I32("y", 1);
  auto query = [](const Doc& q) { return Doc().Str("count", "c").Sub("query", q); };
  auto deep = [](std::string_view name) {
    return Doc().Str("count", "c").Sub("query", Doc().Sub("a", Doc().Sub("b", Doc().I32(name, 1))));
  };
  struct Case {
    Doc doc;
    bool find = false;
  };
  const std::vector<Case> cases = {
      // order of fields, at the top and nested
      {Doc().Str("insert", "c").I32("a", 1).I32("b", 1)},
      {Doc().Str("insert", "c").I32("b", 1).I32("a", 1)},
      {query(Doc().I32("a", 1).I32("b", 1))},
      {query(Doc().I32("b", 1).I32("a", 1))},
      // a nested value's class: document, scalar, empty array, array of a scalar, of a document
      {query(Doc().Sub("a", Doc()))},
      {query(Doc().I32("a", 1))},
      {query(Doc().List("a", Doc()))},
      {query(Doc().List("a", Doc().I32("0", 1)))},
      {query(Doc().List("a", Doc().Sub("0", Doc())))},
      // array items up to the first that is not a document
      {query(Doc().List("in", Doc().Sub("0", x).Sub("1", y)))},
      {query(Doc().List("in", Doc().Sub("0", x).Sub("1", x)))},
      {query(Doc().List("in", Doc().Sub("0", x).I32("1", 5).Sub("2", y)))},
      {query(Doc().List("in", Doc().I32("0", 5).Sub("1", x)))},
      // a name three levels down
      {deep("cx")},
      {deep("cy")},
      // a comment's kind: a legacy find's plain "comment" is a field unless it is a scalar
      {Doc().Str("comment", "app=web"), true},
      {Doc().Bin("comment", 0, "app=web"), true},
      {Doc().Bin("comment", 4, "app=web"), true},
      {Doc().Sub("comment", Doc().Str("app", "web")), true},
      {Doc().Str("find", "c").Str("comment", "app=web")},
      {Doc().Str("find", "c").I32("comment", 5)},
      {Doc().Str("find", "c").Sub("comment", Doc().Str("app", "web"))},
      // which field holds the tags, around the collection a getMore takes out
      {Doc().I64("getMore", 7).Str("collection", "c").Str("comment", "app=web").I32("batchSize", 1)},
      {Doc().I64("getMore", 7).Str("comment", "app=web").Str("collection", "c").I32("batchSize", 1)},
      {Doc().I64("getMore", 7).I32("batchSize", 1).Str("comment", "app=web").Str("collection", "c")},
      {Doc().I64("getMore", 7).I32("collection", 1).Str("comment", "app=web")},
      // the command inside a legacy wrapper, and what follows the wrapper
      {Doc().Sub("$query", Doc().Str("count", "c").I32("x", 1)).Sub("q", x)},
      {Doc().Sub("$query", Doc().Str("count", "c")).I32("q", 1)},
      {Doc().Sub("$query", Doc().Str("find", "c")).I32("q", 1)},
  };
  auto digest = [](const Case& c) {
    const std::string bytes = c.doc.Bytes();
    QueryDigest d;
    std::int32_t len = 0;
    getQuery(std::as_bytes(std::span(bytes.data(), bytes.size())), c.find, d, len);
    std::string out = std::string(d.view) + "|" + d.parsed.method + "|" + d.parsed.collection + "|" + d.parsed.args +
                      "|" + d.parsed.wrapped + "|" + std::to_string(d.parsed.flag) + "|" +
                      std::to_string(d.parsed.query_id.value_or(0)) + "|";
    for (const auto& t : d.parsed.tags) out += t.name + "=" + t.value + ";";
    return out;
  };
  for (const Levels& l : {Levels{2, 2, 2048}, Levels{0, 0, 2048}, Levels{3, 1, 2048}, Levels{1, 0, 24}}) {
    SCOPED_TRACE("sort " + std::to_string(l.sort) + " strip " + std::to_string(l.strip) + " max-digest-length " +
                 std::to_string(l.max_digest_length));
    digestlevel::SetLevels(l.sort, l.strip);
    mongodigest::Configure({.collapse_prefixes = {}, .max_digest_length = l.max_digest_length});
    parsebson::SetShapeCache(false);
    std::vector<std::string> want;
    for (const Case& c : cases) want.push_back(digest(c));
    parsebson::SetShapeCache(true);
    const auto before = parsebson::ShapeCacheStats().hits;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(digest(cases[i]), want[i]) << "case " << i << " round " << round;
    }
    EXPECT_GE(parsebson::ShapeCacheStats().hits - before, cases.size() - 1);
  }
  parsebson::SetShapeCache(true);
  digestlevel::SetLevels(2, 2);
  mongodigest::Configure({});
}

}  // namespace
}  // namespace qs::proto::mongo
