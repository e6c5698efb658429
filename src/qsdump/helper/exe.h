// The capture helper's executable: checked once, then run from the very file that was checked.
//
// The check opens the file and judges the opened file (its permission bits and its owner); the
// descriptor is kept and the helper is later started from it, so a file swapped in under the same
// name after the check is never run.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qs::qsdump::helper {

// The nine permission characters of the owner, group and others triplets.
inline constexpr std::string_view kRelaxedPermissions = "rwxr-xr--";
inline constexpr std::string_view kStrictPermissions = "r-x------";

// An executable that passed the check, held open (O_PATH, close-on-exec) for as long as it may
// be started.
class CheckedExe {
 public:
  CheckedExe(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~CheckedExe();
  CheckedExe(const CheckedExe&) = delete;
  CheckedExe& operator=(const CheckedExe&) = delete;

  const std::string& Path() const { return path_; }
  // The descriptor of the checked file, for execveat(fd, "", ..., AT_EMPTY_PATH).
  int Fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// "rwxr-x---" for the permission bits of mode ("-" for each missing right).
std::string PermissionText(mode_t mode);

// Judges nine permission characters: strict wants exactly "r-x------"; relaxed refuses any right
// where "rwxr-xr--" has "-". The errors name path.
std::expected<void, core::Error> CheckPermissionText(std::string_view path, std::string_view text, bool strict);

// Opens path and checks the opened file: a regular file, owned by root or by the effective user
// of this process, with permissions that pass CheckPermissionText. Errors: "Could not stat()
// file %q: %s", "File permissions for %q are %q and ...", "File %q is owned by uid %d, not by
// root or by this process's user (uid %d)", "%q is not a regular file".
std::expected<std::shared_ptr<const CheckedExe>, core::Error> CheckExePermissions(const std::string& path, bool strict);

}  // namespace qs::qsdump::helper
