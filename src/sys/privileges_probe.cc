// Prints what CurrentProcessHasPrivileges answers for the masks 2 and 4, with the log lines,
// so tests can run it under other users and capability sets (setpriv).
#include <cstdio>

#include "log/log.h"
#include "sys/privileges.h"

int main() {
  qs::log::SetLevel(qs::log::kDebug);
  const bool admin = qs::sys::CurrentProcessHasPrivileges(qs::sys::kWantAdmin);
  const bool debug = qs::sys::CurrentProcessHasPrivileges(qs::sys::kWantDebugPriv);
  std::printf("admin=%d debug=%d\n", admin ? 1 : 0, debug ? 1 : 0);
  return 0;
}
