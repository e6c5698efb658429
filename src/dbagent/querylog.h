// The query log: a CSV file listing each query once, when its digest is first queued. Rows are
// written by the statistics task and flushed to the file by a periodic task, so the writer
// holds a lock; Close flushes a last time, so no row is lost at shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "queryagent/filter/event.h"

namespace qs::dbagent {

class QueryLog {
 public:
  // Opens path for appending (created with permission bits 0640); null when it cannot be
  // opened. Rows collect in a buffer of buffer_size bytes (4096 when below 1).
  static std::shared_ptr<QueryLog> Open(const std::string& path, std::int64_t buffer_size);
  ~QueryLog();
  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;

  // One CSV row: fields separated by ",", quoted where needed. A full buffer is written out
  // first. False when writing to the file failed.
  bool WriteRow(const std::vector<std::string_view>& fields);
  // Writes every buffered row to the file.
  bool Flush();
  // Flushes and closes; later rows are refused.
  void Close();

 private:
  QueryLog(int fd, std::size_t buffer_size) : fd_(fd), cap_(buffer_size) { buf_.reserve(buffer_size); }
  bool FlushLocked();

  std::mutex mu_;
  int fd_;
  std::size_t cap_;
  std::string buf_;
  std::string row_;
};

// Appends one field in CSV form to out: quoted (with doubled quotes) when it holds a comma, a
// quote, a line break, or starts with a space or tab.
void AppendCsvField(std::string& out, std::string_view field);

// The event's time as "2024-05-06 07:08:09.5 +0000 UTC": local date and time, up to nine
// fraction digits without trailing zeros, numeric offset and zone name.
std::string LogTime(std::chrono::system_clock::time_point t);

// One row for the event: time, query id in decimal, digest, text. A failed write is logged at
// debug level ("Couldn't log query %v").
void logQuery(QueryLog& log, const queryagent::filter::Event& e);

}  // namespace qs::dbagent
