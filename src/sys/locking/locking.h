// The per-host instance lock: keeps two copies of the agent from watching the same host.
//
// The lock is flock(2) on a lock file opened read-only (O_CLOEXEC, so no child process inherits
// it; O_NOFOLLOW, so a planted symbolic link cannot point it elsewhere). The kernel releases it
// when the process ends, however it ends; the file stays behind and a later start takes it.
#pragma once

#include <expected>
#include <string>

namespace qs::sys::locking {

struct LockError {
  bool held_elsewhere = false;  // another process holds the lock
  std::string text;             // "Cannot lock file", or the real cause of any other failure
  const std::string& String() const { return text; }
};

// Creates dir (with parents, 0755; a failure is fatal: "error creating locking directory (%s):
// %s", status 1), opens or creates dir/name (created 0400) and locks it without waiting. The
// lock is kept for the life of the process.
std::expected<void, LockError> LockProcess(const std::string& dir, const std::string& name);

// The run loop's use of it: on any failure writes "another instance appears to be running" to
// standard error and ends the process with status 5; a failure other than a lock held
// elsewhere is first logged with its real cause.
void LockProcessOrExit(const std::string& dir, const std::string& name);

}  // namespace qs::sys::locking
