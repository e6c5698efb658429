// What the run loop needs from the MongoDB decoder: the connection-handler factory for its
// connection tables and, with "events-file", the writer stage in front of the events queue.
//
//   auto path = mongo::EventsPath::Start(opts.events_file, events);   // events: capacity 1024
//   table->setup(..., mongo::NewHandlerFactory(path->Input()), ...);
//   ... capture ends ...
//   path->Close();   // instead of events.Close(): the writer drains, then closes events
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/error.h"
#include "core/task.h"
#include "proto/mongo/events_file.h"
#include "proto/mongo/query_event.h"
#include "proto/tcp/sniffer/handler.h"

namespace qs::proto::mongo {

// Each call makes a new decoder sending to events, cleared and ready for its connection.
tcp::sniffer::TcpConnectionHandlerFactory NewHandlerFactory(EventQueue events);

class EventsPath {
 public:
  // events_file empty: decoders send straight to events and nothing else runs. Otherwise the
  // file is opened (an error when it cannot be) and the writer stage is started.
  static std::expected<std::unique_ptr<EventsPath>, common::Error> Start(const std::string& events_file,
                                                                       EventQueue events);
  ~EventsPath() { Close(); }

  // Where the decoders send.
  const EventQueue& Input() const { return input_; }
  // Ends the path: closes the decoders' queue, lets the writer finish (it closes events) or,
  // without a writer, closes events. Idempotent.
  void Close();

 private:
  EventsPath() = default;
  EventQueue input_;
  EventQueue events_;
  std::unique_ptr<EventsFileWriter> writer_;
  core::Task task_;
};

}  // namespace qs::proto::mongo
