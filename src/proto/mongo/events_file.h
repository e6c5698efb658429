// The "events-file" output: every query event that reaches the events queue, one JSON object
// a line, so users and tests can see what the decoder makes of their traffic.
//
// The writer is a stage of its own between the decoders and the rest of the pipeline: decoders
// send to its input queue, it writes each event and hands it on. Without the option the stage
// does not exist and costs nothing.
#pragma once

#include <cstdio>
#include <expected>
#include <memory>
#include <string>

#include "common/error.h"
#include "core/task.h"
#include "proto/mongo/query_event.h"

namespace qs::proto::mongo {

// One event as its JSON line (without the line end): "query" (16 hex digits), "database",
// "collection", "origin", "server", "user", "action", "verb", "digest", "errors", "warnings",
// "truncated", "itsAfind", "textEmptyReason", "tags" ([{"name","value"}]), "timestamp_us"
// (request time, microseconds since the Unix epoch) and "duration_ns".
std::string EventJSON(const QueryEvent& e);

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
  std::uint64_t Written() const { return written_.load(); }

 private:
  explicit EventsFileWriter(std::FILE* f, bool owned) : f_(f), owned_(owned) {}
  void Run(const EventQueue& in, const EventQueue& out);
  std::FILE* f_;
  bool owned_;
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace qs::proto::mongo
