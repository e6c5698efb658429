// The agent's one process-wide log. Every line reads
//   2026/12/14 10:55:04 [INFO] pid[4242] message
// (local date and time; "pid[...]" only while the level is INFO or more verbose; at SOURCE also
// "file.cc:123: " after the time). Lines go to standard error until UseLogfile points the log
// at a size-rotated file.
//
// Control characters in a message are written escaped (line feed, carriage return and tab as
// \n \r \t, other bytes below 0x20 and 0x7f as \xNN), so only the line end the log adds ends
// the line: text taken from traffic, peers or options can never start a line of its own. A
// message's own final line end is the one the log would add and is not escaped.
//
// Calls capture their source position for the SOURCE level: the f-forms through `Fmt`, the
// ln-forms through their first value (`Located`), Writeln through its level.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"
#include "log/logfile/logfile.h"

namespace qs::log {

using LogLevel = int;

inline constexpr LogLevel kDisabled = 0;  // nothing is written, fatal lines included
inline constexpr LogLevel kFatal = 1;
inline constexpr LogLevel kError = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kInfo = 4;
inline constexpr LogLevel kVerbose = 5;
inline constexpr LogLevel kDebug = 6;
inline constexpr LogLevel kSource = 7;  // as DEBUG, and each line names its caller's file and line

// "DISABLED", "FATAL", ... "SOURCE"; "LogLevel(n)" outside 0..7.
std::string LevelName(LogLevel level);

// Clamps to 0..7. SOURCE turns source positions on and makes DEBUG the current level; any
// other level turns them off and becomes the current level.
void SetLevel(LogLevel level);
// The current level (DEBUG while SOURCE is set).
LogLevel CurrentLevel();
// True while SOURCE is set.
bool SourcePositions();

using Options = logfile::Options;

// Opens the log file and makes it the output. On error the output stays as it was.
std::expected<void, std::string> UseLogfile(const std::string& path, Options opts);
// Back to standard error, closing the log file if one is open.
void UseStderr();
// Closes the log file, so that the next line opens the file under its name afresh: what a log
// rotator that moved the file away asks for with SIGHUP. Nothing happens on standard error.
void ReopenLogfile();

// A format text plus the position of the call that passed it.
struct Fmt {
  Fmt(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Fmt(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Fmt(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}

  std::string_view text;
  std::source_location loc;
};

// The first value of an ln-form call plus the position of the call. Refers to the value, which
// lives until the end of the calling statement.
struct Located {
  template <class T>
  Located(const T& value, std::source_location l = std::source_location::current()) : arg(value), loc(l) {}

  format::Arg arg;
  std::source_location loc;
};

// A level plus the position of the call that passed it (for Writeln).
struct LocatedLevel {
  LocatedLevel(LogLevel l, std::source_location where = std::source_location::current()) : level(l), loc(where) {}

  LogLevel level;
  std::source_location loc;
};

namespace internal {

inline constexpr int kSourceFlag = 0x100;
// Level and source flag in one word, so a line sees both from the same SetLevel. Read on every
// call without a lock.
inline std::atomic<int> level_state{kInfo};

inline bool Enabled(LogLevel line_level) {
  return line_level >= kFatal && line_level <= kSource && line_level <= (level_state.load(std::memory_order_relaxed) & 0xff);
}

// Writes one line at line_level; the caller has checked the level.
void Output(LogLevel line_level, const std::source_location& loc, std::string_view message);

// Ends the process with status after writing a FATAL line (when the level lets it through).
// always_pid writes the "pid[...]" part whatever the level. Call StartExitWatchdog first.
[[noreturn]] void FatalExit(int status, bool always_pid, const std::source_location& loc, std::string_view message);

// Starts a thread that ends the process with status after 5 s, in case writing the fatal line
// hangs (a full pipe, a stuck disk, a writer that holds the log lock).
void StartExitWatchdog(int status);

template <class... A>
std::string Line(bool ln, const Located& first, const A&... rest) {
  std::string out;
  const std::array<format::Arg, 1 + sizeof...(A)> list{first.arg, format::Arg(rest)...};
  format::internal::Print(out, list, ln);
  return out;
}

template <class... A>
void Logf(LogLevel level, const Fmt& f, const A&... a) {
  if (!Enabled(level)) return;
  Output(level, f.loc, format::Sprintf(f.text, a...));
}

template <class... A>
void Logln(LogLevel level, bool ln, const Located& first, const A&... rest) {
  if (!Enabled(level)) return;
  Output(level, first.loc, Line(ln, first, rest...));
}

// The whole line as written, for a given moment and process id. state is the level word above.
std::string FormatLine(std::chrono::system_clock::time_point now, int pid, int state, LogLevel line_level,
                       bool always_pid, const std::source_location& loc, std::string_view message);

// Appends text with control characters escaped.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace internal

// f-forms: a format and its values.
template <class... A>
void Printf(Fmt f, const A&... a) {
  internal::Logf(kInfo, f, a...);
}
template <class... A>
void Warnf(Fmt f, const A&... a) {
  internal::Logf(kWarn, f, a...);
}
template <class... A>
void Debugf(Fmt f, const A&... a) {
  internal::Logf(kDebug, f, a...);
}
// Written when the current level is at least level; a level outside 1..7 is never written.
template <class... A>
void Writef(LogLevel level, Fmt f, const A&... a) {
  internal::Logf(level, f, a...);
}
// Writes at FATAL (if the level allows) and ends the process with status 1, always.
template <class... A>
[[noreturn]] void Fatalf(Fmt f, const A&... a) {
  internal::StartExitWatchdog(1);
  internal::FatalExit(1, false, f.loc, internal::Enabled(kFatal) ? format::Sprintf(f.text, a...) : std::string());
}

// ln-forms: values separated by single spaces. With no values they write an empty line.
template <class... A>
void Println(Located first, const A&... rest) {
  internal::Logln(kInfo, true, first, rest...);
}
inline void Println(std::source_location loc = std::source_location::current()) {
  if (internal::Enabled(kInfo)) internal::Output(kInfo, loc, "");
}
template <class... A>
void Warnln(Located first, const A&... rest) {
  internal::Logln(kWarn, true, first, rest...);
}
template <class... A>
void Debugln(Located first, const A&... rest) {
  internal::Logln(kDebug, true, first, rest...);
}
template <class... A>
void Writeln(LocatedLevel level, const A&... values) {
  if (!internal::Enabled(level.level)) return;
  if constexpr (sizeof...(A) == 0) {
    internal::Output(level.level, level.loc, "");
  } else {
    internal::Output(level.level, level.loc, format::Sprintln(values...));
  }
}
template <class... A>
[[noreturn]] void Fatalln(Located first, const A&... rest) {
  internal::StartExitWatchdog(1);
  internal::FatalExit(1, false, first.loc, internal::Enabled(kFatal) ? internal::Line(true, first, rest...) : std::string());
}

// Values concatenated, with a space only between two values that are both not text.
template <class... A>
void Warn(Located first, const A&... rest) {
  internal::Logln(kWarn, false, first, rest...);
}
template <class... A>
[[noreturn]] void Fatal(Located first, const A&... rest) {
  internal::StartExitWatchdog(1);
  internal::FatalExit(1, false, first.loc, internal::Enabled(kFatal) ? internal::Line(false, first, rest...) : std::string());
}

// Fatal lines with a chosen exit status, for the agent's fatal helpers: the line always carries
// "pid[...]" and is written when the level is at least FATAL; the process then ends with
// status. A hung write delays the exit by 5 s at most.
[[noreturn]] void FatalWithStatus(int status, std::string_view text,
                                  std::source_location loc = std::source_location::current());
template <class... A>
[[noreturn]] void FatalfWithStatus(int status, Fmt f, const A&... a) {
  internal::StartExitWatchdog(status);
  internal::FatalExit(status, true, f.loc, internal::Enabled(kFatal) ? format::Sprintf(f.text, a...) : std::string());
}
template <class... A>
[[noreturn]] void FatallnWithStatus(int status, Located first, const A&... rest) {
  internal::StartExitWatchdog(status);
  internal::FatalExit(status, true, first.loc,
                      internal::Enabled(kFatal) ? internal::Line(true, first, rest...) : std::string());
}

// Stateless adapter for components that take a logger.
struct Logger {
  template <class... A>
  void Warnf(Fmt f, const A&... a) const {
    ::qs::log::Warnf(f, a...);
  }
  template <class... A>
  void Printf(Fmt f, const A&... a) const {
    ::qs::log::Printf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(Located first, const A&... rest) const {
    ::qs::log::Fatalln(first, rest...);
  }
};

// Tests: sends every line to sink instead of the output (nullptr restores it) and returns the
// sink it replaces. The sink runs under the log's lock and must not log.
std::function<void(std::string_view)> SetOutputForTesting(std::function<void(std::string_view)> sink);

// Tests: collects the lines written while it lives.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::string Text() const;
  std::vector<std::string> Lines() const;  // without their line ends
  void Clear();

 private:
  struct Buffer;
  std::shared_ptr<Buffer> buffer_;
  std::function<void(std::string_view)> previous_;
};

}  // namespace qs::log
