#include "proto/tcp/sniffer/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "core/signal.h"
#include "core/task.h"
#include "core/wallclock/wallclock.h"
#include "log/log.h"
#include "proto/tcp/sniffer/sniffer.h"

namespace qs::proto::tcp::sniffer {
namespace {

using namespace std::chrono_literals;

// One watchdog on a fake clock with the environment recorded; Minute() moves the clock one
// period and waits until the watchdog has acted on it.
class Harness {
 public:
  explicit Harness(std::string bindings = "lo-127.0.0.1:27017-")
      : clock_(core::WallTime(std::chrono::seconds(1'700'000'000))), bindings_(std::move(bindings)) {
    log::SetLevel(log::kDebug);
    sawRequestPayload = 0;
    sawResponsePayload = 0;
  }
  ~Harness() {
    forever_.Close();
    stop_.Close();
    task_.Join();
    log::SetLevel(log::kInfo);
  }

  void Start(bool withCallback = true) {
    WatchdogEnv env;
    env.clock = &clock_;
    env.bindings = [this] {
      std::lock_guard lk(mu_);
      return bindings_;
    };
    // Breaking the loops runs on a task of its own that may outlive the harness.
    env.nuke = [n = nukes_] { ++*n; };
    env.armExit = [this](core::Duration d) {
      std::lock_guard lk(mu_);
      exits_.push_back(d);
    };
    env.waitForever = [f = forever_] { f.Wait(); };
    WatchdogState state{.ok = [this] { ++oks_; }, .error = [this](std::string_view) { ++errors_; }};
    std::function<void()> cb;
    if (withCallback) cb = [this] { ++callbacks_; };
    task_ = core::Go("watchdog", [this, state, cb, env] {
      Watchdog({}, "127.0.0.1:27017", false, stop_, state, cb, env);
    });
    ASSERT_TRUE(clock_.AwaitWaiters(1, 5s));
  }
  // One period; true when the watchdog went back to waiting (false: it decided to exit).
  bool Minute() {
    clock_.Advance(60s);
    for (int i = 0; i < 500; ++i) {
      if (clock_.Waiters() == 1) return true;
      if (!Exits().empty()) return false;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the watchdog neither waited again nor decided to exit";
    return false;
  }
  void SetBindings(std::string b) {
    std::lock_guard lk(mu_);
    bindings_ = std::move(b);
  }
  std::vector<core::Duration> Exits() {
    std::lock_guard lk(mu_);
    return exits_;
  }
  bool AwaitNukes(int n) {
    for (int i = 0; i < 500 && nukes_->load() < n; ++i) std::this_thread::sleep_for(2ms);
    return nukes_->load() >= n;
  }

  core::Signal stop_;
  core::Signal forever_;
  core::wallclock::FakeClock clock_;
  std::shared_ptr<std::atomic<int>> nukes_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> oks_{0}, errors_{0}, callbacks_{0};
  log::ScopedCapture log_;

 private:
  std::mutex mu_;
  std::string bindings_;
  std::vector<core::Duration> exits_;
  core::Task task_;
};

int CountLines(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

TEST(WatchdogTest, SilentCaptureRestartsAfter61Minutes) {
  Harness h;
  h.Start();
  for (int m = 1; m <= 60; ++m) ASSERT_TRUE(h.Minute()) << "minute " << m;
  const auto lines = h.log_.Lines();
  for (int m : {1, 30, 60}) {
    bool found = false;
    for (const std::string& l : lines) found = found || l.ends_with("Network watchdog inactivityMinutes = " + std::to_string(m));
    EXPECT_TRUE(found) << m;
  }
  EXPECT_EQ(CountLines(lines, "Network watchdog inactivityMinutes ="), 60);
  EXPECT_EQ(h.errors_.load(), 59);  // the first silent minute is not yet an error
  EXPECT_EQ(h.callbacks_.load(), 0);
  EXPECT_TRUE(h.Exits().empty());

  ASSERT_FALSE(h.Minute());
  EXPECT_EQ(h.Exits(), std::vector<core::Duration>{std::chrono::seconds(20)});
  EXPECT_EQ(h.callbacks_.load(), 1);
  EXPECT_TRUE(h.AwaitNukes(1));
  EXPECT_EQ(CountLines(h.log_.Lines(), "[WARN] pid["), 1);
  EXPECT_EQ(CountLines(h.log_.Lines(), "No sniffer activity in 61 minutes, forcing agent exit"), 1);
  // The run loop's stop signal comes when its shutdown begins.
  h.stop_.Close();
  for (int i = 0; i < 500 && CountLines(h.log_.Lines(), "BreakLoop worked") == 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(CountLines(h.log_.Lines(), "BreakLoop worked"), 1);
}

TEST(WatchdogTest, TrafficInBothDirectionsResetsTheSilentCount) {
  Harness h;
  h.Start();
  for (int m = 0; m < 50; ++m) ASSERT_TRUE(h.Minute());
  // Requests without responses are no traffic, and the request flag stays set.
  sawRequestPayload = 1;
  ASSERT_TRUE(h.Minute());
  EXPECT_EQ(sawRequestPayload.load(), 1u);
  EXPECT_EQ(h.oks_.load(), 0);
  sawResponsePayload = 1;
  ASSERT_TRUE(h.Minute());
  EXPECT_EQ(h.oks_.load(), 1);
  EXPECT_EQ(sawRequestPayload.load(), 0u);
  EXPECT_EQ(sawResponsePayload.load(), 0u);
  // Counting starts again: 60 more silent minutes pass without an exit.
  for (int m = 0; m < 60; ++m) ASSERT_TRUE(h.Minute()) << m;
  EXPECT_TRUE(h.Exits().empty());
  ASSERT_FALSE(h.Minute());
}

TEST(WatchdogTest, WithoutCallbackSilenceIsNotWatched) {
  Harness h;
  h.Start(false);
  for (int m = 0; m < 70; ++m) ASSERT_TRUE(h.Minute());
  EXPECT_TRUE(h.Exits().empty());
  EXPECT_EQ(h.errors_.load() + h.oks_.load(), 0);
}

TEST(WatchdogTest, BindingChanges) {
  struct Case {
    std::string name;
    std::vector<std::string> minutes;  // the bindings text each minute
    int exitMinute;                    // 0: no exit
    std::string warning;
  };
  const std::string a = "lo-127.0.0.1:27017-";
  const std::string b = "lo-127.0.0.2:27017-";
  std::vector<std::string> fourteenFailures(14, "");
  std::vector<std::string> fifteenFailures(15, "");
  std::vector<std::string> recovered = fourteenFailures;
  recovered.push_back(a);
  recovered.insert(recovered.end(), fourteenFailures.begin(), fourteenFailures.end());
  const Case cases[] = {
      {"unchanged", {a, a, a}, 0, ""},
      {"moved", {a, b}, 2, "Bindings ([]/127.0.0.1:27017/false) changed from {" + a + "} to {" + b + "}"},
      {"unresolvable for 15 minutes", fifteenFailures, 15,
       "Bindings ([]/127.0.0.1:27017/false) changed from {" + a + "} to {unresolvable}"},
      {"14 failures then success restart the count", recovered, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(a);
    h.Start();
    sawRequestPayload = sawResponsePayload = 1;
    for (std::size_t m = 0; m < c.minutes.size(); ++m) {
      h.SetBindings(c.minutes[m]);
      sawRequestPayload = sawResponsePayload = 1;
      const bool waiting = h.Minute();
      EXPECT_EQ(waiting, static_cast<int>(m) + 1 != c.exitMinute) << "minute " << m + 1;
      if (!waiting) break;
    }
    if (c.exitMinute == 0) {
      EXPECT_TRUE(h.Exits().empty());
      EXPECT_EQ(CountLines(h.log_.Lines(), "[WARN]"), 0);
    } else {
      EXPECT_EQ(h.Exits(), std::vector<core::Duration>{std::chrono::seconds(20)});
      EXPECT_EQ(CountLines(h.log_.Lines(), c.warning), 1) << h.log_.Text();
      EXPECT_TRUE(h.AwaitNukes(1));
      EXPECT_EQ(h.callbacks_.load(), 0);
    }
  }
}

TEST(WatchdogTest, NeverResolvedBindingsGiveUpAfter15Minutes) {
  Harness h("");
  h.Start(false);
  for (int m = 0; m < 14; ++m) ASSERT_TRUE(h.Minute());
  ASSERT_FALSE(h.Minute());
  EXPECT_EQ(CountLines(h.log_.Lines(), "Could not resolve bindings"), 1);
}

TEST(WatchdogTest, StopSignalEndsTheWatchWithinOneStep) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.Minute());
  h.stop_.Close();
  EXPECT_TRUE(h.AwaitNukes(1));
  EXPECT_EQ(h.Exits(), std::vector<core::Duration>{std::chrono::seconds(10)});
  EXPECT_EQ(CountLines(h.log_.Lines(), "Network watchdog was asked to quit"), 1);
}

TEST(WatchdogTest, CurrentBindingsText) {
  EXPECT_EQ(computeCurrentBindings({"lo"}, "127.0.0.1:27017,127.0.0.1:27018", false),
            "lo-127.0.0.1:27017-127.0.0.1:27018-");
  EXPECT_EQ(computeCurrentBindings({"lo"}, "not a binding,,", false), "");
  EXPECT_EQ(computeCurrentBindings({"qsnodev0"}, "127.0.0.1:27017", false), "");
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer
