#include "sys/locking/locking.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qs::sys::locking {
namespace {

namespace fs = std::filesystem;

class LockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/locking_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(LockingTest, CreatesDirectoriesAndAReadOnlyLockFileNotInheritedByChildren) {
  const std::string dir = root_ + "/a/b/c";
  ASSERT_TRUE(LockProcess(dir, "qs-durid-odido_1234"));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/qs-durid-odido_1234").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  // The descriptor holding the lock is close-on-exec.
  bool found = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(dir + "/qs-durid-odido_1234")) {
      found = true;
      const int fd = std::stoi(e.path().filename().string());
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(LockingTest, ASecondLockOnTheSameFileIsRefused) {
  ASSERT_TRUE(LockProcess(root_, "qs-durid-odido_7"));
  auto again = LockProcess(root_, "qs-durid-odido_7");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().held_elsewhere);
  EXPECT_EQ(again.error().text, "Cannot lock file");
  // Another host id is another lock.
  EXPECT_TRUE(LockProcess(root_, "qs-durid-odido_8"));
}

TEST_F(LockingTest, OtherFailuresCarryTheirRealCause) {
  // A planted symbolic link is not followed.
  fs::create_symlink(root_ + "/elsewhere", root_ + "/qs-durid-odido_1");
  auto r = LockProcess(root_, "qs-durid-odido_1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().held_elsewhere);
  EXPECT_EQ(r.error().text, "open " + root_ + "/qs-durid-odido_1: too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere"));

  fs::create_directory(root_ + "/qs-durid-odido_2");
  r = LockProcess(root_, "qs-durid-odido_2");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().held_elsewhere);
  EXPECT_THAT(r.error().text, ::testing::HasSubstr("is a directory"));
}

TEST_F(LockingTest, LockDirectoryThatCannotBeCreatedIsFatal) {
  std::ofstream(root_ + "/file") << "x";
  const std::string dir = root_ + "/file/locks";
  EXPECT_EXIT(LockProcess(dir, "n"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(" + dir + "\\): mkdir " + root_ + "/file: not a directory");
}

TEST_F(LockingTest, HeldByAnotherProcessExits5UntilThatProcessIsKilled) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    if (!LockProcess(root_, "qs-durid-odido_42")) _exit(3);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);

  EXPECT_EXIT(LockProcessOrExit(root_, "qs-durid-odido_42"), ::testing::ExitedWithCode(5),
              "^another instance appears to be running\n$");

  // SIGKILL gives no chance to clean up; the kernel still drops the lock, and the file stays.
  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(fs::exists(root_ + "/qs-durid-odido_42"));
  EXPECT_TRUE(LockProcess(root_, "qs-durid-odido_42"));
}

TEST_F(LockingTest, OtherFailuresAreLoggedBesideTheStatus5Line) {
  fs::create_directory(root_ + "/qs-durid-odido_3");
  EXPECT_EXIT(LockProcessOrExit(root_, "qs-durid-odido_3"), ::testing::ExitedWithCode(5),
              "\\[ERROR\\] pid\\[[0-9]+\\] cannot take the instance lock: open " + root_ +
                  "/qs-durid-odido_3: is a directory\nanother instance appears to be running\n$");
}

}  // namespace
}  // namespace qs::sys::locking
