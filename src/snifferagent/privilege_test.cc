#include "snifferagent/privilege.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "sys/privileges.h"

namespace qs::snifferagent {
namespace {

constexpr uid_t kNobody = 65534;

// Runs the rest of a death-test child as an unprivileged user without capabilities.
void BecomeNobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    std::_Exit(99);
  }
  sys::internal::ResetPrivilegeCache();
}

class CapturePrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char tmpl[] = "/tmp/qs_privilege_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  std::string Helper(mode_t mode) {
    const std::string path = dir_ + "/helper";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(CapturePrivilegeTest, RootAndCaptureFileNeedNoHelper) {
  opts::Options o;
  o.pcap_helper = Helper(0777);  // would fail the check, but is not looked at
  sys::internal::ResetPrivilegeCache();
  CheckCapturePrivilege(o);
  EXPECT_EQ(o.pcap_helper, "");
  EXPECT_EQ(CheckedCaptureHelper(), nullptr);

  const std::string helper = o.pcap_helper = Helper(0777);
  EXPECT_EXIT(
      {
        BecomeNobody();
        opts::Options u;
        u.dump_file = "/nonexistent.pcap";
        u.pcap_helper = helper;
        CheckCapturePrivilege(u);
        std::_Exit(u.pcap_helper.empty() && CheckedCaptureHelper() == nullptr ? 42 : 43);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST_F(CapturePrivilegeTest, UnprivilegedUser) {
  struct Case {
    const char* name;
    mode_t mode;  // 0: no helper named
    int status;
    std::string output;
  };
  const std::string helper = dir_ + "/helper";
  const Case cases[] = {
      {"no_helper", 0, 9, "need to run as root / elevated admin"},
      // A death-test child makes its own directory: the path is matched by its end.
      {"helper_0777", 0777, 9,
       "pcap-helper \"/tmp/[^\"]*/helper\" invalid: File permissions for \"/tmp/[^\"]*/helper\" are "
       "\"rwxrwxrwx\" and that's more permissive than \"rwxr-xr--\""},
      {"helper_0754", 0754, 42, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode != 0) Helper(c.mode);
    EXPECT_EXIT(
        {
          BecomeNobody();
          opts::Options o;
          if (c.mode != 0) o.pcap_helper = helper;
          CheckCapturePrivilege(o);
          auto checked = CheckedCaptureHelper();
          std::_Exit(checked != nullptr && checked->Path() == helper && o.pcap_helper == helper ? 42 : 43);
        },
        ::testing::ExitedWithCode(c.status), c.output);
    ::unlink(helper.c_str());
  }
}

}  // namespace
}  // namespace qs::snifferagent
