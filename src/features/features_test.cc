#include "features/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/panic.h"
#include "core/task.h"
#include "log/log.h"

namespace qs::features {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr uint32_t kStart = 1700000000;

class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    checkin::internal::Reset();
    checkin::internal::SetClock(&clock_);
  }
  void TearDown() override {
    checkin::internal::SetClock(nullptr);
    Reset();
  }
  static void Reset() { internal::Reset(); }
  void At(uint32_t ts) { clock_.Set(core::WallTime(std::chrono::seconds(ts))); }

  core::wallclock::FakeClock clock_{core::WallTime(std::chrono::seconds(kStart))};
};

TEST_F(FeaturesTest, StateChangesAndReports) {
  auto f = Register("Query Metrics", "On-host query metrics");
  EXPECT_TRUE(internal::Dirty());
  EXPECT_EQ(internal::Inspect("Query Metrics").state, ServiceState::kUninitialized);
  Reset();
  f = Register("Query Metrics", "On-host query metrics");

  At(kStart + 5);
  f->SetStateExtra(ServiceState::kTemporaryFailure, Severity::kDefault, "first");
  auto c = internal::Inspect("Query Metrics");
  EXPECT_EQ(c.state, ServiceState::kTemporaryFailure);
  EXPECT_EQ(c.severity, Severity::kWarn);
  EXPECT_EQ(c.extra, "first");
  EXPECT_EQ(c.state_starting_ts, kStart + 5);
  EXPECT_EQ(c.total_reports, 1u);

  // The same state again, with another extra text: only the report counters move.
  At(kStart + 9);
  f->SetStateExtra(ServiceState::kTemporaryFailure, Severity::kDefault, "second");
  c = internal::Inspect("Query Metrics");
  EXPECT_EQ(c.extra, "first");
  EXPECT_EQ(c.state_starting_ts, kStart + 5);
  EXPECT_EQ(c.state_last_ts, kStart + 9);
  EXPECT_EQ(c.total_reports, 2u);

  // A severity change alone is a change.
  f->SetStateExtra(ServiceState::kTemporaryFailure, Severity::kError, "third");
  c = internal::Inspect("Query Metrics");
  EXPECT_EQ(c.severity, Severity::kError);
  EXPECT_EQ(c.extra, "third");

  // Ok clears the extra text; an ok-state override replaces Ok.
  f->SetStateExtra(ServiceState::kOk, Severity::kDefault, "ignored");
  EXPECT_EQ(internal::Inspect("Query Metrics").extra, "");
  f->OverrideOkState(ServiceState::kSetupRequired, Severity::kDefault, "needs credentials");
  f->SetState(ServiceState::kOk);
  c = internal::Inspect("Query Metrics");
  EXPECT_EQ(c.state, ServiceState::kSetupRequired);
  EXPECT_EQ(c.severity, Severity::kWarn);
  EXPECT_EQ(c.extra, "needs credentials");

  f->SetStateIf(ServiceState::kDisabled, ServiceState::kFailed);
  EXPECT_EQ(internal::Inspect("Query Metrics").state, ServiceState::kSetupRequired);
  f->SetStateIfNot(ServiceState::kDisabled, ServiceState::kFailed);
  EXPECT_EQ(internal::Inspect("Query Metrics").state, ServiceState::kFailed);
  EXPECT_EQ(internal::Inspect("Query Metrics").severity, Severity::kError);
}

TEST_F(FeaturesTest, InvalidStatesAreProgrammingErrors) {
  auto f = Register("x", "x");
  for (uint8_t s : {0, 1, 10, 255}) {
    EXPECT_THROW(f->SetState(static_cast<ServiceState>(s)), core::Panic) << int(s);
  }
  EXPECT_THROW(f->SetStateExtra(ServiceState::kOk, static_cast<Severity>(4), ""), core::Panic);
  try {
    f->SetState(ServiceState::kUninitialized);
  } catch (const core::Panic& p) {
    EXPECT_STREQ(p.what(), "invalid state");
  }
}

