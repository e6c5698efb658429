#include "opsview/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/testing/child/child.h"

namespace qs::opsview {
namespace {

std::string Fetch(int port, const std::string& method, const std::string& path) {
  return core::testing::HttpExchange(static_cast<std::uint16_t>(port), method, path);
}

TEST(ParseListenTest, Cases) {
  const struct {
    std::string in;
    bool ok;
    bool loopback;
    std::string civet;
  } cases[] = {
      {"127.0.0.1:9216", true, true, "127.0.0.1:9216"},
      {":9216", true, true, "127.0.0.1:9216"},
      {"localhost:9216", true, true, "127.0.0.1:9216"},
      {"[::1]:9216", true, true, "[::1]:9216"},
      {"0.0.0.0:9216", true, false, "0.0.0.0:9216"},
      {"10.1.2.3:80", true, false, "10.1.2.3:80"},
      {"127.0.0.1", false, false, ""},
      {"127.0.0.1:0", false, false, ""},
      {"127.0.0.1:65536", false, false, ""},
      {"127.0.0.1:92x", false, false, ""},
      {"example.org:9216", false, false, ""},
      {"[::1:9216", false, false, ""},
      {"[nope]:9216", false, false, ""},
  };
  for (const auto& c : cases) {
    const auto a = ParseListen(c.in);
    ASSERT_EQ(a.has_value(), c.ok) << c.in;
    if (!a) continue;
    EXPECT_EQ(a->loopback, c.loopback) << c.in;
    EXPECT_EQ(a->civet, c.civet) << c.in;
  }
}

TEST(ServerTest, ServesTheThreePagesAndNothingElse) {
  auto pub = std::make_shared<dbagent::SnapshotPublisher>(10);
  dbagent::familyStats st;
  st.Count = 3;
  st.Duration = 3'000'000;
  pub->AddQuery({.action = 'q', .query = 42, .verb = "find", .database = "shop", .collection = "items", .digest = "d"}, st);
  pub->AddTotals(st);
  pub->Publish(core::WallClock::now(), 3);
  const int port = core::testing::FreePort();
  auto addr = ParseListen("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(addr);
  auto srv = Server::Start(*addr, {.snapshot = [pub] { return pub->Latest(); },
                                   .health = {[](std::vector<HealthPoint>& h) {
                                     h.push_back({"qs_durid_odido_test_total", "a test", HealthPoint::Kind::kCounter,
                                                  {{"device", "lo"}}, 7});
                                   }}});
  ASSERT_TRUE(srv) << srv.error().String();

  const std::string metrics = Fetch(port, "GET", "/metrics");
  EXPECT_NE(metrics.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(metrics.find("qs_durid_odido_query_requests_total{query_id=\"000000000000002a\""), std::string::npos);
  EXPECT_NE(metrics.find("qs_durid_odido_test_total{device=\"lo\"} 7"), std::string::npos) << metrics;
  EXPECT_NE(Fetch(port, "GET", "/").find("<table id=\"families\">"), std::string::npos);
  EXPECT_NE(Fetch(port, "GET", "/api/families").find("\"query_id\":\"000000000000002a\""), std::string::npos);
  EXPECT_NE(Fetch(port, "POST", "/metrics").find("HTTP/1.1 405"), std::string::npos);
  EXPECT_NE(Fetch(port, "GET", "/etc/passwd").find(" 404 "), std::string::npos);
  EXPECT_EQ(srv.value()->Requests(), 4u);

  // A second listener on the same port is refused, not silently absent.
  EXPECT_FALSE(Server::Start(*addr, {}));
}

// Scrapes while the statistics task publishes: every scrape sees one whole snapshot (its family
// count and its totals agree), never a half-written one.
TEST(ServerTest, ScrapesDuringPublicationSeeWholeSnapshots) {
  auto pub = std::make_shared<dbagent::SnapshotPublisher>(1000);
  const int port = core::testing::FreePort();
  auto srv = Server::Start(*ParseListen("127.0.0.1:" + std::to_string(port)),
                           {.snapshot = [pub] { return pub->Latest(); }, .health = {}});
  ASSERT_TRUE(srv) << srv.error().String();
  std::thread publisher([pub] {
    for (std::uint64_t second = 1; second <= 300; ++second) {
      dbagent::familyStats st;
      st.Count = 1;
      st.Duration = 1000;
      pub->AddQuery({.action = 'q', .query = second, .verb = "find", .database = "shop", .collection = "c", .digest = "d"},
                    st);
      pub->AddTotals(st);
      pub->Publish(core::WallClock::now(), second);
    }
  });
  int checked = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string m = Fetch(port, "GET", "/metrics");
    const std::string key = "\nqs_durid_odido_queries_total ";
    const auto at = m.find(key);
    ASSERT_NE(at, std::string::npos) << m;
    const long total = std::stol(m.substr(at + key.size()));
    long rows = 0;
    for (auto p = m.find("qs_durid_odido_query_requests_total{"); p != std::string::npos;
         p = m.find("qs_durid_odido_query_requests_total{", p + 1)) {
      ++rows;
    }
    EXPECT_EQ(rows, total);
    ++checked;
  }
  publisher.join();
  EXPECT_EQ(checked, 40);
}

}  // namespace
}  // namespace qs::opsview
