#include "log/log.h"
#include "log/raw.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

namespace qs::log {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};

// Never destroyed: tasks may still log while static destructors run at exit.
struct State {
  std::mutex mu;  // one line at a time, rotation included
  std::optional<logfile::LogFileWriter> file;
  std::function<void(std::string_view)> sink;
};

State& Global() {
  static State* state = new State;
  return *state;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone: nothing better to do with the line
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void Emit(std::string_view line) {
  State& s = Global();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    s.sink(line);
  } else if (s.file) {
    (void)s.file->Write(line);  // a lost line is not reported; the next one tries again
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace

std::string LevelName(LogLevel level) {
  if (level >= kDisabled && level <= kSource) return std::string(kLevelNames[level]);
  return "LogLevel(" + std::to_string(level) + ")";
}

void SetLevel(LogLevel level) {
  level = std::clamp(level, kDisabled, kSource);
  internal::level_state.store(level == kSource ? (kDebug | internal::kSourceFlag) : level, std::memory_order_relaxed);
}

LogLevel CurrentLevel() { return internal::level_state.load(std::memory_order_relaxed) & 0xff; }

bool SourcePositions() { return (internal::level_state.load(std::memory_order_relaxed) & internal::kSourceFlag) != 0; }

std::expected<void, std::string> UseLogfile(const std::string& path, Options opts) {
  auto writer = logfile::New(path, opts);
  if (!writer) return std::unexpected(writer.error());
  State& s = Global();
  std::lock_guard lock(s.mu);
  s.file.emplace(std::move(*writer));
  return {};
}

void UseStderr() {
  State& s = Global();
  std::lock_guard lock(s.mu);
  s.file.reset();
}

void ReopenLogfile() {
  State& s = Global();
  std::lock_guard lock(s.mu);
  if (s.file) (void)s.file->Close();
}

[[noreturn]] void FatalWithStatus(int status, std::string_view text, std::source_location loc) {
  internal::StartExitWatchdog(status);
  internal::FatalExit(status, true, loc, text);
}

namespace internal {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    out += '\\';
    switch (c) {
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += 'x';
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
}

std::string FormatLine(std::chrono::system_clock::time_point now, int pid, int state, LogLevel line_level,
                       bool always_pid, const std::source_location& loc, std::string_view message) {
  std::string line;
  line.reserve(48 + message.size());

  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  line += std::to_string(tm.tm_year + 1900);
  line += '/';
  AppendTwoDigits(line, tm.tm_mon + 1);
  line += '/';
  AppendTwoDigits(line, tm.tm_mday);
  line += ' ';
  AppendTwoDigits(line, tm.tm_hour);
  line += ':';
  AppendTwoDigits(line, tm.tm_min);
  line += ':';
  AppendTwoDigits(line, tm.tm_sec);
  line += ' ';

  if (state & kSourceFlag) {
    std::string_view file = loc.file_name();
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    line += file;
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }

  // The pid follows the configured level, not the line's.
  line += '[';
  line += LevelName(line_level);
  line += "] ";
  if (always_pid || (state & 0xff) >= kInfo) {
    line += "pid[";
    line += std::to_string(pid);
    line += "] ";
  }

  if (message.ends_with('\n')) message.remove_suffix(1);
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

void Output(LogLevel line_level, const std::source_location& loc, std::string_view message) {
  Emit(FormatLine(std::chrono::system_clock::now(), static_cast<int>(::getpid()),
                  level_state.load(std::memory_order_relaxed), line_level, false, loc, message));
}

void StartExitWatchdog(int status) {
  try {
    // A plain thread rather than a runtime task: the task runtime logs through here, and the
    // exit must not depend on anything that may be what is stuck.
    std::thread([status] {
      std::this_thread::sleep_for(5s);
      std::_Exit(status);
    }).detach();
  } catch (...) {
    // No thread to be had: the exit below still happens unless the write hangs.
  }
}

[[noreturn]] void FatalExit(int status, bool always_pid, const std::source_location& loc, std::string_view message) {
  const int state = level_state.load(std::memory_order_relaxed);
  if ((state & 0xff) >= kFatal) {
    Emit(FormatLine(std::chrono::system_clock::now(), static_cast<int>(::getpid()), state, kFatal, always_pid, loc,
                    message));
  }
  // Other tasks keep running, so destructors of statics must not run under them: flush what
  // stdio holds and leave at once.
  // Only our own streams: flushing every FILE would wait on the lock of a capture stream that
  // another task is blocked reading.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace internal

void WriteUnformatted(std::string_view text) { Emit(text); }

std::function<void(std::string_view)> SetOutputForTesting(std::function<void(std::string_view)> sink) {
  State& s = Global();
  std::lock_guard lock(s.mu);
  return std::exchange(s.sink, std::move(sink));
}

struct ScopedCapture::Buffer {
  mutable std::mutex mu;
  std::string text;
};

ScopedCapture::ScopedCapture() : buffer_(std::make_shared<Buffer>()) {
  previous_ = SetOutputForTesting([buffer = buffer_](std::string_view line) {
    std::lock_guard lock(buffer->mu);
    buffer->text += line;
  });
}

ScopedCapture::~ScopedCapture() { SetOutputForTesting(std::move(previous_)); }

std::string ScopedCapture::Text() const {
  std::lock_guard lock(buffer_->mu);
  return buffer_->text;
}

std::vector<std::string> ScopedCapture::Lines() const {
  const std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void ScopedCapture::Clear() {
  std::lock_guard lock(buffer_->mu);
  buffer_->text.clear();
}

}  // namespace qs::log
