// Whether the process may capture packets itself or needs the capture helper.
//
// An elevated administrator is a process with effective uid 0, or whose effective capability
// set holds both CAP_NET_RAW and CAP_NET_ADMIN. An unelevated administrator could become one:
// its permitted set holds both, or its user is in the "sudo" or "wheel" group. The debug
// privilege is CAP_SYS_PTRACE in the effective set (raised from the permitted set if need be).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace qs::sys {

inline constexpr uint8_t kWantElevated = 0x01;   // as 0x02
inline constexpr uint8_t kWantAdmin = 0x02;      // what the configuration step asks
inline constexpr uint8_t kWantDebugPriv = 0x04;

// Classifies the process once (logging the verdict) and answers the request mask; 0 asks for
// nothing and is always true.
bool CurrentProcessHasPrivileges(uint8_t mask);

// What the classification looks at, read from the process.
struct ProcessFacts {
  uid_t euid = 0;
  bool caps_readable = true;
  bool net_effective = false;  // CAP_NET_RAW and CAP_NET_ADMIN both effective
  bool net_permitted = false;  // both permitted
  std::string admin_group;     // "sudo" or "wheel" when the user belongs to one, else empty
};
ProcessFacts ReadProcessFacts();

enum class Verdict { kNotAdmin, kUnelevatedAdmin, kElevatedAdmin };
struct Classification {
  Verdict verdict = Verdict::kNotAdmin;
  std::string line;  // "isAdmin: ... <verdict>"
  bool debug_level = false;  // the elevated verdict is logged at debug, the others at info
};
Classification Classify(const ProcessFacts& facts);

namespace internal {
// Forgets the cached classification (tests).
void ResetPrivilegeCache();
}  // namespace internal

}  // namespace qs::sys
