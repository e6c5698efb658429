#include "sys/privileges.h"

#include <grp.h>
#include <sys/capability.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "log/log.h"

namespace qs::sys {

namespace {

// Cache bits.
constexpr uint8_t kComputed = 0x01;
constexpr uint8_t kUnelevated = 0x02;
constexpr uint8_t kElevated = 0x04;
constexpr uint8_t kDebugNotTried = 0x08;
constexpr uint8_t kDebugHeld = 0x10;

std::mutex g_mu;
uint8_t g_cache = 0;  // guarded by g_mu

bool HasBoth(cap_t caps, cap_flag_t set) {
  cap_flag_value_t raw = CAP_CLEAR, admin = CAP_CLEAR;
  if (cap_get_flag(caps, CAP_NET_RAW, set, &raw) != 0) return false;
  if (cap_get_flag(caps, CAP_NET_ADMIN, set, &admin) != 0) return false;
  return raw == CAP_SET && admin == CAP_SET;
}

std::string AdminGroup() {
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) n = getgroups(n, groups.data());
  groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  groups.push_back(getegid());
  for (const char* name : {"sudo", "wheel"}) {
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) continue;
    for (gid_t g : groups) {
      if (g == found->gr_gid) return name;
    }
  }
  return "";
}

// Raises CAP_SYS_PTRACE into the effective set; the Windows-era texts of this step are kept,
// since the supervisor's tooling reads them.
bool TryToGetDebugPrivilege() {
  cap_t caps = cap_get_proc();
  if (caps == nullptr) {
    log::Printf("tryToGetSeDebugPrivilege: OpenProcessToken failed");
    return false;
  }
  cap_value_t ptrace = CAP_SYS_PTRACE;
  cap_flag_value_t eff = CAP_CLEAR, perm = CAP_CLEAR;
  if (cap_get_flag(caps, ptrace, CAP_EFFECTIVE, &eff) != 0 || cap_get_flag(caps, ptrace, CAP_PERMITTED, &perm) != 0) {
    cap_free(caps);
    log::Printf("tryToGetSeDebugPrivilege: LookupPrivilegeValue failed");
    return false;
  }
  bool ok = eff == CAP_SET;
  if (!ok && perm == CAP_SET) {
    ok = cap_set_flag(caps, CAP_EFFECTIVE, 1, &ptrace, CAP_SET) == 0 && cap_set_proc(caps) == 0;
  }
  cap_free(caps);
  if (!ok) {
    log::Printf("tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed");
    return false;
  }
  log::Debugf("tryToGetSeDebugPrivilege: success");
  return true;
}

}  // namespace

ProcessFacts ReadProcessFacts() {
  ProcessFacts f;
  f.euid = geteuid();
  cap_t caps = cap_get_proc();
  if (caps == nullptr) {
    f.caps_readable = false;
  } else {
    f.net_effective = HasBoth(caps, CAP_EFFECTIVE);
    f.net_permitted = HasBoth(caps, CAP_PERMITTED);
    cap_free(caps);
  }
  f.admin_group = AdminGroup();
  return f;
}

Classification Classify(const ProcessFacts& f) {
  std::string desc = "isAdmin: euid " + std::to_string(f.euid) + ";";
  if (!f.caps_readable) {
    desc += " capabilities unreadable;";
  } else if (f.net_effective) {
    desc += " CAP_NET_RAW,CAP_NET_ADMIN effective;";
  } else if (f.net_permitted) {
    desc += " CAP_NET_RAW,CAP_NET_ADMIN permitted;";
  } else {
    desc += " CAP_NET_RAW,CAP_NET_ADMIN missing;";
  }
  if (!f.admin_group.empty()) desc += " in group " + f.admin_group + ";";

  Classification c;
  if (f.euid == 0 || (f.caps_readable && f.net_effective)) {
    c.verdict = Verdict::kElevatedAdmin;
    c.line = desc + " elevated admin";
    c.debug_level = true;
  } else if ((f.caps_readable && f.net_permitted) || !f.admin_group.empty()) {
    c.verdict = Verdict::kUnelevatedAdmin;
    c.line = desc + " unelevated admin";
  } else {
    c.verdict = Verdict::kNotAdmin;
    c.line = desc + " not an admin";
  }
  return c;
}

bool CurrentProcessHasPrivileges(uint8_t mask) {
  if (mask == 0) return true;
  std::lock_guard lk(g_mu);
  if (g_cache == 0) {
    g_cache = kComputed | kDebugNotTried;
    const Classification c = Classify(ReadProcessFacts());
    if (c.debug_level) {
      log::Debugf("%s", c.line);
    } else {
      log::Printf("%s", c.line);
    }
    if (c.verdict == Verdict::kUnelevatedAdmin) g_cache |= kUnelevated;
    if (c.verdict == Verdict::kElevatedAdmin) g_cache |= kElevated;
  }
  if (mask & kWantDebugPriv) {
    if (g_cache & kDebugNotTried) {
      g_cache &= static_cast<uint8_t>(~kDebugNotTried);
      if (TryToGetDebugPrivilege()) g_cache |= kDebugHeld;
    }
    if (!(g_cache & kDebugHeld)) return false;
  }
  if ((mask & (kWantElevated | kWantAdmin)) && !(g_cache & kElevated)) return false;
  return true;
}

namespace internal {
void ResetPrivilegeCache() {
  std::lock_guard lk(g_mu);
  g_cache = 0;
}
}  // namespace internal

}  // namespace qs::sys
