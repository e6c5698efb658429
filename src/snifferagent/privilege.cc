#include "snifferagent/privilege.h"

#include <mutex>

#include "common/exitstatus.h"
#include "common/fatal.h"
#include "sys/privileges.h"

namespace qs::snifferagent {

namespace {

std::mutex g_mu;
std::shared_ptr<const qsdump::helper::CheckedExe> g_helper;

}  // namespace

void CheckCapturePrivilege(opts::Options& o) {
  if (!o.dump_file.empty() || sys::CurrentProcessHasPrivileges(sys::kWantAdmin)) {
    o.pcap_helper.clear();
    std::lock_guard lk(g_mu);
    g_helper.reset();
    return;
  }
  if (o.pcap_helper.empty()) common::Fatalf(common::kExitPrivileges, "need to run as root / elevated admin");
  auto exe = qsdump::helper::CheckExePermissions(o.pcap_helper, false);
  if (!exe) common::Fatalf(common::kExitPrivileges, "pcap-helper %q invalid: %s", o.pcap_helper, exe.error().String());
  std::lock_guard lk(g_mu);
  g_helper = std::move(*exe);
}

std::shared_ptr<const qsdump::helper::CheckedExe> CheckedCaptureHelper() {
  std::lock_guard lk(g_mu);
  return g_helper;
}

}  // namespace qs::snifferagent