TEST_F(FeaturesTest, Texts) {
  EXPECT_EQ(StateText(ServiceState::kUninitialized), "Uninitialized");
  EXPECT_EQ(StateText(ServiceState::kTemporaryFailure), "TemporaryFailure");
  EXPECT_EQ(StateText(static_cast<ServiceState>(12)), "?");
  EXPECT_EQ(SeverityText(Severity::kWarn), "warn");
  EXPECT_EQ(SeverityText(Severity::kDefault), "?");
  EXPECT_EQ(SeverityText(static_cast<Severity>(7)), "?");
}

TEST_F(FeaturesTest, MirrorCheckin) {
  auto f = Register("Query Metrics", "On-host query metrics");
  auto pcap = checkin::StartWithTimeout("Pcap", 0s);
  f->MirrorCheckin(*pcap);
  struct Case {
    std::function<void()> report;
    ServiceState state;
    std::string extra;
  };
  const Case cases[] = {
      {[&] { pcap->Ok(); }, ServiceState::kOk, ""},
      {[&] { pcap->Warn("w"); }, ServiceState::kTemporaryFailure, ""},
      {[&] { pcap->Ok(); }, ServiceState::kOk, ""},
      {[&] { pcap->Unfinished("u"); }, ServiceState::kTemporaryFailure, "incorrect or missing db credentials"},
      {[&] { pcap->Ok(); }, ServiceState::kOk, ""},
      {[&] { pcap->Error("e"); }, ServiceState::kTemporaryFailure, ""},
      {[&] { pcap->Exit(); }, ServiceState::kFailed, ""},
  };
  for (const auto& c : cases) {
    c.report();
    EXPECT_EQ(internal::Inspect("Query Metrics").state, c.state);
    EXPECT_EQ(internal::Inspect("Query Metrics").extra, c.extra);
  }
  auto pcap2 = checkin::StartWithTimeout("Pcap2", 0s);
  f->MirrorCheckin(*pcap2);
  pcap2->Exit();
  EXPECT_EQ(internal::Inspect("Query Metrics").state, ServiceState::kCancelled);

  // The statuses a state never stores still map ("Timeout" comes from the watcher).
  log::ScopedCapture cap;
  auto w = checkin::StartWithTimeout("Watched", 100ms);
  auto g = Register("g", "g");
  g->MirrorCheckin(*w);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(internal::Inspect("g").state, ServiceState::kTemporaryFailure);
  EXPECT_EQ(internal::Inspect("g").extra, "timeout");
  w->Exit();
}

// Drives SendLoop tick by tick with a fake clock and a fake publisher.
class SendLoopTest : public FeaturesTest {
 protected:
  void SetUp() override {
    FeaturesTest::SetUp();
    metrics_ = Register("Query Metrics", "On-host query metrics");
    metrics_->SetState(ServiceState::kInitializing);
    samples_ = Register("Query Samples", "Query samples");
    samples_->SetState(ServiceState::kOk);
    loop_ = core::Go("FeatureSendLoop", [this] {
      SendLoop("qs-durid-odido", 42,
               [this](uint64_t host, std::string_view agent, const std::vector<apiclient::AgentFeature>& list)
                   -> std::expected<apiclient::ApiResponse, core::Error> {
                 std::lock_guard lk(mu_);
                 EXPECT_EQ(host, 42u);
                 EXPECT_EQ(agent, "qs-durid-odido");
                 calls_.push_back({now_, list});
                 if (fail_) return std::unexpected(core::Error("HTTP Status Code: 502 Bad Gateway [sending 9 bytes]"));
                 return apiclient::ApiResponse{200, "200 OK", {}};
               },
               ticks_);
    });
  }
  void TearDown() override {
    ticks_.Close();
    loop_.Join();
    FeaturesTest::TearDown();
  }
  // One tick at ts; returns once the loop has finished with it (a rendezvous queue and a
  // following tick from the past, which the loop passes over).
  void Tick(uint32_t ts) {
    {
      std::lock_guard lk(mu_);
      now_ = ts;
    }
    At(ts);
    ASSERT_TRUE(ticks_.Put(core::WallTime(std::chrono::seconds(ts))));
    ASSERT_TRUE(ticks_.Put(core::WallTime(std::chrono::seconds(0))));
  }
  void TicksUntil(uint32_t from, uint32_t to) {
    for (uint32_t t = from; t <= to; ++t) Tick(t);
  }
  std::vector<uint32_t> PublishTimes() {
    std::lock_guard lk(mu_);
    std::vector<uint32_t> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }

