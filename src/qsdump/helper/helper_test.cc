#include "qsdump/helper/helper.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/task.h"
#include "log/log.h"
#include "proto/mongo/pipeline.h"
#include "proto/mongo/query_event.h"
#include "qsdump/helper/exe.h"

namespace qs::qsdump::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCapture = std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap";

TEST(HelperArgs, OrderAndBufferUnit) {
  struct Case {
    std::int64_t buflen;
    const char* kib;
  };
  for (const Case& c : {Case{8388608, "8192"}, Case{1048575, "1023"}, Case{1024, "1"}, Case{1023, "0"}}) {
    SCOPED_TRACE(c.buflen);
    EXPECT_EQ(HelperArgs(c.buflen, 262144, "tcp port 1"),
              (std::vector<std::string>{"-i", "any", "-B", c.kib, "-s", "262144", "-q", "-p", "-n", "-w", "-", "-f",
                                        "tcp port 1"}));
  }
}

// A stand-in helper: a shell script that records its arguments and pid, then does what the case
// asks with its standard output (the capture stream).
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qs_helper_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    fs::remove_all(dir_);
  }

  std::shared_ptr<const CheckedExe> Script(const std::string& body) {
    const fs::path path = dir_ / "helper.sh";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << (dir_ / "args") << "\necho $$ > " << (dir_ / "pid")
                        << "\n" << body << "\n";
    fs::permissions(path, fs::perms(0750));
    auto exe = CheckExePermissions(path, false);
    EXPECT_TRUE(exe.has_value()) << exe.error().String();
    return exe ? *exe : nullptr;
  }

  std::expected<std::shared_ptr<proto::tcp::sniffer::TcpConnectionSniffer>, core::Error> Start(
      std::shared_ptr<const CheckedExe> exe) {
    proto::tcp::sniffer::SnifferSettings settings;
    settings.reportIncompletePayload = true;
    return NewTcpDumpHelper(std::move(exe), "0.0.0.0:28051,[::]:28051", 8388608, 262144, true, 0, 0, true, 0,
                            std::move(settings), proto::mongo::NewHandlerFactory(events_));
  }

  std::string Read(const std::string& name) {
    std::stringstream s;
    s << std::ifstream(dir_ / name).rdbuf();
    return s.str();
  }

  // Waits until the log holds text.
  static bool WaitForLog(const log::ScopedCapture& logs, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (logs.Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  proto::mongo::EventQueue events_{1 << 16};
};

// The stream is read as it arrives: the queries come out while the helper still runs. The
// helper's end ends the table; its exit is logged as the wait saw it.
TEST_F(HelperTest, StreamFlowsWhileTheHelperRuns) {
  log::ScopedCapture logs;
  auto table = Start(Script("echo 'helper: listening' >&2\ncat '" + kCapture + "'\nexec sleep 60"));
  ASSERT_TRUE(table.has_value()) << table.error().String();
  pid_ = std::stoi(Read("pid"));
  // The helper's standard error reaches the log output as it was written.
  EXPECT_TRUE(WaitForLog(logs, "\nhelper: listening\n") || logs.Text().starts_with("helper: listening\n"))
      << logs.Text();
  // The filter is one argument, composed for "any" (every address of the machine's interfaces).
  EXPECT_TRUE(Read("args").starts_with(
      "-i any -B 8192 -s 262144 -q -p -n -w - -f tcp and ((dst port 28051 and (dst host 127.0.0.1 or "))
      << Read("args");
  core::Task run = core::Go("helper table", [t = *table] { (void)t->Run(4000); });

  std::size_t seen = 0;
  for (int i = 0; i < 500 && seen < 20; ++i) {
    while (auto e = events_.GetUntil(core::DeadlineAfter(10ms))) ++seen;
  }
  EXPECT_GE(seen, 20u);
  EXPECT_EQ(::kill(pid_, 0), 0) << "the helper should still be running";
  EXPECT_EQ((*table)->LinkType(), 1);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  run.Join();
  EXPECT_TRUE(WaitForLog(logs, "qs-dump finished with exit code: signal: terminated"));
  pid_ = -1;
}

// The table ending first (the stream closed by a helper that goes on) kills the helper.
TEST_F(HelperTest, TableEndKillsTheHelper) {
  log::ScopedCapture logs;
  auto table = Start(Script("cat '" + kCapture + "'\nexec 1>&-\nexec sleep 60"));
  ASSERT_TRUE(table.has_value()) << table.error().String();
  pid_ = std::stoi(Read("pid"));
  (void)(*table)->Run(4000);
  EXPECT_TRUE(WaitForLog(logs, "sniffer exited, killing helper"));
  EXPECT_TRUE(WaitForLog(logs, "qs-dump finished with exit code: signal: killed"));
  pid_ = -1;
}

TEST_F(HelperTest, ExitStatusAndStartFailures) {
  {
    log::ScopedCapture logs;
    auto table = Start(Script("cat '" + kCapture + "'\nexit 3"));
    ASSERT_TRUE(table.has_value()) << table.error().String();
    (void)(*table)->Run(4000);
    EXPECT_TRUE(WaitForLog(logs, "qs-dump finished with exit code: exit status 3"));
  }
  {
    // Writes nothing and ends: no stream to open.
    auto table = Start(Script("exit 0"));
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().String().rfind("OpenOffline<\"" + (dir_ / "helper.sh").string() + "\"> failed: ", 0), 0u)
        << table.error().String();
  }
  {
    // Not a program the system can run.
    const fs::path data = dir_ / "data";
    std::ofstream(data) << "not a program";
    fs::permissions(data, fs::perms(0750));
    auto exe = CheckExePermissions(data, false);
    ASSERT_TRUE(exe.has_value());
    auto table = Start(*exe);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().String(), "Pcap Helper exec \"" + data.string() + "\" failed: Exec format error");
  }
}

}  // namespace
}  // namespace qs::qsdump::helper
