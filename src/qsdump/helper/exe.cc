/*
 * Checks a helper executable by opening it with O_PATH and judging the opened file through fstat:
 * it must be a regular file, its nine permission characters must pass a strict or relaxed pattern,
 * and its owner must be root or this process's effective user. PermissionText renders the mode
 * bits, CheckPermissionText judges that text, and CheckExePermissions chains both with the type
 * and owner checks. It returns a shared CheckedExe that owns the descriptor.
 */
#include "qsdump/helper/exe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "format/format.h"

namespace qs::qsdump::helper {

CheckedExe::~CheckedExe() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PermissionText(mode_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i) {
    // The mask walks from 0400 (owner read) to 01 (others execute); for 0754, i=8 tests 01, which
    // is unset, so the last character stays '-'. Bits above the nine are never tested.
    if (mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = kLetters[i];
  }
  return out;
}

std::expected<void, core::Error> CheckPermissionText(std::string_view path, std::string_view text, bool strict) {
  constexpr std::size_t kWant = 9;
  if (text.size() < kWant) {
    return std::unexpected(core::Error(
        format::Sprintf("File permissions for %q are %q and length >=%d expected", path, text, kWant)));
  }
  if (strict) {
    if (text != kStrictPermissions) {
      return std::unexpected(core::Error(
          format::Sprintf("File permissions for %q are %q and expected %q", path, text, kStrictPermissions)));
    }
    return {};
  }
  for (std::size_t i = 0; i < kWant; ++i) {
    // Rights the relaxed pattern allows may be absent, so 0644 passes, while 0755 fails at i=8,
    // where the pattern has '-'.
    if (kRelaxedPermissions[i] == '-' && text[i] != '-') {
      return std::unexpected(core::Error(format::Sprintf(
          "File permissions for %q are %q and that's more permissive than %q", path, text, kRelaxedPermissions)));
    }
  }
  return {};
}

std::expected<std::shared_ptr<const CheckedExe>, core::Error> CheckExePermissions(const std::string& path,
                                                                                  bool strict) {
  // O_PATH needs no read right and runs nothing; the descriptor pins the file the check judges.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(core::Error(format::Sprintf("Could not stat() file %q: %s", path, std::strerror(errno))));
  }
  // The CheckedExe is made before any check, so every error return below drops it and closes fd.
  auto exe = std::make_shared<const CheckedExe>(path, fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(core::Error(format::Sprintf("Could not stat() file %q: %s", path, std::strerror(errno))));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(core::Error(format::Sprintf("%q is not a regular file", path)));
  if (auto r = CheckPermissionText(path, PermissionText(st.st_mode), strict); !r) return std::unexpected(r.error());
  // Whoever owns the file may rewrite it: only root or the user the agent already runs as.
  const uid_t me = ::geteuid();
  // Ownership is judged after permissions, so a file failing both reports the permission error.
  if (st.st_uid != 0 && st.st_uid != me) {
    return std::unexpected(core::Error(format::Sprintf(
        "File %q is owned by uid %d, not by root or by this process's user (uid %d)", path, st.st_uid, me)));
  }
  return exe;
}

}  // namespace qs::qsdump::helper
