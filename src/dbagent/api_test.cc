// The high-rate events and the digest and tag announcements as the API stand-in receives them,
// sent through the real API client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "api_standin.h"
#include "apiclient/client.h"
#include "dbagent/digestqueue.h"
#include "dbagent/tags.h"
#include "dbagent/tracker.h"

namespace qs::dbagent {
namespace {

using namespace std::chrono_literals;

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new tools::ApiStandin(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    setenv("SSL_CERT_FILE", api_->CaFile().c_str(), 1);
    apiclient::SetBaseURI(api_->BaseURI());
    api_->ClearRequests();
    api_->SetRules("[]");
    client_ = apiclient::NewClient("tok");
    client_->SetTimeout(5s);
  }
  std::function<std::expected<void, core::Error>(const apiclient::Event&)> Create() {
    return [c = client_](const apiclient::Event& ev) -> std::expected<void, core::Error> {
      if (auto r = c->Events.Create(ev); !r) return std::unexpected(r.error());
      return {};
    };
  }
  static tools::ApiStandin* api_;
  std::shared_ptr<apiclient::Client> client_;
};
tools::ApiStandin* ApiTest::api_ = nullptr;

bool IsEvent(const nlohmann::json& r, const std::string& type) {
  return r["method"] == "POST" && r["path"] == "/api/v2/events" && r["json"].is_object() && r["json"]["type"] == type;
}

TEST_F(ApiTest, HighDistinctQueryRateOnAFlood) {
  std::int64_t now = 90 * 20000;
  TrackerSettings s;
  s.host_id = 12;
  s.increase_level = [] { return true; };
  s.send_event = DetachedEventSender(Create(), QueryRateEventFailed);
  s.now = [&] { return core::WallTime(std::chrono::seconds(now)); };
  Tracker t(s);
  // 50 new query families a second for six minutes.
  for (int sec = 0; sec <= 4 * 90; ++sec, ++now) {
    for (int i = 0; i < 50; ++i) t.Add(kStateDigestQueued);
  }
  const auto sample = t.Tick(s.now());
  EXPECT_EQ(sample.Points.at("agents.qs_durid_odido.digests.high_rate").Value, 1);
  ASSERT_TRUE(api_->WaitFor([](const nlohmann::json& r) { return IsEvent(r, "High Distinct Query Rate"); }, 10s));
  for (const auto& r : api_->Requests()) {
    if (!IsEvent(r, "High Distinct Query Rate")) continue;
    EXPECT_EQ(r["json"]["level"], "warn");
    EXPECT_EQ(r["json"]["metric"], "agents.qs_durid_odido.digests.avg_tput");
    EXPECT_TRUE(r["json"]["message"].get<std::string>().starts_with("High distinct query rate detected at ~50.0 new"));
  }
}

TEST_F(ApiTest, HighDistinctTagRateEvent) {
  HighTagRateSettings s;
  s.host_id = 12;
  s.hook = [](const std::string&, bool& tagging) { tagging = false; };
  s.send_event = DetachedEventSender(Create(), {});
  std::vector<std::string> families;
  for (int i = 0; i < 200; ++i) families.push_back("req." + std::to_string(i));
  bool tagging = true;
  EXPECT_TRUE(HandleHighTagRate(families, tagging, s));
  ASSERT_TRUE(api_->WaitFor([](const nlohmann::json& r) { return IsEvent(r, "High Distinct Tag Rate"); }, 10s));
}

TEST_F(ApiTest, DigestBatchesAndARetriedTagReport) {
  core::Queue<core::WallTime> ticks(0);
  auto q = NewDigestQueue({.queue_size = 100, .set_capacity = 1000, .obfuscation = 0},
                          [c = client_](const std::vector<apiclient::Query>& r) -> std::expected<void, core::Error> {
                            if (auto x = c->Queries.BulkCreate(r); !x) return std::unexpected(x.error());
                            return {};
                          },
                          ticks);
  ASSERT_TRUE(q);
  for (std::uint64_t id = 1; id <= 80; ++id) ASSERT_EQ((*q)->QueueQueryDigest(id, "find t" + std::to_string(id)), 1);
  ASSERT_TRUE(ticks.Put(core::WallClock::now()));
  for (int i = 0; i < 10000 && (*q)->TicksHandled() == 0; ++i) std::this_thread::sleep_for(1ms);
  (*q)->Close();
  std::vector<std::size_t> sizes;
  for (const auto& r : api_->Requests()) {
    if (r["method"] == "PUT" && r["path"] == "/api/v2/queries") sizes.push_back(r["json"].size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 16}));

  api_->ClearRequests();
  api_->SetRules(R"([{"path": "/queries$", "status": 500, "times": 1}])");
  apiclient::Query rec;
  rec.Id = 5;
  rec.Tags.emplace();
  (*rec.Tags)["app"] = {"web"};
  SendTags({rec}, [c = client_](const std::vector<apiclient::Query>& r) -> std::expected<void, core::Error> {
    if (auto x = c->Queries.BulkCreate(r); !x) return std::unexpected(x.error());
    return {};
  });
  int puts = 0;
  for (const auto& r : api_->Requests()) {
    if (r["method"] == "PUT" && r["path"] == "/api/v2/queries") {
      ++puts;
      EXPECT_EQ(r["json"][0]["tags"]["app"][0], "web");
    }
  }
  EXPECT_EQ(puts, 2) << "the failed report was tried once more";
}

}  // namespace
}  // namespace qs::dbagent
