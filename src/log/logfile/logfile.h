// The agent's log file: appends one log line per Write, renames the file to a time-stamped
// backup when the next line would make it exceed its size limit, and keeps the number of
// backups bounded. A file removed or moved away by someone else is recreated at the next line.
//
// Backups are named <file>.<YYYYMMDD.hhmm> (UTC), with ".<n>" appended for the n-th further
// rotation within the same minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::log::logfile {

struct Options {
  int64_t MaxSize = 0;  // bytes; 0 or less never rotates
  int MaxBackups = 0;   // below 1 keeps every backup
};

// One backup: ts is "YYYYMMDD.hhmm", index 0 for the first backup of that minute.
struct BackupInfo {
  std::string ts;
  int index = 0;

  bool operator==(const BackupInfo&) const = default;
};

// Orders backups newest first: larger ts first, then larger index first.
void SortNewestFirst(std::vector<BackupInfo>& backups);

// The file name of a backup of file_name.
std::string BackupName(std::string_view file_name, const BackupInfo& backup);

// Parses the part of a directory entry's name that follows "<base name>."; nothing when the
// entry is not a backup ("20261214.1055", "20261214.1055.3" are; "20261214.1055.x" is not).
std::optional<BackupInfo> ParseBackupSuffix(std::string_view suffix);

// A backup found on disk, with the path it was found under (an index may be spelt "007").
struct ListedBackup {
  BackupInfo info;
  std::string path;
};

// The backups of file_name present in its directory, newest first. Entries are compared by
// name, so characters in file_name carry no pattern meaning.
std::vector<ListedBackup> ListBackups(const std::string& file_name);

class LogFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  LogFileWriter(LogFileWriter&& other) noexcept;
  LogFileWriter& operator=(LogFileWriter&& other) noexcept;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;
  ~LogFileWriter();

  // Writes one line, rotating first when it would overflow the size limit. A line that cannot
  // be written because the file cannot be (re)opened is reported and lost; the next call tries
  // again.
  std::expected<size_t, std::string> Write(std::string_view bytes);

  // Closes the file. Without an open file this is an "invalid argument" error.
  std::expected<void, std::string> Close();

  const std::string& FileName() const { return file_name_; }

  // Replaces the time source that names backups.
  void SetClockForTesting(Clock clock) { clock_ = std::move(clock); }

 private:
  friend std::expected<LogFileWriter, std::string> New(const std::string& path, Options opts);
  LogFileWriter(std::string file_name, Options opts);

  std::expected<void, std::string> Open();
  void CloseQuietly();
  void Rotate(std::chrono::system_clock::time_point t);

  std::string file_name_;
  int fd_ = -1;
  Options opts_;
  std::optional<BackupInfo> last_backup_;  // none until the first rotation
  Clock clock_;
};

// Creates the writer and opens (creating, mode 0640) path for appending at once.
std::expected<LogFileWriter, std::string> New(const std::string& path, Options opts);

}  // namespace qs::log::logfile
