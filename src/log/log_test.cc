/*
 * Tests the log: FormatLine is checked against exact strings at a fixed moment, pid and time zone;
 * the public forms are checked through a ScopedCapture that takes every line before it reaches
 * standard error or a file; file output, reopening and rotation are checked by reading the files
 * back; concurrency is checked by parsing every line of every rotated file; and fatal forms run in
 * death-test children so that their exit does not end the test binary. Level and output are
 * process-wide, so the LogTest fixture puts both back to INFO and standard error around each test.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qs::log {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Matches the time prefix by shape only, because lines from the public forms carry the live clock
// in the local zone.
const std::string kDate = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// Brackets are escaped for the regex; the pid is this process's own, since Output always passes
// getpid().
std::string Pid() { return "pid\\[" + std::to_string(::getpid()) + "\\] "; }

// Without the reset in TearDown, a test that leaves a log file open or a level changed would alter
// the lines of every later test in the binary.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLevel(kInfo); }
  void TearDown() override {
    SetLevel(kInfo);
    UseStderr();
  }
};

// sys_days counts in UTC, so the moment is fixed and only its local rendering depends on TZ:
// At(10, 55, 4) prints as 10:55:04 under UTC.
std::chrono::system_clock::time_point At(int hour, int minute, int second) {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 14} + hours(hour) + minutes(minute) + seconds(second);
}

// Sets TZ and calls tzset so that localtime_r in FormatLine uses the new zone; the destructor
// restores the old value, or unsets TZ if there was none.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LineFormatTest, ExactLines) {
  ScopedTz tz("UTC");
  const auto t = At(10, 55, 4);
  // One location serves every case, so the SOURCE case expects the file's base name after its last
  // slash, plus this line.
  const std::source_location here = std::source_location::current();
  const std::string src = "log_test.cc:" + std::to_string(here.line()) + ": ";
  struct Case {
    int state;
    LogLevel line_level;
    bool always_pid;
    std::string_view message;
    std::string want;
  };
  // Traces: state kVerbose (5) is at least INFO, so an ERROR line still gets the pid; state kWarn
  // (3) with a FATAL line gets none; always_pid adds it at kFatal; one trailing line end is
  // dropped; an empty message keeps the space after the pid.
  const Case cases[] = {
      {kInfo, kInfo, false, "qs-durid-odido version 1.9.178 exiting main",
       "2026/12/14 10:55:04 [INFO] pid[4242] qs-durid-odido version 1.9.178 exiting main\n"},
      {kInfo, kInfo, false, "ends with a line end\n", "2026/12/14 10:55:04 [INFO] pid[4242] ends with a line end\n"},
      {kWarn, kWarn, false, "no pid below INFO", "2026/12/14 10:55:04 [WARN] no pid below INFO\n"},
      {kWarn, kFatal, false, "x", "2026/12/14 10:55:04 [FATAL] x\n"},
      {kFatal, kFatal, true, "always", "2026/12/14 10:55:04 [FATAL] pid[4242] always\n"},
      {kVerbose, kError, false, "pid follows the level set", "2026/12/14 10:55:04 [ERROR] pid[4242] pid follows the level set\n"},
      {kDebug | internal::kSourceFlag, kDebug, false, "dbg", "2026/12/14 10:55:04 " + src + "[DEBUG] pid[4242] dbg\n"},
      {kInfo, kInfo, false, "", "2026/12/14 10:55:04 [INFO] pid[4242] \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::FormatLine(t, 4242, c.state, c.line_level, c.always_pid, here, c.message), c.want)
        << c.message;
  }
}

TEST(LineFormatTest, DateAndTimeAreLocal) {
  ScopedTz tz("XYZ-14");  // 14 hours east of UTC: the next day
  // Adding 14 hours to 10:55 crosses midnight, so the day printed must come from the same local
  // conversion as the hour.
  EXPECT_EQ(internal::FormatLine(At(10, 55, 4), 1, kWarn, kWarn, false, std::source_location::current(), "m"),
            "2026/12/15 00:55:04 [WARN] m\n");
}

TEST(LineFormatTest, ControlCharactersCannotStartALine) {
  struct Case {
    std::string_view message;
    std::string_view want;  // the escaped message part
  };
  // Only one final line feed is taken off, so "\n\n" keeps one escaped and "\r\n" keeps its \r;
  // bytes from 0x80 up and a literal backslash pass through unchanged. The sv literal keeps the
  // embedded NUL.
  const Case cases[] = {
      {"evil\n2026/12/14 10:55:04 [INFO] pid[1] forged", R"(evil\n2026/12/14 10:55:04 [INFO] pid[1] forged)"},
      {"cr\rover", R"(cr\rover)"},
      {"tab\tbell\a nul\0x"sv, R"(tab\tbell\x07 nul\x00x)"},
      {"esc\x1b[31mred del\x7f", R"(esc\x1b[31mred del\x7f)"},
      {"two line ends\n\n", R"(two line ends\n)"},
      {"crlf\r\n", R"(crlf\r)"},
      {"utf-8 \xc3\xa9 kept, backslash \\n kept", "utf-8 \xc3\xa9 kept, backslash \\n kept"},
  };
  for (const auto& c : cases) {
    const std::string line =
        internal::FormatLine(At(1, 2, 3), 1, kWarn, kWarn, false, std::source_location::current(), c.message);
    const std::string prefix_end = "[WARN] ";
    // At kWarn no pid is written, so the message starts right after the first "[WARN] ", which is
    // the level tag.
    const auto body = line.substr(line.find(prefix_end) + prefix_end.size());
    EXPECT_EQ(body, std::string(c.want) + "\n") << c.message;
  }
}

TEST_F(LogTest, LevelNamesAndSetLevelClamps) {
  EXPECT_EQ(LevelName(kDisabled), "DISABLED");
  EXPECT_EQ(LevelName(kError), "ERROR");
  EXPECT_EQ(LevelName(kSource), "SOURCE");
  EXPECT_EQ(LevelName(9), "LogLevel(9)");
  struct Case {
    LogLevel set;
    LogLevel current;
    bool source;
  };
  // 7 and the clamped 9 both yield DEBUG with positions on; -1 clamps to DISABLED; setting 6
  // afterwards turns the positions back off.
  for (const Case c : {Case{3, 3, false}, Case{7, 6, true}, Case{9, 6, true}, Case{6, 6, false}, Case{-1, 0, false},
                       Case{0, 0, false}, Case{4, 4, false}}) {
    SetLevel(c.set);
    EXPECT_EQ(CurrentLevel(), c.current) << c.set;
    EXPECT_EQ(SourcePositions(), c.source) << c.set;
  }
}

// The capture is made before any level change, so every line that passes the filter lands in its
// buffer.
TEST_F(LogTest, WhatEachLevelWrites) {
  ScopedCapture cap;
  SetLevel(kWarn);
  Printf("info %d", 1);
  Warnf("warn %s", "w");
  Debugf("debug");
  Writef(kError, "error %d", 2);
  Writef(kVerbose, "verbose");
  SetLevel(kInfo);
  Printf("info %d", 3);
  Debugf("debug");
  Writef(kVerbose, "verbose");
  // Out-of-range levels are dropped by Enabled's 1..7 check even though the current level is INFO.
  Writef(297, "never");
  Writef(0, "never");
  Writef(-3, "never");
  Writeln(8, "never");
  SetLevel(kDisabled);
  Warnf("never");
  // At DISABLED even a FATAL-level line is dropped; SetLevel(-1) clamps to the same.
  Writef(kFatal, "never");
  SetLevel(-1);
  Warnln("never");
  EXPECT_THAT(cap.Lines(), ElementsAre(MatchesRegex(kDate + R"(\[WARN\] warn w)"),
                                       MatchesRegex(kDate + R"(\[ERROR\] error 2)"),
                                       MatchesRegex(kDate + R"(\[INFO\] )" + Pid() + "info 3")));
}

TEST_F(LogTest, LnFormsAndWarnJoinValuesLikeTheirFormatters) {
  ScopedCapture cap;
  Println("a", 1, 2, "b");
  Warnln("x", 3.5);
  Warn("a", 1, 2, "b", "c");  // a space only between two values that are both not text
  Debugln("hidden");
  // Writeln(kError) and Println() with no values give an empty message, so their expected pattern
  // is the prefix alone.
  Writeln(kError, "e", 7);
  Writeln(kError);
  Println();
  Logger{}.Printf("via %s", "logger");
  Logger{}.Warnf("w %d", 1);
  const std::string p = kDate + R"(\[INFO\] )" + Pid();
  const std::string w = kDate + R"(\[WARN\] )" + Pid();
  const std::string e = kDate + R"(\[ERROR\] )" + Pid();
  EXPECT_THAT(cap.Lines(), ElementsAre(MatchesRegex(p + "a 1 2 b"), MatchesRegex(w + "x 3.5"), MatchesRegex(w + "a1 2bc"),
                                       MatchesRegex(e + "e 7"), MatchesRegex(e), MatchesRegex(p),
                                       MatchesRegex(p + "via logger"), MatchesRegex(w + "w 1")));
  // One line end each, never two.
  EXPECT_EQ(cap.Text().find("\n\n"), std::string::npos);
}

TEST_F(LogTest, SourceLevelNamesTheCaller) {
  ScopedCapture cap;
  // 9 clamps to SOURCE. Each call shares a line with its __LINE__, so the captured position must
  // equal that number.
  SetLevel(9);
  const int l1 = __LINE__; Debugf("d %d", 1);
  const int l2 = __LINE__; Println("p", 2);
  const int l3 = __LINE__; Writeln(kWarn, "w");
  const int l4 = __LINE__; Warn("x");
  // The adapter forwards the Fmt it received, so the position is the caller's line rather than one
  // inside log.h.
  const int l5 = __LINE__; Logger{}.Warnf("adapter");
  // A std::string format goes through Fmt's const std::string& constructor and still captures the
  // caller.
  const int l6 = __LINE__; Writef(kError, std::string("from %s"), "string");
  auto at = [](int line) { return kDate + "log_test\\.cc:" + std::to_string(line) + ": "; };
  EXPECT_THAT(cap.Lines(), ElementsAre(MatchesRegex(at(l1) + R"(\[DEBUG\] )" + Pid() + "d 1"),
                                       MatchesRegex(at(l2) + R"(\[INFO\] )" + Pid() + "p 2"),
                                       MatchesRegex(at(l3) + R"(\[WARN\] )" + Pid() + "w"),
                                       MatchesRegex(at(l4) + R"(\[WARN\] )" + Pid() + "x"),
                                       MatchesRegex(at(l5) + R"(\[WARN\] )" + Pid() + "adapter"),
                                       MatchesRegex(at(l6) + R"(\[ERROR\] )" + Pid() + "from string")));
  // Any level other than SOURCE clears the position flag.
  SetLevel(kDebug);
  Debugf("no position");
  EXPECT_THAT(cap.Lines().back(), MatchesRegex(kDate + R"(\[DEBUG\] )" + Pid() + "no position"));
}

TEST_F(LogTest, OutsideTextIsEscapedInEveryForm) {
  ScopedCapture cap;
  // The newline followed by a forged prefix must stay inside one line in each form, giving three
  // lines rather than six.
  const std::string peer = "x\n2026/12/14 10:55:04 [INFO] pid[1] qs-durid-odido version 1.9.178 exiting on interrupt";
  Printf("peer said %s", peer);
  Println("peer said", peer);
  Warn(peer);
  ASSERT_EQ(cap.Lines().size(), 3u);
  for (const auto& line : cap.Lines()) EXPECT_THAT(line, HasSubstr(R"(x\n2026/12/14)"));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Named without the pid: a death test's child runs the test body again and must find the same
// directory as its parent.
fs::path FreshDir(std::string_view name) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("qs_log_test_" + std::string(name));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST_F(LogTest, UseLogfileSwitchesOutputAndAFailureKeepsIt) {
  const fs::path dir = FreshDir("use");
  const std::string path = (dir / "qs-durid-odido_1234.log").string();
  // The failing UseLogfile call below must leave this writer in place, so both lines reach the
  // same file.
  ASSERT_TRUE(UseLogfile(path, {.MaxSize = 0, .MaxBackups = 0}).has_value());
  SetLevel(kWarn);
  Warnf("to the file");
  auto failed = UseLogfile((dir / "missing" / "x.log").string(), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), HasSubstr("no such file or directory"));
  Warnf("still to the file");
  EXPECT_THAT(ReadFile(path), MatchesRegex(kDate + R"(\[WARN\] to the file)" "\n" + kDate +
                                           R"(\[WARN\] still to the file)" "\n"));
  fs::remove_all(dir);
}

// A rotator moves the file away and asks for a reopen: the moved file is let go at once (it may
// be compressed or removed without the agent holding it) and the next line starts a new file.
TEST_F(LogTest, ReopenLetsGoOfAMovedLogFile) {
  const fs::path dir = FreshDir("reopen");
  const std::string path = (dir / "qs-durid-odido_1234.log").string();
  ASSERT_TRUE(UseLogfile(path, {.MaxSize = 0, .MaxBackups = 0}).has_value());
  SetLevel(kWarn);
  Warnf("before the rotation");
  const std::string moved = path + ".1";
  fs::rename(path, moved);
  const auto held = [&] {
    // Scans this process's open descriptors on Linux for one still pointing at the moved name;
    // after the rename the writer's descriptor follows the file.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == moved) return true;
    }
    return false;
  };
  EXPECT_TRUE(held());
  // Closing the writer drops the descriptor; the next Warnf opens a new file under the original
  // path.
  ReopenLogfile();
  EXPECT_FALSE(held());
  Warnf("after the rotation");
  UseStderr();
  ReopenLogfile();  // on standard error: nothing to do
  EXPECT_THAT(ReadFile(moved), MatchesRegex(kDate + R"(\[WARN\] before the rotation)" "\n"));
  EXPECT_THAT(ReadFile(path), MatchesRegex(kDate + R"(\[WARN\] after the rotation)" "\n"));
  fs::remove_all(dir);
}

TEST_F(LogTest, LargeLinesRotateTheLogFile) {
  const fs::path dir = FreshDir("rotate");
  const std::string path = (dir / "qs-durid-odido_1234.log").string();
  // "log-max-size" 1 with lines of 600 KB: two lines never share a file.
  ASSERT_TRUE(UseLogfile(path, {.MaxSize = 1 * 1'000'000, .MaxBackups = 0}).has_value());
  const std::string big(600'000, 'q');
  for (int i = 0; i < 4; ++i) Printf("%d %s", i, big);
  UseStderr();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Four files are expected, so MaxBackups 0 removes no backup here.
  ASSERT_EQ(names.size(), 4u);
  for (const auto& name : names) {
    const std::string text = ReadFile(dir / name);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << name;
  }
  EXPECT_THAT(ReadFile(path), HasSubstr("] 3 qqq"));
  fs::remove_all(dir);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  const fs::path dir = FreshDir("concurrent");
  const std::string path = (dir / "qs-durid-odido_1234.log").string();
  ASSERT_TRUE(UseLogfile(path, {.MaxSize = 20'000, .MaxBackups = 0}).has_value());
  // A 20,000-byte limit with 1200 lines of about 150 to 250 bytes forces well over ten rotations
  // while writers race.
  constexpr int kThreads = 4, kLines = 300;
  std::atomic<bool> stop{false};
  // Flips between INFO and SOURCE during the writes; both are at least INFO, so every line has the
  // pid, and the optional position group covers either state.
  std::thread leveller([&] {
    while (!stop.load()) {
      SetLevel(kInfo);
      SetLevel(kSource);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each writer's pad length (100, 137, 174, 211) is distinct, so a cut or merged line shows
      // up as a wrong tail length.
      const std::string pad(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Printf("writer %d line %d %s", t, i, pad);
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  leveller.join();
  UseStderr();

  const auto shape =
      MatchesRegex(kDate + R"((log_test\.cc:[0-9]+: )?\[INFO\] pid\[[0-9]+\] writer [0-9] line [0-9]+ [a-z]+)");
  std::vector<int> next(kThreads, 0);
  size_t files = 0;
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end(), [&](const fs::path& a, const fs::path& b) {
    // Backups oldest first (same minute: by index), then the live file.
    auto key = [&](const fs::path& p) {
      const std::string n = p.filename().string();
      // The live file gets key "~" so it sorts after the backups' timestamp and index keys.
      if (n == "qs-durid-odido_1234.log") return std::make_pair(std::string("~"), 0);
      const std::string suffix = n.substr(std::string("qs-durid-odido_1234.log.").size());
      auto info = logfile::ParseBackupSuffix(suffix);
      return std::make_pair(info->ts, info->index);
    };
    return key(a) < key(b);
  });
  for (const auto& p : paths) {
    ++files;
    std::istringstream in(ReadFile(p));
    for (std::string line; std::getline(in, line);) {
      ASSERT_THAT(line, shape);
      int t = 0, i = 0;
      // Skips the "] " before "writer" so sscanf starts at the word itself.
      ASSERT_EQ(std::sscanf(line.c_str() + line.find("] writer ") + 2, "writer %d line %d", &t, &i), 2);
      EXPECT_EQ(i, next[t]++) << "lines of one writer keep their order";
      EXPECT_EQ(line.size() - line.rfind(' ') - 1, static_cast<size_t>(100 + t * 37));
    }
  }
  // Each writer's lines were all found exactly once and in order across the sorted files.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  EXPECT_GT(files, 10u);
  fs::remove_all(dir);
}

// Compiles without a "control reaches end" warning only because every fatal form is noreturn.
int ValueOrFatal(int form, bool ok) {
  if (ok) return 1;
  // Forms 0 to 2 exit with status 1; forms 3 to 5 with the form number, which the death test below
  // checks.
  switch (form) {
    case 0: Fatalf("form %d", form);
    case 1: Fatalln("form", form);
    case 2: Fatal("form ", form);
    case 3: FatalfWithStatus(3, "form %d", form);
    case 4: FatallnWithStatus(4, "form", form);
    default: FatalWithStatus(5, "form 5");
  }
}

// Fatal lines: run in a child process each.
class FatalTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // The threadsafe style runs the test body afresh in the child instead of forking this process
    // as it stands, which may hold threads such as a watchdog.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(FatalTest, FatalFormsExitWithStatusOne) {
  EXPECT_EXIT(Fatalf("bad %s %d", "config", 7), ::testing::ExitedWithCode(1),
              "^" + kDate + R"(\[FATAL\] pid\[[0-9]+\] bad config 7)" "\n$");
  EXPECT_EXIT(Fatalln("a", 1), ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] a 1)" "\n$");
  EXPECT_EXIT(Fatal("a", 1, 2), ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] a1 2)" "\n$");
  EXPECT_EXIT(Logger{}.Fatalln("adapter"), ::testing::ExitedWithCode(1), R"(\[FATAL\] pid\[[0-9]+\] adapter)");
  // Inside the child the level drops to ERROR, below INFO, and plain fatal forms pass always_pid
  // false, so no pid appears.
  EXPECT_EXIT((SetLevel(kError), Fatalf("below info")), ::testing::ExitedWithCode(1),
              "^" + kDate + R"(\[FATAL\] below info)" "\n$");
  for (int form = 0; form <= 5; ++form) {
    EXPECT_EXIT(ValueOrFatal(form, false), ::testing::ExitedWithCode(form < 3 ? 1 : form),
                R"(\[FATAL\] pid\[[0-9]+\] form )" + std::to_string(form) + "\n$");
  }
  // Level 0 hides the line, not the exit.
  EXPECT_EXIT((SetLevel(kDisabled), Fatalf("hidden")), ::testing::ExitedWithCode(1), "^$");
}

TEST_F(FatalTest, FatalWithStatusAlwaysCarriesThePid) {
  // The WithStatus forms pass always_pid true, so the pid appears at WARN and FATAL as well.
  EXPECT_EXIT((SetLevel(kWarn), FatalWithStatus(9, "need to run as root / elevated admin")),
              ::testing::ExitedWithCode(9),
              "^" + kDate + R"(\[FATAL\] pid\[[0-9]+\] need to run as root / elevated admin)" "\n$");
  EXPECT_EXIT((SetLevel(kFatal), FatalfWithStatus(5, "another instance appears to be running")),
              ::testing::ExitedWithCode(5), R"(\[FATAL\] pid\[[0-9]+\] another instance)");
  EXPECT_EXIT(FatallnWithStatus(7, "failed to get config from the API:", "timeout"), ::testing::ExitedWithCode(7),
              R"(\[FATAL\] pid\[[0-9]+\] failed to get config from the API: timeout)" "\n$");
  EXPECT_EXIT((SetLevel(kDisabled), FatalWithStatus(9, "hidden")), ::testing::ExitedWithCode(9), "^$");
  // Status 0 still goes through FatalExit and ends the child with 0.
  EXPECT_EXIT(FatalWithStatus(0, "zero is a status too"), ::testing::ExitedWithCode(0), "zero is a status too");
}

TEST_F(FatalTest, FatalLineReachesTheLogFileAndExitsAtOnce) {
  const fs::path dir = FreshDir("fatalfile");
  const std::string path = (dir / "qs-durid-odido_1234.log").string();
  const auto start = std::chrono::steady_clock::now();
  // The child's standard error stays empty because both lines go to the file; the parent reads the
  // file after the child has ended.
  EXPECT_EXIT(
      {
        if (!UseLogfile(path, {}).has_value()) std::_Exit(99);
        Printf("before");
        Fatalf("error creating sniffer: %s", "no such device");
      },
      ::testing::ExitedWithCode(1), "^$");
  // An exit well under five seconds shows that FatalExit's own _Exit ends the process, not the
  // watchdog.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "must not wait for the watchdog";
  EXPECT_THAT(ReadFile(path), MatchesRegex(kDate + R"(\[INFO\] pid\[[0-9]+\] before)" "\n" + kDate +
                                           R"(\[FATAL\] pid\[[0-9]+\] error creating sniffer: no such device)" "\n"));
  fs::remove_all(dir);
}

TEST_F(FatalTest, HungWriteCannotDelayTheExitBeyondFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  // Nonblocking writes fill the pipe until one fails, then the write end turns blocking and
  // replaces standard error, so WriteAll blocks on the FATAL line and only the watchdog's _Exit(9)
  // ends the child.
  EXPECT_EXIT(
      {
        // Standard error becomes a pipe that is full and never read: the FATAL line blocks.
        int p[2];
        if (::pipe(p) != 0) std::_Exit(98);
        ::fcntl(p[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'f');
        while (::write(p[1], chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(p[1], F_SETFL, 0);
        ::dup2(p[1], STDERR_FILENO);
        FatalWithStatus(9, "stuck");
      },
      ::testing::ExitedWithCode(9), "");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the five-second wait happened; the upper bound shows it ended it.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace
}  // namespace qs::log
