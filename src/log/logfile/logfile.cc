#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qs::log::logfile {
namespace {

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  // Lower-case, as every other error text of ours reads ("open x: no such file or directory").
  std::string reason = std::generic_category().message(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  text += reason;
  return text;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string StampOf(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

std::filesystem::path DirectoryOf(const std::string& file_name) {
  std::filesystem::path dir = std::filesystem::path(file_name).parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool NewerThan(const BackupInfo& a, const BackupInfo& b) {
  if (a.ts != b.ts) return a.ts > b.ts;
  return a.index > b.index;
}

}  // namespace

void SortNewestFirst(std::vector<BackupInfo>& backups) { std::stable_sort(backups.begin(), backups.end(), NewerThan); }

std::string BackupName(std::string_view file_name, const BackupInfo& backup) {
  std::string name(file_name);
  name += '.';
  name += backup.ts;
  if (backup.index > 0) {
    name += '.';
    name += std::to_string(backup.index);
  }
  return name;
}

std::optional<BackupInfo> ParseBackupSuffix(std::string_view suffix) {
  // Shape: eight digits, ".", four digits, optionally "." and more digits.
  if (suffix.size() < 13 || suffix[8] != '.') return std::nullopt;
  if (!AllDigits(suffix.substr(0, 8)) || !AllDigits(suffix.substr(9, 4))) return std::nullopt;
  BackupInfo info{std::string(suffix.substr(0, 13)), 0};
  if (suffix.size() == 13) return info;
  if (suffix[13] != '.') return std::nullopt;
  const std::string_view index = suffix.substr(14);
  if (!AllDigits(index)) return std::nullopt;
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), info.index);
  if (ec != std::errc() || end != index.data() + index.size()) return std::nullopt;
  return info;
}

std::vector<ListedBackup> ListBackups(const std::string& file_name) {
  std::vector<ListedBackup> backups;
  const std::string prefix = std::filesystem::path(file_name).filename().string() + ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(DirectoryOf(file_name), ec);
  if (ec) return backups;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (auto info = ParseBackupSuffix(std::string_view(name).substr(prefix.size()))) {
      backups.push_back(ListedBackup{std::move(*info), it->path().string()});
    }
  }
  std::stable_sort(backups.begin(), backups.end(), [](const ListedBackup& a, const ListedBackup& b) {
    return NewerThan(a.info, b.info);
  });
  return backups;
}

LogFileWriter::LogFileWriter(std::string file_name, Options opts)
    : file_name_(std::move(file_name)), opts_(opts), clock_([] { return std::chrono::system_clock::now(); }) {}

LogFileWriter::LogFileWriter(LogFileWriter&& other) noexcept
    : file_name_(std::move(other.file_name_)),
      fd_(std::exchange(other.fd_, -1)),
      opts_(other.opts_),
      last_backup_(std::move(other.last_backup_)),
      clock_(std::move(other.clock_)) {}

LogFileWriter& LogFileWriter::operator=(LogFileWriter&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    file_name_ = std::move(other.file_name_);
    fd_ = std::exchange(other.fd_, -1);
    opts_ = other.opts_;
    last_backup_ = std::move(other.last_backup_);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

LogFileWriter::~LogFileWriter() { CloseQuietly(); }

std::expected<void, std::string> LogFileWriter::Open() {
  const int fd = ::open(file_name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return std::unexpected(ErrnoText("open", file_name_, errno));
  fd_ = fd;
  return {};
}

void LogFileWriter::CloseQuietly() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<void, std::string> LogFileWriter::Close() {
  if (fd_ < 0) return std::unexpected(std::string("invalid argument"));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return std::unexpected(ErrnoText("close", file_name_, errno));
  return {};
}

std::expected<size_t, std::string> LogFileWriter::Write(std::string_view bytes) {
  if (fd_ >= 0) {
    struct stat by_name {};
    struct stat open_file {};
    if (::stat(file_name_.c_str(), &by_name) != 0) {
      // Removed or moved away by someone else: start a new file under the name.
      if (errno == ENOENT || errno == ENOTDIR) CloseQuietly();
    } else if (::fstat(fd_, &open_file) == 0 &&
               (by_name.st_ino != open_file.st_ino || by_name.st_dev != open_file.st_dev)) {
      // Moved away and another file took the name: follow the name, not the old file.
      CloseQuietly();
    } else if (opts_.MaxSize > 0 && by_name.st_size > 0 &&
               static_cast<uint64_t>(by_name.st_size) + bytes.size() > static_cast<uint64_t>(opts_.MaxSize)) {
      // An empty file is never rotated, even for a line longer than the limit: an empty backup
      // would only push a real one out.
      CloseQuietly();
      Rotate(clock_());
    }
  }
  if (fd_ < 0) {
    if (auto opened = Open(); !opened) return std::unexpected(opened.error());
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoText("write", file_name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void LogFileWriter::Rotate(std::chrono::system_clock::time_point t) {
  std::optional<std::vector<ListedBackup>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = ListBackups(file_name_);
    const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (listed->size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < listed->size(); ++i) {
        std::error_code ignored;
        std::filesystem::remove((*listed)[i].path, ignored);
      }
    }
  }

  const std::string stamp = StampOf(t);
  if (!last_backup_) {
    if (!listed) listed = ListBackups(file_name_);
    last_backup_ = listed->empty() ? BackupInfo{} : listed->front().info;
  }
  if (last_backup_->ts == stamp) {
    ++last_backup_->index;
  } else {
    *last_backup_ = BackupInfo{stamp, 0};
  }
  std::string target = BackupName(file_name_, *last_backup_);
  // rename() replaces an existing file silently; after the clock has stepped back the name can
  // already belong to an older backup, which must not be lost.
  while (PathExists(target) && last_backup_->index < 1'000'000) {
    ++last_backup_->index;
    target = BackupName(file_name_, *last_backup_);
  }
  ::rename(file_name_.c_str(), target.c_str());  // a failure leaves the writer appending to the old file
}

std::expected<LogFileWriter, std::string> New(const std::string& path, Options opts) {
  LogFileWriter writer(path, opts);
  if (auto opened = writer.Open(); !opened) return std::unexpected(opened.error());
  return writer;
}

}  // namespace qs::log::logfile
