#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/exitstatus.h"
#include "log/log.h"

namespace qs::sys::locking {

namespace {

// Descriptors of the locks taken: never closed, since closing one would release its lock.
std::mutex g_mu;
std::vector<int> g_held;  // guarded by g_mu

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// mkdir -p with 0755; the error names the path that failed.
std::expected<void, std::string> MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected("mkdir " + dir + ": " + ErrnoText(ENOTDIR));
  }
  size_t slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(dir.substr(0, slash)); !r) return r;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected("mkdir " + dir + ": " + ErrnoText(errno));
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected("mkdir " + dir + ": " + ErrnoText(ENOTDIR));
  return {};
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

std::expected<void, LockError> LockProcess(const std::string& dir, const std::string& name) {
  if (auto r = MakeDirs(dir); !r) {
    log::Fatalf("error creating locking directory (%s): %s", dir, r.error());
  }
  const std::string path = Join(dir, name);
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0400);
  if (fd < 0) {
    return std::unexpected(LockError{false, "open " + path + ": " + ErrnoText(errno)});
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(LockError{true, "Cannot lock file"});
    return std::unexpected(LockError{false, "lock " + path + ": " + ErrnoText(err)});
  }
  std::lock_guard lk(g_mu);
  g_held.push_back(fd);
  return {};
}

void LockProcessOrExit(const std::string& dir, const std::string& name) {
  auto r = LockProcess(dir, name);
  if (r) return;
  if (!r.error().held_elsewhere) {
    log::Writef(log::kError, "cannot take the instance lock: %s", r.error().text);
  }
  static constexpr char kLine[] = "another instance appears to be running\n";
  (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
  // Only the standard streams: fflush(nullptr) would also wait for the lock of a capture
  // stream another task is blocked reading.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(common::kExitLocked);
}

}  // namespace qs::sys::locking
