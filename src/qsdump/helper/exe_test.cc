/*
 * Tests CheckExePermissions and its text helpers against files made in a fresh temporary
 * directory, which TearDown removes after each test. The table test creates one file per case
 * through MakeFile, which writes one byte and then sets the mode and owner. Each case then expects
 * either success with the same path, or an error containing both the case's text and the quoted
 * path. Only the table test needs root, to give a file away; the last test shows that the kept
 * descriptor still refers to the checked inode after another file is renamed over its name.
 */
#include "qsdump/helper/exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace qs::qsdump::helper {
namespace {

// A uid that is neither root nor the test's own, which is root when the table test runs.
constexpr uid_t kNobody = 65534;

class ExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qs_exe_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string MakeFile(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = dir_ + "/" + name;
    // The file is always created 0600 so the write succeeds; chmod then sets the mode the case
    // wants, even 0400.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    // A gid of -1 leaves the group unchanged.
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }

  std::string dir_;
};

struct Case {
  const char* name;
  mode_t mode;
  bool strict;
  bool other_owner;  // owned by a user that is neither root nor this process's
  const char* error;  // empty: passes; else a part of the expected error text
};

TEST_F(ExeTest, PermissionsAndOwner) {
  // Changing a file's owner to another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const Case cases[] = {
      {"relaxed_rw_r_r", 0644, false, false, ""},
      {"relaxed_exact", 0754, false, false, ""},
      {"relaxed_group_write", 0666, false, false, "are \"rw-rw-rw-\" and that's more permissive than \"rwxr-xr--\""},
      {"relaxed_others_exec", 0755, false, false, "are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\""},
      {"relaxed_world_all", 0777, false, false, "more permissive than"},
      {"strict_exact", 0500, true, false, ""},
      {"strict_read_only", 0400, true, false, "are \"r--------\" and expected \"r-x------\""},
      {"strict_owner_write", 0700, true, false, "and expected"},
      {"owner_neither_root_nor_us", 0754, false, true, "is owned by uid 65534, not by root or by this process's user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // As root, geteuid() is 0, so files in ordinary cases are owned by root.
    const std::string path = MakeFile(c.name, c.mode, c.other_owner ? kNobody : ::geteuid());
    auto r = CheckExePermissions(path, c.strict);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().String();
      EXPECT_EQ((*r)->Path(), path);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().String().find(c.error), std::string::npos) << r.error().String();
      // Every error must name the path in quotes, as %q renders it.
      EXPECT_NE(r.error().String().find("\"" + path + "\""), std::string::npos) << r.error().String();
    }
  }
}

TEST_F(ExeTest, MissingFileAndDirectory) {
  auto missing = CheckExePermissions(dir_ + "/none", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().String(),
            "Could not stat() file \"" + dir_ + "/none\": No such file or directory");
  // A directory fails the regular-file test, which comes before any permission check, so the error
  // is "is not a regular file" and not a permission one.
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  auto dir = CheckExePermissions(dir_, false);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().String(), "\"" + dir_ + "\" is not a regular file");
}

TEST(PermissionText, ShortTextAndLetters) {
  EXPECT_EQ(PermissionText(0754), "rwxr-xr--");
  // The setuid and file-type bits lie above the nine tested bits, so they render like plain 0755.
  EXPECT_EQ(PermissionText(04755 | S_IFREG), "rwxr-xr-x");
  // Three characters are fewer than nine, so the length error fires before either pattern is
  // checked.
  auto r = CheckPermissionText("/x", "rwx", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().String(), "File permissions for \"/x\" are \"rwx\" and length >=9 expected");
}

// The descriptor the check keeps is the file that was judged: a file put in its place afterwards
// (a rename over the checked name) is not what the descriptor refers to.
TEST_F(ExeTest, CheckedDescriptorSurvivesASwap) {
  const std::string path = MakeFile("helper", 0754, ::geteuid());
  auto r = CheckExePermissions(path, false);
  ASSERT_TRUE(r.has_value()) << r.error().String();
  struct stat checked{};
  ASSERT_EQ(::stat(path.c_str(), &checked), 0);
  // At 0777 this file would fail the relaxed check, yet the held descriptor still shows the
  // checked 0754 file.
  const std::string other = MakeFile("other", 0777, ::geteuid());
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  struct stat held{};
  ASSERT_EQ(::fstat((*r)->Fd(), &held), 0);
  EXPECT_EQ(held.st_ino, checked.st_ino);
  EXPECT_EQ(held.st_mode & 0777, 0754u);
  // Close-on-exec stays set on the kept descriptor.
  EXPECT_NE(::fcntl((*r)->Fd(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace qs::qsdump::helper
