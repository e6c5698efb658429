/*
 * Tests ConnectAgents against a Unix-domain listener that the fixture makes in a fresh temporary
 * directory. Each test starts a channel, plays the peer by hand with accept4 and close, then
 * raises stop and waits on done, checking the stats counters and how often each activity ran. A
 * test that needs the channel to connect calls Listen before ConnectAgents; without it every dial
 * fails, since no socket file exists.
 */
#include "conduit/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/task.h"

namespace qs::conduit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call tmpl holds the path of the directory
    // it created.
    char tmpl[] = "/tmp/qs-channel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "ipc").string();
  }
  void TearDown() override {
    // The listener is closed before the directory goes; remove_all also removes the socket file
    // that bind left behind.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    fs::remove_all(dir_);
  }
  void Listen() {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = ResolveAddress(path_);
    ASSERT_TRUE(a);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)), 0);
    ASSERT_EQ(::listen(listen_fd_, 16), 0);
  }
  ChannelSettings Settings() const { return {.address = path_, .checkin_name = "testChannel"}; }
  fs::path dir_;
  std::string path_;
  int listen_fd_ = -1;
};

TEST_F(ChannelTest, NoActivitiesIsDoneAtOnce) {
  auto h = ConnectAgents(Settings(), true, {}, {});
  // With no activities done is raised at once, so a zero wait is enough.
  EXPECT_TRUE(h.done.WaitFor(0ms));
}

// Stopping while nobody listens ends the body after the current attempt.
TEST_F(ChannelTest, StopWhileDialling) {
  std::atomic<int> ran{0};
  auto h = ConnectAgents(Settings(), true, {}, {[&](const std::shared_ptr<Conn>&, const MultiClose&) {
                           ++ran;
                           return CommFuncExitcode::kReconnect;
                         }});
  // With the defaults, one cycle is a 100 ms dial that keeps failing on ENOENT plus a 250 ms retry
  // pause, so 600 ms covers at least one counted failure.
  std::this_thread::sleep_for(600ms);
  EXPECT_GE(h.stats->dial_failures.load(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.stop.Close());
  EXPECT_FALSE(h.stop.Close());  // raised once
  EXPECT_TRUE(h.done.WaitFor(2s));
  // 500 ms is above one default dial timeout (100 ms) plus one retry pause (250 ms).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // No dial ever succeeded, so the activity never ran.
  EXPECT_EQ(ran.load(), 0);
}

// An activity that finishes for good leaves the connection to the others; when none is left
// the channel stops by itself. An activity that says stop ends the channel at once.
TEST_F(ChannelTest, ActivityExitCodes) {
  Listen();
  std::atomic<int> finished_runs{0};
  std::atomic<int> waiting_runs{0};
  auto h = ConnectAgents(Settings(), true, {},
                         {[&](const std::shared_ptr<Conn>&, const MultiClose&) {
                            ++finished_runs;
                            return CommFuncExitcode::kFinished;
                          },
                          [&](const std::shared_ptr<Conn>&, const MultiClose& restart) {
                            ++waiting_runs;
                            // Blocks until restart is raised, so this activity holds the
                            // connection open.
                            restart.Ch().Wait();
                            return CommFuncExitcode::kReconnect;
                          }});
  // Completes the channel's one connection; both activities run on it.
  const int c1 = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c1, 0);
  std::this_thread::sleep_for(100ms);
  // The first activity's kFinished must not end the channel while the second still holds the
  // connection.
  EXPECT_FALSE(h.done.IsClosed());
  ::close(c1);  // the waiting activity is not reading: the connection stays until the stop
  EXPECT_TRUE(h.stop.Close());
  EXPECT_TRUE(h.done.WaitFor(2s));
  EXPECT_EQ(finished_runs.load(), 1);
  EXPECT_EQ(waiting_runs.load(), 1);

  // A second channel dials the same listener.
  auto h2 = ConnectAgents(Settings(), true, {}, {[&](const std::shared_ptr<Conn>&, const MultiClose&) {
                            return CommFuncExitcode::kStop;
                          }});
  const int c2 = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_TRUE(h2.done.WaitFor(2s));
  // kStop ends the channel without redialling, so exactly one connection was counted.
  EXPECT_EQ(h2.stats->connections.load(), 1u);
  ::close(c2);
}

// A failure inside an activity counts as a broken connection: the channel reconnects.
TEST_F(ChannelTest, FailingActivityReconnects) {
  Listen();
  std::atomic<int> runs{0};
  auto h = ConnectAgents(Settings(), true, {}, {[&](const std::shared_ptr<Conn>& c, const MultiClose&) -> CommFuncExitcode {
                           ++runs;
                           (void)c->WriteAll("x");  // carried data: no back-off
                           throw std::runtime_error("activity failed");
                         }});
  std::vector<int> peers;
  // Three accepts mean at least three dials; the run on the last one may not have started yet,
  // hence only two runs are required.
  for (int i = 0; i < 3; ++i) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    peers.push_back(c);
  }
  EXPECT_GE(runs.load(), 2);
  // Each connection carried a byte, so none of the reconnects paused for back-off.
  EXPECT_EQ(h.stats->backoffs.load(), 0u);
  h.stop.Close();
  EXPECT_TRUE(h.done.WaitFor(2s));
  for (int c : peers) ::close(c);
}

}  // namespace
}  // namespace qs::conduit
