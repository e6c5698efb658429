#include "proto/mongo/events_file.h"
#include "proto/mongo/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/lastwrite.h"

namespace qs::proto::mongo {
namespace {

QueryEventPtr Sample() {
  auto e = std::make_shared<QueryEvent>();
  e->SetQueryID(0xd0b8165f339b6111ull);
  e->SetDatabase("shop");
  e->SetCollection("users");
  e->SetOrigin("[::1]:40000");
  e->SetServer("[::1]:27017");
  e->SetUser("alice");
  e->SetAction(ActionKind::kQuery);
  e->SetVerb("find");
  e->SetDigest("users.find(filter:{name:?})");
  e->SetError("2");
  e->SetWarnings(1);
  e->SetDigestIsTruncated(true);
  e->SetItsAfind(true);
  e->SetTextEmptyReason("payload-too-long");
  e->SetTags({{"app", "web\"1\n"}, {"user", std::string("b\xff", 2)}});
  e->SetTimestamp(QueryEvent::Timestamp(std::chrono::microseconds(1797308384376678)));
  e->SetDuration(std::chrono::nanoseconds(3808000));
  return e;
}

TEST(EventsFileTest, OneJSONObjectWithEveryField) {
  auto j = nlohmann::json::parse(EventJSON(*Sample()));
  EXPECT_EQ(j["query"], "d0b8165f339b6111");
  EXPECT_EQ(j["database"], "shop");
  EXPECT_EQ(j["collection"], "users");
  EXPECT_EQ(j["origin"], "[::1]:40000");
  EXPECT_EQ(j["server"], "[::1]:27017");
  EXPECT_EQ(j["user"], "alice");
  EXPECT_EQ(j["action"], "query");
  EXPECT_EQ(j["verb"], "find");
  EXPECT_EQ(j["digest"], "users.find(filter:{name:?})");
  EXPECT_EQ(j["errors"], "2");
  EXPECT_EQ(j["warnings"], 1);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["itsAfind"], true);
  EXPECT_EQ(j["textEmptyReason"], "payload-too-long");
  ASSERT_EQ(j["tags"].size(), 2u);
  EXPECT_EQ(j["tags"][0]["name"], "app");
  EXPECT_EQ(j["tags"][0]["value"], "web\"1\n");
  EXPECT_EQ(j["tags"][1]["value"], "b\xef\xbf\xbd");  // not UTF-8: replaced
  EXPECT_EQ(j["timestamp_us"], 1797308384376678);
  EXPECT_EQ(j["duration_ns"], 3808000);
}

// Text from the wire goes out as valid UTF-8 whatever it held: every byte of a sequence that is
// not a Unicode scalar value becomes U+FFFD, and valid sequences pass unchanged.
TEST(EventsFileTest, TextThatIsNotUTF8IsReplacedBytewise) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xc3\xa9", "\xc3\xa9"},                    // 2 bytes
      {"\xe2\x82\xac", "\xe2\x82\xac"},          // 3 bytes
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // 4 bytes
      {"\xf5\x80\x80", r + r + r},                 // no lead byte above f4
      {"\xff\x80\x80", r + r + r},
      {"\xc0\xaf", r + r},                          // overlong
      {"\xed\xa0\x80", r + r + r},                 // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xe2\x82", r + r},                          // cut short
  };
  for (const auto& c : cases) {
    auto e = std::make_shared<QueryEvent>();
    e->SetDatabase(c.in);
    auto j = nlohmann::json::parse(EventJSON(*e));
    EXPECT_EQ(j["database"], c.out) << c.in.size();
  }
}

TEST(EventsFileTest, WriterWritesAndHandsOn) {
  const auto path = std::filesystem::path(testing::TempDir()) / "events_file_test.jsonl";
  auto w = EventsFileWriter::Open(path.string());
  ASSERT_TRUE(w);
  EventQueue in(4), out(16);
  core::Task t = (*w)->Start(in, out);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(in.Put(Sample()));
  in.Close();
  t.Join();
  EXPECT_EQ((*w)->Written(), 10u);
  EXPECT_TRUE(out.IsClosed());
  EXPECT_EQ(out.Len(), 10u);
  std::ifstream f(path);
  int lines = 0;
  for (std::string l; std::getline(f, l); ++lines) EXPECT_EQ(nlohmann::json::parse(l)["verb"], "find");
  EXPECT_EQ(lines, 10);

  auto bad = EventsFileWriter::Open("/nonexistent-dir/x.jsonl");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().String().find("/nonexistent-dir/x.jsonl"), std::string::npos);
}

// A stop signal's way out comes in the middle of a burst (the writer busy, lines kept): after
// the last write the file holds whole lines only, exactly the events counted as written, and
// nothing is added afterwards.
TEST(EventsFileTest, TheLastWriteLeavesWholeLinesMidBurst) {
  const auto path = std::filesystem::path(testing::TempDir()) / "events_file_burst.jsonl";
  auto w = EventsFileWriter::Open(path.string());
  ASSERT_TRUE(w);
  // A burst long enough that the way out comes while it is being written, even when the writer
  // has a core to itself.
  constexpr int kBurst = 40000;
  EventQueue in(kBurst + 16);
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(in.Put(Sample()));
  core::Task t = (*w)->Start(in, EventQueue());
  while ((*w)->Written() == 0) std::this_thread::yield();
  EXPECT_TRUE(core::RunLastWrites(std::chrono::seconds(5)).empty());
  const std::uint64_t written = (*w)->Written();
  EXPECT_LT(written, static_cast<std::uint64_t>(kBurst)) << "the burst was over before the way out";

  const auto whole_lines = [&] {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream read;
    read << f.rdbuf();
    const std::string text = read.str();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
    std::uint64_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      EXPECT_FALSE(nlohmann::json::parse(text.substr(at, end - at), nullptr, false).is_discarded()) << lines;
      at = end + 1;
    }
    return lines;
  };
  EXPECT_EQ(whole_lines(), written);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(in.Put(Sample()));
  in.Close();
  t.Join();
  EXPECT_EQ(whole_lines(), written);
}

TEST(EventsFileTest, EventsPathWithAndWithoutFile) {
  EventQueue direct(8);
  auto plain = EventsPath::Start("", direct);
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->Input() == direct);
  (*plain)->Close();
  EXPECT_TRUE(direct.IsClosed());

  const auto path = std::filesystem::path(testing::TempDir()) / "events_path_test.jsonl";
  EventQueue events(8);
  auto tee = EventsPath::Start(path.string(), events);
  ASSERT_TRUE(tee);
  EXPECT_FALSE((*tee)->Input() == events);
  ASSERT_TRUE((*tee)->Input().Put(Sample()));
  (*tee)->Close();
  EXPECT_TRUE(events.IsClosed());
  EXPECT_EQ(events.Len(), 1u);
  EXPECT_FALSE(EventsPath::Start("/nonexistent-dir/e.jsonl", EventQueue(8)));

  // The factory's decoders are fresh and cleared.
  auto h = NewHandlerFactory(events)();
  ASSERT_NE(h, nullptr);
}

}  // namespace
}  // namespace qs::proto::mongo
