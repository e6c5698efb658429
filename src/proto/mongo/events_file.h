// The "events-file" output: every query event that reaches the events queue, one JSON object
// a line, so users and tests can see what the decoder makes of their traffic.
//
// The writer is a stage of its own between the decoders and the rest of the pipeline: decoders
// send to its input queue, it writes each event and hands it on. Without the option the stage
// does not exist and costs nothing.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "common/error.h"
#include "core/lastwrite.h"
#include "core/task.h"
#include "proto/mongo/query_event.h"

namespace qs::proto::mongo {

// One event as its JSON line (without the line end): "query" (16 hex digits), "database",
// "collection", "origin", "server", "user", "action", "verb", "digest", "errors", "warnings",
// "truncated", "itsAfind", "textEmptyReason", "tags" ([{"name","value"}]), "timestamp_us"
// (request time, microseconds since the Unix epoch) and "duration_ns".
std::string EventJSON(const QueryEvent& e);

// Lines reach the file whole or not at all: the writer keeps whole lines until it writes them
// with its own writes (no stdio stream whose lock a blocked write would hold), and the ways out
// of the process that do not wait for it write what it keeps and stop it before their last line
// (core::RunLastWrites). A write error ends the process: a FATAL line naming the file and the
// error, status 1, rather than events silently lost.
class EventsFileWriter {
 public:
  // path "-" is standard output; any other path is created or truncated.
  static std::expected<std::unique_ptr<EventsFileWriter>, common::Error> Open(const std::string& path);
  ~EventsFileWriter();
  EventsFileWriter(const EventsFileWriter&) = delete;
  EventsFileWriter& operator=(const EventsFileWriter&) = delete;

  // Starts the writer task: until in is closed and drained, writes each event and puts it on
  // out (when out is not nil, waiting while it is full); then flushes and closes out. The
  // writer must outlive the task.
  core::Task Start(EventQueue in, EventQueue out);

  // Events written so far.
  std::uint64_t Written() const;

  struct Sink;

 private:
  explicit EventsFileWriter(std::shared_ptr<Sink> sink);
  void Run(const EventQueue& in, const EventQueue& out);
  std::shared_ptr<Sink> sink_;
  core::LastWrite last_write_;
};

}  // namespace qs::proto::mongo
