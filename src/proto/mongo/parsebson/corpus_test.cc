// Real commands: the documents real drivers sent in the capture corpus, checked against the
// drivers' own record of what they sent (*.truth.jsonl).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "bson/bson.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/mongodigest/bson_stringer.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/parsebson/corpus_reader.h"
#include "proto/mongo/parsebson/parsebson.h"

namespace qs::proto::mongo::parsebson {
namespace {

using core::digest::Tag;
using testing::CorpusRequest;

constexpr const char* kCaptures[] = {"s1_varied", "s2_concurrent", "s3_pymongo_legacy", "s4_pymongo_modern",
                                     "s5_raw_checksum"};

std::vector<CorpusRequest> Load(const std::string& name) {
  std::string err;
  auto reqs = testing::ReadCorpusRequests(std::string(QS_CORPUS_DIR) + "/" + name + ".pcap", &err);
  EXPECT_EQ(err, "");
  return reqs;
}

struct Digested {
  Outcome outcome;
  std::string text;
  ParseResult r;
  bool find;
};

Digested DigestOf(const CorpusRequest& req) {
  Digested d;
  std::vector<bson::Element> elems = req.elements;
  d.find = req.opcode == 2004 && !req.ns.ends_with(".$cmd");
  d.outcome = ParseBSON(elems, d.text, d.find, d.r);
  return d;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The tags a comment should give, worked out from the driver's record of it.
std::vector<Tag> ExpectedTags(const std::string& comment) {
  std::vector<Tag> tags;
  auto add = [&](const std::string& n, const std::string& v) {
    Tag t{mongodigest::DigestString(n), mongodigest::DigestString(v)};
    if (!t.name.empty() && !t.value.empty()) tags.push_back(t);
  };
  if (!comment.empty() && comment[0] == '{') {
    const auto j = nlohmann::ordered_json::parse(comment);
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) add(k, v.get<std::string>());
    }
    return tags;
  }
  size_t start = 0;
  while (start <= comment.size()) {
    size_t end = comment.find(' ', start);
    if (end == std::string::npos) end = comment.size();
    const std::string piece = comment.substr(start, end - start);
    const size_t eq = piece.find('=');
    if (eq != std::string::npos && piece.find('=', eq + 1) == std::string::npos) {
      add(piece.substr(0, eq), piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return tags;
}

// Every request document of every capture is read, and every one digests or is declined
// for a stated reason; never a failure.
TEST(Corpus, EveryRequestDigests) {
  size_t total = 0;
  for (const char* cap : kCaptures) {
    const auto reqs = Load(cap);
    EXPECT_GT(reqs.size(), 5u) << cap;
    for (const auto& req : reqs) {
      ++total;
      ASSERT_TRUE(bson::Document::Parse(req.Doc())) << cap << " " << req.request_id;
      const Digested d = DigestOf(req);
      EXPECT_EQ(d.outcome, Outcome::kSuccess) << cap << " " << req.request_id << " " << d.text;
      EXPECT_FALSE(d.text.empty());
      EXPECT_EQ(d.text.back(), ')');
      EXPECT_FALSE(d.r.flag);
    }
  }
  EXPECT_GT(total, 1000u);
}

// The verb and the tags agree with what the driver says it sent.
TEST(Corpus, AgreesWithTheDriversRecord) {
  size_t matched = 0, with_tags = 0;
  for (const char* cap : kCaptures) {
    std::multimap<int64_t, nlohmann::json> truth;
    std::ifstream in(std::string(QS_CORPUS_DIR) + "/" + cap + ".truth.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["event"] == "started") truth.emplace(j["requestId"].get<int64_t>(), j);
    }
    for (const auto& req : Load(cap)) {
      const auto [lo, hi] = truth.equal_range(req.request_id);
      std::vector<nlohmann::json> same;
      const std::string first = req.elements.empty() ? "" : Lower(std::string(req.elements[0].name()));
      for (auto it = lo; it != hi; ++it) {
        const std::string cmd = Lower(it->second["commandName"].get<std::string>());
        const bool legacy_find = req.opcode == 2004 && !req.ns.ends_with(".$cmd") && cmd == "find";
        if (cmd == first || legacy_find) same.push_back(it->second);
      }
      if (same.empty()) continue;
      ++matched;
      const Digested d = DigestOf(req);
      ASSERT_EQ(d.outcome, Outcome::kSuccess) << cap << " " << req.request_id;
      const std::string cmd = Lower(same[0]["commandName"].get<std::string>());
      const std::string want = LookupMethod(cmd) != nullptr ? cmd : mongodigest::DigestString(cmd);
      EXPECT_EQ(d.r.method, want) << cap << " " << req.request_id;
      if (same.size() != 1) continue;
      const auto& c = same[0]["comment"];
      const std::vector<Tag> tags = c.is_string() ? ExpectedTags(c.get<std::string>()) : std::vector<Tag>{};
      EXPECT_EQ(d.r.tags, tags) << cap << " " << req.request_id << " " << d.text;
      if (!tags.empty()) ++with_tags;
    }
  }
  EXPECT_GT(matched, 1000u);
  EXPECT_GT(with_tags, 100u);
}

// Digest texts of commands real drivers sent, at the default levels.
TEST(Corpus, KnownDigests) {
  std::set<std::string> seen;
  std::map<std::string, std::string> args;
  for (const char* cap : kCaptures) {
    for (const auto& req : Load(cap)) {
      const Digested d = DigestOf(req);
      seen.insert(d.text);
      if (!d.r.args.empty()) args[d.text] = d.r.args;
    }
  }
  const char* expected[] = {
      // node driver over OP_MSG: $db, lsid and $clusterTime never show
      "ping()",
      "buildinfo()",
      "orders.drop()",
      "orders.insert(comment:?, documents:?, ordered:?)",
      "orders.find(batchsize:?, comment:?, filter:{qty:{$gte:?}}, sort:{qty:?})",
      "orders.getmore(batchsize:?, comment:?)",
      "orders.killcursors(cursors:?)",
      "orders.createindexes(indexes:{name:?, key:{user:?, qty:?}})",
      "orders.update(comment:?, ordered:?, updates:?)",
      "orders.aggregate(pipeline:{$match:{qty:{$gt:?}}}, {$group:{_id:?, total:{$sum:?}, n:{$sum:?}}}, {$sort:{total:?}}, "
      "comment:?, cursor:{batchsize:?})",
      "definitelynotacommand(comment:?)",
      "endsessions()",
      // the handshake of a legacy client, and of a current one
      "ismaster(hellook:?, client:{application:{name:?}, driver:{name:?, version:?}, platform:?, os:{name:?, "
      "architecture:?, version:?, type:?}, env:{container:{runtime:?}}}, compression:?)",
      // pymongo 3.11 over OP_QUERY: a legacy find with its $comment, commands on $cmd
      "find($comment:?, $query:{age:{$gt:?}})",
      "people.insert(documents:?, ordered:?)",
      "people.count(query:{age:{$gt:?}})",
      "people.findandmodify(new:?, query:{_id:?}, update:?, upsert:?)",
      "people.aggregate(pipeline:{$match:{age:{$gt:?}}}, {$group:{_id:?, n:{$sum:?}}}, cursor:{})",
  };
  for (const char* e : expected) EXPECT_TRUE(seen.contains(e)) << e;
  EXPECT_EQ(args["orders.killcursors(cursors:?)"].find_first_not_of("0123456789,"), std::string::npos);
}

// The sample text of every request renders and its arguments read as JSON.
TEST(Corpus, EverySampleTextIsJson) {
  size_t n = 0;
  for (const char* cap : kCaptures) {
    for (const auto& req : Load(cap)) {
      // The decoder's order: capture the list, digest it (which reorders it), then name it.
      const bool find = req.opcode == 2004 && !req.ns.ends_with(".$cmd");
      std::vector<bson::Element> elems = req.elements;
      auto s = req.opcode == 2013 ? mongodigest::BsonStringer::FromElements(req.body, elems, req.Doc(), "", "", false)
                                  : mongodigest::BsonStringer::FromBytes(req.Doc(), "", "", find);
      std::string text;
      ParseResult res;
      ParseBSON(elems, text, find, res);
      s.SetNames(res.collection, res.wrapped);
      const auto r = s.Render();
      if (req.elements.empty()) {
        EXPECT_EQ(r.text, "");  // a legacy find with an empty filter has no text
        continue;
      }
      ASSERT_FALSE(r.text.empty()) << cap << " " << req.request_id;
      const size_t open = r.text.find('(');
      ASSERT_NE(open, std::string::npos);
      ASSERT_EQ(r.text.back(), ')');
      const std::string args = r.text.substr(open + 1, r.text.size() - open - 2);
      if (args.starts_with('"')) continue;  // a lone string argument
      EXPECT_TRUE(nlohmann::json::accept("[" + args + "]")) << r.text;
      ++n;
    }
  }
  EXPECT_GT(n, 1000u);
}

// A request digested with the outline its check wrote (which keys the cache by that outline)
// and by walking its fields gives the same results either way, and each way is answered from
// the cache from its second time on exactly when the other is (the digest settings'
// generation changes between the two orders, so each starts from no shape). At the default levels and at the levels that make fields
// opaque.
TEST(Corpus, ShapeFromOutlineIsTheWalkedShape) {
  struct Levels {
    uint8_t sort, strip;
  };
  size_t hits = 0, n = 0;
  SetShapeCache(true);
  for (const Levels lv : {Levels{2, 2}, Levels{3, 3}, Levels{0, 0}}) {
    digestlevel::SetLevels(lv.sort, lv.strip);
    for (const bool outline_first : {false, true}) {
      mongodigest::Configure({});  // a new generation: no shape is known
      for (const char* cap : kCaptures) {
        for (const auto& req : Load(cap)) {
          const bool find = req.opcode == 2004 && !req.ns.ends_with(".$cmd");
          std::vector<bson::Element> listed;
          bson::Outline outline;
          ASSERT_TRUE(bson::Document::ParseInto(req.Doc(), listed, outline)) << cap << " " << req.request_id;
          struct Run {
            Outcome outcome;
            std::string text;
            ParseResult r;
            bool hit;
          };
          auto run = [&](bool with_outline) {
            Run x;
            std::vector<bson::Element> elems = listed;
            const auto before = ShapeCacheStats().hits;
            x.outcome = ParseBSON(elems, x.text, find, x.r, with_outline ? &outline : nullptr);
            x.hit = ShapeCacheStats().hits != before;
            return x;
          };
          const Run first = run(outline_first);
          const Run again = run(outline_first);   // a hit when the shape was kept at all
          // The outline's key has a form of its own: known from its second time on.
          const Run other_first = run(!outline_first);
          const Run other = run(!outline_first);
          ++n;
          hits += other.hit ? 1 : 0;
          SCOPED_TRACE(std::string(cap) + " " + std::to_string(req.request_id) + " " + first.text);
          EXPECT_EQ(other.hit, again.hit);
          for (const Run* x : {&again, &other_first, &other}) {
            EXPECT_EQ(x->outcome, first.outcome);
            EXPECT_EQ(x->text, first.text);
            EXPECT_EQ(x->r.query_id, first.r.query_id);
            EXPECT_EQ(x->r.flag, first.r.flag);
            EXPECT_EQ(x->r.method, first.r.method);
            EXPECT_EQ(x->r.collection, first.r.collection);
            EXPECT_EQ(x->r.args, first.r.args);
            EXPECT_EQ(x->r.tags, first.r.tags);
          }
        }
      }
    }
  }
  digestlevel::SetLevels(2, 2);
  mongodigest::Configure({});
  EXPECT_GT(hits, n / 2);
}

// QS_DUMP=1 prints every request's digest and text, for looking at the corpus.
TEST(Corpus, Dump) {
  if (std::getenv("QS_DUMP") == nullptr) GTEST_SKIP();
  for (const char* cap : kCaptures) {
    for (const auto& r : Load(cap)) {
      const Digested d = DigestOf(r);
      std::cout << cap << " " << r.request_id << " op=" << r.opcode << " " << r.ns << " m=" << d.r.method
                << " c=" << d.r.collection << " a=" << d.r.args << " tags=" << d.r.tags.size() << " | " << d.text << "\n";
    }
  }
}

}  // namespace
}  // namespace qs::proto::mongo::parsebson
