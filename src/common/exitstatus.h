// Exit statuses of the process: the supervising agent reads them, so each cause keeps its number.
#pragma once

namespace qs::common {

inline constexpr int kExitOK = 0;            // orderly end, a handled stop signal, a forced end of shutdown
inline constexpr int kExitFatal = 1;         // a fatal log line
inline constexpr int kExitGaveUp = 2;        // a contained task failed too often, for too long
inline constexpr int kExitNoToken = 3;       // "api-token flag required."
inline constexpr int kExitBadProxy = 4;      // "bad proxy:"
inline constexpr int kExitLocked = 5;        // "another instance appears to be running"
inline constexpr int kExitNoConfig = 7;      // "failed to get config from the API:"
inline constexpr int kExitPrivileges = 9;    // "pcap-helper %q invalid: %s", "need to run as root / elevated admin"
inline constexpr int kExitPanic = 125;       // a failure reached the end of the start-up task

}  // namespace qs::common
