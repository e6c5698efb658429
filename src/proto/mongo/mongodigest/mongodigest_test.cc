/*
 * Tests for the identifier digest, the collapse prefixes, the digest length limit and the query
 * id. A table of cases checks that DigestString and AppendDigestString give the same digest, and
 * random inputs check that a digest is never longer than its input. Collapse tests run in a
 * fixture that resets the process-wide settings after each test. QueryID is checked against
 * OpenSSL's EVP MD5, including texts that repeat or nearly repeat, so the per-thread id cache is
 * exercised.
 */
#include "proto/mongo/mongodigest/mongodigest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "log/log.h"

namespace qs::proto::mongo::mongodigest {
namespace {

// One identifier and the digest expected for it.
struct DigestCase {
  std::string in, want;
};

TEST(DigestString, Table) {
  // Hex words are judged after a separator: in "x.deadbeef_y" the run "deadbeef" ends at '_',
  // which is not a letter, so it becomes "?". In "a.1g" the run "1" is followed by the letter 'g',
  // so '1' is read as an ordinary character; it is neither letter nor separator, so "?" ends the
  // digest.
  const DigestCase cases[] = {
      {"Users", "users"},
      {"$db", "$?"},
      {"$clusterTime", "$clustertime"},
      {"_id", "_id"},
      {"a.0.b", "a.?.?"},
      {"items.0.price", "items.?.price"},
      {"amount1", "amount?"},
      {"123abc", "?"},
      {"first name", "first?"},
      {"x.deadbeef_y", "x.?_y"},
      {"user_2023_01", "user_?_?"},
      {"orders-2024-05", "orders-?-?"},
      {"a.1g", "a.?"},
      {"db.coll", "db.coll"},
      {"cache_0f3a9c", "cache_?"},
      // edge cases
      {"$add", "$?"},
      {"$and", "$and"},
      {"_1", "_?"},
      {"__x", "__x"},
      {"a_", "a_"},
      {"a b", "a?"},
      {"", ""},
      {"$readPreference", "$readpreference"},
      {"$comment", "$comment"},
      {"lsid", "lsid"},
      {"x.AB", "x.?"},
      {"x.ABg", "x.abg"},
      {"x._", "x._"},
      {"caf\xc3\xa9", "caf?"},
      {"x.12\xc3\xa9", "x.?"},
      {"a..b", "a..?"},
      {"-", "-"},
      {"_", "_"},
      {"?", "?"},
      {"a?b", "a?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DigestString(c.in), c.want) << c.in;
    // The buffer already holds text, so the digest is written at an offset. The leading-"_" rule
    // counts from the start of the appended identifier, so "_id" stays "_id" here too.
    std::string buf = "prefix.";
    AppendDigestString(buf, c.in);
    EXPECT_EQ(buf, "prefix." + c.want);
  }
}

TEST(DigestString, NeverLongerThanItsInput) {
  // Fixed seed, so failures repeat. Lengths run from 0 to 11, and the alphabet includes a two-byte
  // UTF-8 letter and a space.
  std::mt19937 rng(3);
  const std::string alphabet = "aZf0_-:$. \xc3\xa9g9F";
  for (int i = 0; i < 100000; ++i) {
    std::string s(rng() % 12, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    EXPECT_LE(DigestString(s).size(), s.size()) << s;
  }
}

class CollapseTest : public ::testing::Test {
 protected:
  // Configure({}) restores the defaults, with no prefixes and a limit of 2048, so later tests see
  // the default state.
  void TearDown() override { Configure({}); }
};

TEST_F(CollapseTest, PrefixesCutTheRestOfTheIdentifier) {
  // The empty entry is skipped silently. In "sess:42:x" the output "sess:" ends with a prefix and
  // more input follows, so "?" is written and the rest is dropped. Matching is on the lower-cased
  // output suffix, so "xtmp_abc" and "TMP_abc" collapse too.
  Configure({.collapse_prefixes = {"tmp_", "", "sess:"}});
  const DigestCase cases[] = {
      {"tmp_abc", "tmp_?"},
      {"x.tmp_abc", "x.tmp_?"},
      {"xtmp_abc", "xtmp_?"},
      {"tmp_", "tmp_"},  // a separator at the very end never collapses
      {"TMP_abc", "tmp_?"},
      {"sess:42:x", "sess:?"},
      {"tmp-abc", "tmp-?"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestString(c.in), c.want) << c.in;
}

TEST_F(CollapseTest, PrefixesMustEndInASeparator) {
  log::ScopedCapture cap;
  Configure({.collapse_prefixes = {"tmp_", "bad", "", "Up$"}});
  ASSERT_EQ(CollapsePrefixes().size(), 2u);
  EXPECT_EQ(CollapsePrefixes()[0], "tmp_");
  EXPECT_EQ(CollapsePrefixes()[1], "Up$");
  // The warning prints the whole configured list, empty entry included, which gives the double
  // space.
  EXPECT_NE(cap.Text().find("invalid collapsible prefix in [tmp_ bad  Up$]"), std::string::npos) << cap.Text();
  // Upper-case prefixes never match the lower-cased output.
  EXPECT_EQ(DigestString("Up$x"), "up$x");
  cap.Clear();
  // An empty entry alone is not a rejection, so no warning is logged.
  Configure({.collapse_prefixes = {"", "a."}});
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(CollapseTest, LengthLimit) {
  // Zero, negative and over-ceiling values all become 65000.
  const std::pair<int64_t, size_t> cases[] = {{2048, 2048}, {10, 10}, {0, 65000}, {-1, 65000}, {65000, 65000}, {65001, 65000}};
  for (const auto& [in, want] : cases) {
    Settings st;
    st.max_digest_length = in;
    Configure(st);
    EXPECT_EQ(MaxDigestLength(), want) << in;
  }
  Settings st;
  st.max_digest_length = 5;
  Configure(st);
  // A text exactly at the limit is left alone; only longer text is cut.
  std::string t = "12345";
  EXPECT_FALSE(CutToMaxDigestLength(t));
  t = "123456";
  EXPECT_TRUE(CutToMaxDigestLength(t));
  EXPECT_EQ(t, "12345");
}

TEST(QueryID, Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "900150983cd24fb0"},
      {"users.find(filter:{age:{$gt:?}, name:?}, limit:?)", "d0b8165f339b6111"},
      {"", "d41d8cd98f00b204"},
      {"kill cursors", "e059bfb297bde0ec"},
  };
  // QueryIDString pads to 16 digits, as the check of id 1 shows.
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryIDString(QueryID(in)), want) << in;
  EXPECT_EQ(QueryID("abc"), 0x900150983cd24fb0ull);
  EXPECT_EQ(QueryIDString(1), "0000000000000001");
}

TEST(QueryID, AgreesWithEvpMd5) {
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // Random bytes, NULs included, up to 299 long; all are short enough for the cache to keep.
    std::string s(rng() % 300, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr), 1);
    uint64_t want = 0;
    for (int k = 0; k < 8; ++k) want = want << 8 | md[k];
    EXPECT_EQ(QueryID(s), want);
  }
}

// Ids of recent texts are remembered per thread: texts that repeat, that differ from each
// other in one byte only, more of them than are remembered, and texts too long to remember all
// keep their own MD5.
TEST(QueryID, RepeatedAndNearlyEqualTextsKeepTheirOwnIds) {
  // The reference id: the first eight MD5 bytes, read big-endian.
  auto md5 = [](const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = id << 8 | md[i];
    return id;
  };
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  // 800 texts, more than the 256 slots. Up to 699 appended bytes push some past the 512-byte keep
  // limit, and each pair differs only in its last byte, so a shared slot must be told apart by the
  // full text comparison.
  for (int i = 0; i < 400; ++i) {
    std::string s = "coll" + std::to_string(i % 7) + ".find(filter:{a:?}, limit:?)";
    s.append(rng() % 700, 'x');
    texts.push_back(s);
    s.back() = 'y';  // same length and almost the same bytes
    texts.push_back(s);
  }
  // Later passes look up texts whose ids earlier passes left in the cache, in a different order.
  for (int pass = 0; pass < 3; ++pass) {
    std::shuffle(texts.begin(), texts.end(), rng);
    for (const std::string& t : texts) ASSERT_EQ(QueryID(t), md5(t)) << t.size();
  }
}

}  // namespace
}  // namespace qs::proto::mongo::mongodigest
