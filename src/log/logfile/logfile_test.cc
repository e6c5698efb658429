#include "log/logfile/logfile.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qs::log::logfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::chrono::system_clock::time_point At(int hour, int minute, int second = 0) {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 14} + hours(hour) + minutes(minute) + seconds(second);
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("logfile_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    name_ = (dir_ / "qs-durid-odido_1234.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  LogFileWriter Open(Options opts, std::chrono::system_clock::time_point* now) {
    auto w = New(name_, opts);
    EXPECT_TRUE(w.has_value()) << w.error();
    w->SetClockForTesting([now] { return *now; });
    return std::move(*w);
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void Touch(const std::string& name, std::string_view content = "old\n") {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Every file in the directory, by name.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  std::string name_;
};

TEST(BackupSuffixTest, ParsesOnlyBackupNames) {
  struct Case {
    std::string_view suffix;
    std::optional<BackupInfo> want;
  };
  const Case cases[] = {
      {"20261214.1055", BackupInfo{"20261214.1055", 0}},
      {"20261214.1055.1", BackupInfo{"20261214.1055", 1}},
      {"20261214.1055.0", BackupInfo{"20261214.1055", 0}},
      {"20261214.1055.012", BackupInfo{"20261214.1055", 12}},
      {"20261214.1055.x", std::nullopt},
      {"20261214.1055.", std::nullopt},
      {"20261214.1055.1.x", std::nullopt},
      {"20261214.10551", std::nullopt},
      {"2026121.41055", std::nullopt},
      {"20261214-1055", std::nullopt},
      {"2026121a.1055", std::nullopt},
      {"20261214.1055.99999999999999999999", std::nullopt},  // not a number we can hold
      {"20261214.1055.-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBackupSuffix(c.suffix), c.want) << c.suffix;
}

TEST(BackupSuffixTest, NewestFirstOrderAndNames) {
  std::vector<BackupInfo> v = {{"20261214.1050", 0}, {"20261214.1051", 1}, {"20261213.2359", 7}, {"20261214.1051", 0}};
  SortNewestFirst(v);
  const std::vector<BackupInfo> want = {
      {"20261214.1051", 1}, {"20261214.1051", 0}, {"20261214.1050", 0}, {"20261213.2359", 7}};
  EXPECT_EQ(v, want);
  EXPECT_EQ(BackupName("/x/a.log", {"20261214.1051", 0}), "/x/a.log.20261214.1051");
  EXPECT_EQ(BackupName("/x/a.log", {"20261214.1051", 2}), "/x/a.log.20261214.1051.2");
}

TEST_F(LogFileTest, OpensForAppendWithMode0640) {
  const mode_t old = ::umask(0);
  auto w = New(name_, {});
  ::umask(old);
  ASSERT_TRUE(w.has_value()) << w.error();
  struct stat st {};
  ASSERT_EQ(::stat(name_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(w->Write("one\n"), 4u);
  w.value() = std::move(*New(name_, {}));  // a second writer appends, never truncates
  ASSERT_EQ(w->Write("two\n"), 4u);
  EXPECT_EQ(Read(name_), "one\ntwo\n");

  auto bad = New((dir_ / "missing" / "x.log").string(), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("no such file"), std::string::npos) << bad.error();
}

TEST_F(LogFileTest, CloseWithoutFileIsInvalidArgumentAndWriteReopens) {
  auto w = New(name_, {});
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->Close().has_value());
  auto again = w->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "invalid argument");
  ASSERT_EQ(w->Write("after close\n"), 12u);
  EXPECT_EQ(Read(name_), "after close\n");
}

TEST_F(LogFileTest, RotatesBeforeOverflowAndNumbersRotationsWithinAMinute) {
  auto now = At(10, 55, 4);
  auto w = Open({.MaxSize = 1000, .MaxBackups = 0}, &now);
  const std::string a(599, 'a'), b(599, 'b'), c(599, 'c'), d(599, 'd');
  ASSERT_TRUE(w.Write(a + "\n"));
  ASSERT_TRUE(w.Write(b + "\n"));  // 1200 > 1000: the first file becomes a backup
  now = At(10, 55, 59);
  ASSERT_TRUE(w.Write(c + "\n"));  // same minute: ".1"
  now = At(10, 56, 0);
  ASSERT_TRUE(w.Write(d + "\n"));

  EXPECT_EQ(Files(), (std::set<std::string>{"qs-durid-odido_1234.log", "qs-durid-odido_1234.log.20261214.1055",
                                            "qs-durid-odido_1234.log.20261214.1055.1",
                                            "qs-durid-odido_1234.log.20261214.1056"}));
  EXPECT_EQ(Read(name_ + ".20261214.1055"), a + "\n");
  EXPECT_EQ(Read(name_ + ".20261214.1055.1"), b + "\n");
  EXPECT_EQ(Read(name_ + ".20261214.1056"), c + "\n");
  EXPECT_EQ(Read(name_), d + "\n");
}

TEST_F(LogFileTest, LinesThatFitShareAFile) {
  auto now = At(10, 55);
  auto w = Open({.MaxSize = 10, .MaxBackups = 0}, &now);
  ASSERT_TRUE(w.Write("12345"));
  ASSERT_TRUE(w.Write("67890"));  // exactly the limit: no rotation
  EXPECT_EQ(Files().size(), 1u);
  ASSERT_TRUE(w.Write("x"));
  EXPECT_EQ(Read(name_ + ".20261214.1055"), "1234567890");
  EXPECT_EQ(Read(name_), "x");
}

TEST_F(LogFileTest, OversizedLineNeverLeavesAnEmptyBackup) {
  auto now = At(10, 55);
  auto w = Open({.MaxSize = 100, .MaxBackups = 2}, &now);
  const std::string big(600, 'x');
  ASSERT_TRUE(w.Write(big));  // the file is empty: write it whole, no rotation
  EXPECT_EQ(Files(), std::set<std::string>{"qs-durid-odido_1234.log"});
  ASSERT_TRUE(w.Write(big));
  ASSERT_TRUE(w.Write(big));
  // Every backup holds a real line; none is empty.
  for (const auto& b : ListBackups(name_)) EXPECT_EQ(fs::file_size(b.path), big.size()) << b.path;
  EXPECT_EQ(ListBackups(name_).size(), 2u);
  EXPECT_EQ(fs::file_size(name_), big.size());
}

TEST_F(LogFileTest, PrunesOldestBackupsKeepingMaxBackups) {
  Touch("qs-durid-odido_1234.log.20261214.1050");
  Touch("qs-durid-odido_1234.log.20261214.1051");
  Touch("qs-durid-odido_1234.log.20261214.1051.1");
  Touch("qs-durid-odido_1234.log.20261214.1050.x");  // not a backup
  Touch("qs-durid-odido_1234.log.20261214.1040.x");
  Touch("other_1234.log.20261214.1001");             // another file's backup
  Touch("qs-durid-odido_1234.logx.20261214.1001");   // prefix without the dot

  auto now = At(10, 55);
  auto w = Open({.MaxSize = 4, .MaxBackups = 3}, &now);
  ASSERT_TRUE(w.Write("new1"));
  ASSERT_TRUE(w.Write("new2"));

  EXPECT_EQ(Files(), (std::set<std::string>{
                         "qs-durid-odido_1234.log", "qs-durid-odido_1234.log.20261214.1051",
                         "qs-durid-odido_1234.log.20261214.1051.1", "qs-durid-odido_1234.log.20261214.1055",
                         "qs-durid-odido_1234.log.20261214.1050.x", "qs-durid-odido_1234.log.20261214.1040.x",
                         "other_1234.log.20261214.1001", "qs-durid-odido_1234.logx.20261214.1001"}));

  // Keeps doing so: three backups at most, the oldest goes first.
  for (int i = 0; i < 4; ++i) {
    now += 1min;
    ASSERT_TRUE(w.Write("more"));
  }
  std::vector<std::string> kept;
  for (const auto& b : ListBackups(name_)) kept.push_back(fs::path(b.path).filename().string());
  EXPECT_EQ(kept, (std::vector<std::string>{"qs-durid-odido_1234.log.20261214.1059",
                                            "qs-durid-odido_1234.log.20261214.1058",
                                            "qs-durid-odido_1234.log.20261214.1057"}));
  EXPECT_TRUE(fs::exists(dir_ / "qs-durid-odido_1234.log.20261214.1050.x"));
}

TEST_F(LogFileTest, PruningDeletesTheFileFoundNotARebuiltName) {
  // "…1049.01" and "…1049.1" are the same backup by number; only the listed one may go.
  Touch("qs-durid-odido_1234.log.20261214.1049.01");
  Touch("qs-durid-odido_1234.log.20261214.1050");
  auto now = At(10, 55);
  auto w = Open({.MaxSize = 1, .MaxBackups = 2}, &now);
  ASSERT_TRUE(w.Write("a"));
  ASSERT_TRUE(w.Write("b"));
  EXPECT_FALSE(fs::exists(dir_ / "qs-durid-odido_1234.log.20261214.1049.01"));
  EXPECT_TRUE(fs::exists(dir_ / "qs-durid-odido_1234.log.20261214.1050"));
  EXPECT_TRUE(fs::exists(dir_ / "qs-durid-odido_1234.log.20261214.1055"));
}

TEST_F(LogFileTest, MaxBackupsZeroKeepsEverything) {
  for (int m = 10; m < 20; ++m) Touch("qs-durid-odido_1234.log.20261214.10" + std::to_string(m));
  auto now = At(10, 55);
  auto w = Open({.MaxSize = 1, .MaxBackups = 0}, &now);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.Write("z"));
  EXPECT_EQ(ListBackups(name_).size(), 14u);
}

TEST_F(LogFileTest, FirstRotationContinuesTheNewestBackupOfTheMinute) {
  // A restart within the minute of the last rotation must not overwrite that backup.
  Touch("qs-durid-odido_1234.log.20261214.1055", "b0");
  Touch("qs-durid-odido_1234.log.20261214.1055.2", "b2");
  Touch("qs-durid-odido_1234.log", "current");
  auto now = At(10, 55, 30);
  auto w = Open({.MaxSize = 8, .MaxBackups = 0}, &now);
  ASSERT_TRUE(w.Write("next"));
  EXPECT_EQ(Read(name_ + ".20261214.1055.3"), "current");
  EXPECT_EQ(Read(name_ + ".20261214.1055"), "b0");
  EXPECT_EQ(Read(name_ + ".20261214.1055.2"), "b2");
}

TEST_F(LogFileTest, ClockSteppingBackNeverOverwritesABackup) {
  auto now = At(10, 55);
  auto w = Open({.MaxSize = 1, .MaxBackups = 0}, &now);
  ASSERT_TRUE(w.Write("1"));
  ASSERT_TRUE(w.Write("2"));  // -> .1055
  now = At(10, 56);
  ASSERT_TRUE(w.Write("3"));  // -> .1056
  now = At(10, 55);
  ASSERT_TRUE(w.Write("4"));  // .1055 is taken: -> .1055.1
  EXPECT_EQ(Read(name_ + ".20261214.1055"), "1");
  EXPECT_EQ(Read(name_ + ".20261214.1056"), "2");
  EXPECT_EQ(Read(name_ + ".20261214.1055.1"), "3");
  EXPECT_EQ(Read(name_), "4");
}

TEST_F(LogFileTest, RemovedOrMovedFileIsRecreated) {
  auto now = At(10, 55);
  auto w = Open({.MaxSize = 0, .MaxBackups = 0}, &now);
  ASSERT_TRUE(w.Write("a\n"));
  fs::remove(name_);
  ASSERT_TRUE(w.Write("b\n"));
  EXPECT_EQ(Read(name_), "b\n");

  fs::rename(name_, dir_ / "moved.log");
  ASSERT_TRUE(w.Write("c\n"));
  EXPECT_EQ(Read(name_), "c\n");
  EXPECT_EQ(Read(dir_ / "moved.log"), "b\n");

  // Moved away and replaced by another file under the same name: follow the name.
  fs::rename(name_, dir_ / "moved2.log");
  Touch("qs-durid-odido_1234.log", "fresh\n");
  ASSERT_TRUE(w.Write("d\n"));
  EXPECT_EQ(Read(name_), "fresh\nd\n");
  EXPECT_EQ(Read(dir_ / "moved2.log"), "c\n");
}

TEST_F(LogFileTest, PatternCharactersInTheNameAreLiteral) {
  name_ = (dir_ / "a[1]*?.log").string();
  Touch("a[1]*?.log.20261214.1050");
  Touch("a1x.log.20261214.1050");  // would match the name taken as a pattern
  auto now = At(10, 55);
  auto w = Open({.MaxSize = 1, .MaxBackups = 1}, &now);
  ASSERT_TRUE(w.Write("a"));
  ASSERT_TRUE(w.Write("b"));
  EXPECT_FALSE(fs::exists(dir_ / "a[1]*?.log.20261214.1050"));
  EXPECT_TRUE(fs::exists(dir_ / "a1x.log.20261214.1050"));
  EXPECT_EQ(Read(dir_ / "a[1]*?.log.20261214.1055"), "a");
}

TEST_F(LogFileTest, RelativeFileNameListsTheCurrentDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  Touch("rel.log.20261214.1050");
  EXPECT_EQ(ListBackups("rel.log").size(), 1u);
  fs::current_path(old);
}

}  // namespace
}  // namespace qs::log::logfile
