/*
 * Buffers CSV rows of query events in memory and appends them to a file through a raw descriptor,
 * with every public call taking one mutex. WriteRow builds a row with AppendCsvField, and
 * FlushLocked drains the buffer with write(2). Close flushes once more and sets fd_ to -1, after
 * which WriteRow and Flush return false. LogTime formats an event's timestamp for the row's first
 * field, and logQuery puts the four fields together.
 */
#include "dbagent/querylog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "format/format.h"
#include "log/log.h"

namespace qs::dbagent {

std::shared_ptr<QueryLog> QueryLog::Open(const std::string& path, std::int64_t buffer_size) {
  // O_APPEND makes each write land at the file's current end, so rows from earlier runs are kept.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return nullptr;
  // Zero or negative sizes fall back to 4096.
  const std::size_t cap = buffer_size < 1 ? 4096 : static_cast<std::size_t>(buffer_size);
  return std::shared_ptr<QueryLog>(new QueryLog(fd, cap));
}

QueryLog::~QueryLog() { Close(); }

// Caller holds mu_. Writes until the whole buffer is out, retrying on EINTR and after short
// writes. On failure it removes only the bytes already written, so a later flush does not repeat
// them.
bool QueryLog::FlushLocked() {
  if (fd_ < 0) return false;
  std::size_t off = 0;
  while (off < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      buf_.erase(0, off);
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return true;
}

bool QueryLog::WriteRow(const std::vector<std::string_view>& fields) {
  std::lock_guard lk(mu_);
  if (fd_ < 0) return false;
  row_.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row_ += ',';
    AppendCsvField(row_, fields[i]);
  }
  row_ += '\n';
  // A row that would overflow the buffer flushes what is already there first. Example: cap 4096,
  // 4000 bytes buffered, a 200-byte row: the 4000 bytes go out, then the row is buffered. An empty
  // buffer is not flushed, so a row longer than cap is still accepted and written out by the check
  // below.
  if (buf_.size() + row_.size() > cap_ && !buf_.empty() && !FlushLocked()) return false;
  buf_ += row_;
  if (buf_.size() >= cap_) return FlushLocked();
  return true;
}

bool QueryLog::Flush() {
  std::lock_guard lk(mu_);
  return FlushLocked();
}

void QueryLog::Close() {
  std::lock_guard lk(mu_);
  // Lets Close run twice, as the destructor does after an explicit Close.
  if (fd_ < 0) return;
  (void)FlushLocked();
  ::close(fd_);
  fd_ = -1;
}

void AppendCsvField(std::string& out, std::string_view field) {
  // Example: the field say "hi" becomes "say ""hi""" with outer quotes added and each inner quote
  // doubled.
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!field.empty() && (field.front() == ' ' || field.front() == '\t'));
  if (!quote) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string LogTime(std::chrono::system_clock::time_point t) {
  // Division truncates toward zero, so for times before the epoch the fraction is brought into
  // range by borrowing a second. Example: -0.5 s gives sec -1 and frac 500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  const std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    // Example: 500000000 prints as "500000000" and is trimmed to "5".
    std::string digits = format::Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // Example: an offset of -18000 seconds prints as "-0500".
  const long off = tm.tm_gmtoff;
  const long aoff = off < 0 ? -off : off;
  format::Appendf(out, " %s%02d%02d %s", off < 0 ? "-" : "+", aoff / 3600, (aoff / 60) % 60,
                  tm.tm_zone != nullptr ? tm.tm_zone : "");
  return out;
}

void logQuery(QueryLog& log, const queryagent::filter::Event& e) {
  const std::string time = LogTime(e.GetTimestamp());
  const std::string id = std::to_string(e.QueryID());
  if (!log.WriteRow({time, id, e.Digest(), e.Text()})) log::Debugf("Couldn't log query %v", id);
}

}  // namespace qs::dbagent
