#include "proto/mongo/pipeline.h"

#include "proto/mongo/connection.h"

namespace qs::proto::mongo {

tcp::sniffer::TcpConnectionHandlerFactory NewHandlerFactory(EventQueue events) {
  return [events = std::move(events)]() -> std::unique_ptr<tcp::sniffer::TcpConnectionHandler> {
    auto d = std::make_unique<MongoDBConnectionState>(events);
    d->OnClear();
    return d;
  };
}

std::expected<std::unique_ptr<EventsPath>, common::Error> EventsPath::Start(const std::string& events_file,
                                                                          EventQueue events) {
  std::unique_ptr<EventsPath> p(new EventsPath());
  p->events_ = events;
  if (events_file.empty()) {
    p->input_ = std::move(events);
    return p;
  }
  auto w = EventsFileWriter::Open(events_file);
  if (!w) return std::unexpected(w.error());
  p->writer_ = std::move(*w);
  p->input_ = EventQueue(events.Cap());
  p->task_ = p->writer_->Start(p->input_, std::move(events));
  return p;
}

void EventsPath::Close() {
  input_.Close();
  if (task_.Valid()) task_.Join();
  events_.Close();
}

}  // namespace qs::proto::mongo