  std::shared_ptr<Feature> metrics_, samples_;
  core::Queue<core::WallTime> ticks_{0};
  core::Task loop_;
  std::mutex mu_;
  uint32_t now_ = 0;
  bool fail_ = false;
  std::vector<std::pair<uint32_t, std::vector<apiclient::AgentFeature>>> calls_;
};

TEST_F(SendLoopTest, FirstPublicationNotBefore15sThenChangesAfterSettling) {
  log::ScopedCapture cap;
  TicksUntil(kStart, kStart + 14);
  EXPECT_TRUE(PublishTimes().empty());
  Tick(kStart + 15);
  ASSERT_EQ(PublishTimes(), std::vector<uint32_t>{kStart + 15});
  {
    std::lock_guard lk(mu_);
    const auto& list = calls_[0].second;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "Query Metrics");
    EXPECT_EQ(list[0].State, "Initializing");
    EXPECT_EQ(list[0].Severity, "info");
    EXPECT_EQ(list[1].Name, "Query Samples");
    EXPECT_EQ(list[1].State, "Ok");
    EXPECT_EQ(list[1].Ts, kStart);
  }
  EXPECT_THAT(cap.Text(), HasSubstr("features.SendLoop: []apiclient.AgentFeature{apiclient.AgentFeature{Name:\"Query "
                                    "Metrics\", Description:\"On-host query metrics\", State:\"Initializing\""));

  // Nothing changes: nothing is published.
  TicksUntil(kStart + 16, kStart + 34);
  // The same state again only counts a report.
  samples_->SetState(ServiceState::kOk);
  TicksUntil(kStart + 35, kStart + 60);
  EXPECT_EQ(PublishTimes().size(), 1u);

  // A change 20 s after the publication goes out 3 to 4 s later.
  cap.Clear();
  metrics_->SetState(ServiceState::kOk);
  TicksUntil(kStart + 61, kStart + 70);
  ASSERT_EQ(PublishTimes(), (std::vector<uint32_t>{kStart + 15, kStart + 64}));
  EXPECT_THAT(cap.Text(), HasSubstr("features.SendLoop changed: []apiclient.AgentFeature{apiclient.AgentFeature{"
                                    "Name:\"Query Metrics\", Description:\"On-host query metrics\", State:\"Ok\""));
  EXPECT_THAT(cap.Text(), ::testing::Not(HasSubstr("Query Samples")));
  std::lock_guard lk(mu_);
  EXPECT_EQ(calls_[1].second.size(), 2u) << "the whole list is posted";
}

TEST_F(SendLoopTest, AFailedPublicationIsRetried37sLaterWithTheFullList) {
  {
    std::lock_guard lk(mu_);
    fail_ = true;
  }
  log::ScopedCapture cap;
  TicksUntil(kStart, kStart + 15);
  EXPECT_EQ(PublishTimes(), std::vector<uint32_t>{kStart + 15});
  EXPECT_THAT(cap.Text(), HasSubstr("[WARN] pid["));
  EXPECT_THAT(cap.Text(), HasSubstr("SendLoop error: HTTP Status Code: 502 Bad Gateway [sending 9 bytes]"));
  {
    std::lock_guard lk(mu_);
    fail_ = false;
  }
  TicksUntil(kStart + 16, kStart + 60);
  ASSERT_EQ(PublishTimes(), (std::vector<uint32_t>{kStart + 15, kStart + 52}));
  std::lock_guard lk(mu_);
  EXPECT_EQ(calls_[1].second.size(), 2u);
}

}  // namespace
}  // namespace qs::features
