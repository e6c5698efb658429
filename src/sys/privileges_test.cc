#include "sys/privileges.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "log/log.h"

namespace qs::sys {
namespace {

using ::testing::HasSubstr;

TEST(Classify, Table) {
  struct Case {
    ProcessFacts facts;
    Verdict verdict;
    std::string line;
  };
  const Case cases[] = {
      {{0, true, false, false, ""}, Verdict::kElevatedAdmin,
       "isAdmin: euid 0; CAP_NET_RAW,CAP_NET_ADMIN missing; elevated admin"},
      {{1000, true, true, true, ""}, Verdict::kElevatedAdmin,
       "isAdmin: euid 1000; CAP_NET_RAW,CAP_NET_ADMIN effective; elevated admin"},
      {{1000, true, false, true, ""}, Verdict::kUnelevatedAdmin,
       "isAdmin: euid 1000; CAP_NET_RAW,CAP_NET_ADMIN permitted; unelevated admin"},
      {{1000, true, false, false, "sudo"}, Verdict::kUnelevatedAdmin,
       "isAdmin: euid 1000; CAP_NET_RAW,CAP_NET_ADMIN missing; in group sudo; unelevated admin"},
      {{1000, false, true, true, ""}, Verdict::kNotAdmin, "isAdmin: euid 1000; capabilities unreadable; not an admin"},
      {{65534, true, false, false, ""}, Verdict::kNotAdmin,
       "isAdmin: euid 65534; CAP_NET_RAW,CAP_NET_ADMIN missing; not an admin"},
  };
  for (const auto& c : cases) {
    const Classification got = Classify(c.facts);
    EXPECT_EQ(got.verdict, c.verdict) << c.line;
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.debug_level, c.verdict == Verdict::kElevatedAdmin);
  }
}

TEST(CurrentProcessHasPrivileges, RootIsElevatedAndComputesOnce) {
  ASSERT_EQ(geteuid(), 0u) << "the test suite runs as root";
  internal::ResetPrivilegeCache();
  log::SetLevel(log::kDebug);
  log::ScopedCapture cap;
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  EXPECT_TRUE(cap.Lines().empty()) << "mask 0 asks for nothing";
  EXPECT_TRUE(CurrentProcessHasPrivileges(kWantAdmin));
  EXPECT_TRUE(CurrentProcessHasPrivileges(kWantElevated));
  EXPECT_TRUE(CurrentProcessHasPrivileges(kWantDebugPriv));
  EXPECT_TRUE(CurrentProcessHasPrivileges(kWantAdmin | kWantDebugPriv));
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG] pid["));
  EXPECT_THAT(lines[0], HasSubstr("isAdmin: euid 0; CAP_NET_RAW,CAP_NET_ADMIN effective; elevated admin"));
  EXPECT_THAT(lines[1], HasSubstr("tryToGetSeDebugPrivilege: success"));
  log::SetLevel(log::kInfo);
}

// Runs the probe under setpriv with the given options; its standard output and error.
std::string RunProbe(const std::string& setpriv_args) {
  const std::string cmd = "/usr/bin/setpriv " + setpriv_args + " " + QS_PRIVILEGES_PROBE + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

TEST(CurrentProcessHasPrivileges, UnprivilegedUserIsNotAnAdmin) {
  const std::string out = RunProbe("--reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all");
  EXPECT_THAT(out, HasSubstr("[INFO] pid["));
  EXPECT_THAT(out, HasSubstr("isAdmin: euid 65534; CAP_NET_RAW,CAP_NET_ADMIN missing; not an admin\n"));
  EXPECT_THAT(out, HasSubstr("tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed\n"));
  EXPECT_THAT(out, HasSubstr("admin=0 debug=0\n"));
}

TEST(CurrentProcessHasPrivileges, CaptureCapabilitiesMakeAnElevatedAdmin) {
  const std::string out = RunProbe(
      "--reuid=nobody --regid=nogroup --clear-groups --inh-caps=+net_raw,+net_admin "
      "--ambient-caps=+net_raw,+net_admin");
  EXPECT_THAT(out, HasSubstr("isAdmin: euid 65534; CAP_NET_RAW,CAP_NET_ADMIN effective; elevated admin\n"));
  EXPECT_THAT(out, HasSubstr("admin=1 debug=0\n"));
}

TEST(CurrentProcessHasPrivileges, SudoGroupIsAnUnelevatedAdmin) {
  const std::string out = RunProbe("--reuid=nobody --regid=nogroup --groups=sudo --inh-caps=-all");
  EXPECT_THAT(out, HasSubstr("isAdmin: euid 65534; CAP_NET_RAW,CAP_NET_ADMIN missing; in group sudo; unelevated admin\n"));
  EXPECT_THAT(out, HasSubstr("admin=0 debug=0\n"));
}

TEST(CurrentProcessHasPrivileges, PtraceInThePermittedSetIsRaised) {
  const std::string out = RunProbe(
      "--reuid=nobody --regid=nogroup --clear-groups --inh-caps=+sys_ptrace --ambient-caps=+sys_ptrace");
  EXPECT_THAT(out, HasSubstr("tryToGetSeDebugPrivilege: success\n"));
  EXPECT_THAT(out, HasSubstr("admin=0 debug=1\n"));
}

}  // namespace
}  // namespace qs::sys
