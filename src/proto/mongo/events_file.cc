#include "proto/mongo/events_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "format/format.h"
#include "format/json.h"
#include "log/log.h"
#include "proto/mongo/mongodigest/mongodigest.h"

namespace qs::proto::mongo {

namespace {

// Event texts come from the traffic: control characters and DEL escaped, bytes that are not
// valid UTF-8 (traffic is not obliged to be) as U+FFFD, everything else as it is.
constexpr format::JSONEscaping kEventEscaping{.html_safe = false, .escape_delete = true};

void AppendJSONString(std::string& out, std::string_view s) { format::AppendJSONString(out, s, kEventEscaping); }

void Field(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  AppendJSONString(out, value);
  out += ',';
}

}  // namespace

std::string EventJSON(const QueryEvent& e) {
  std::string out = "{";
  Field(out, "query", mongodigest::QueryIDString(e.QueryID()));
  Field(out, "database", e.Database());
  Field(out, "collection", e.Collection());
  Field(out, "origin", e.Origin());
  Field(out, "server", e.Server());
  Field(out, "user", e.User());
  Field(out, "action", e.Action());
  Field(out, "verb", e.Verb());
  Field(out, "digest", e.Digest());
  Field(out, "errors", e.Error());
  out += format::Sprintf("\"warnings\":%d,\"truncated\":%t,\"itsAfind\":%t,", e.Warnings(), e.DigestIsTruncated(), e.ItsAfind());
  Field(out, "textEmptyReason", e.TextEmptyReasonAsSet());
  out += "\"tags\":[";
  for (std::size_t i = 0; i < e.Tags().size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    AppendJSONString(out, e.Tags()[i].name);
    out += ",\"value\":";
    AppendJSONString(out, e.Tags()[i].value);
    out += '}';
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(e.GetTimestamp().time_since_epoch()).count();
  out += format::Sprintf("],\"timestamp_us\":%d,\"duration_ns\":%d}", us, e.Duration().count());
  return out;
}

// Lines kept this long are written even while events keep coming.
constexpr std::size_t kWriteAt = 64 * 1024;

struct EventsFileWriter::Sink {
  std::mutex mu;
  int fd = -1;
  bool owned = false;
  std::string name;  // as the operator wrote it
  std::string pending;  // whole lines not yet written
  std::uint64_t pending_lines = 0;
  std::atomic<std::uint64_t> written{0};
  bool stopped = false;  // the process is on its way out: nothing more is written

  ~Sink() {
    if (owned) ::close(fd);
  }

  // Writes every kept line; with mu held. A write error ends the process.
  void WriteOut() {
    std::string_view rest = pending;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n >= 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // an output left non-blocking by whoever opened it
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      const int err = errno;
      DropCutLine(pending.size() - rest.size());
      log::Fatalf("can't write query events to %s: write: %s (%d events written)", name, std::strerror(err),
                  written.load());
    }
    pending.clear();
    written.fetch_add(pending_lines);
    pending_lines = 0;
  }

  // After a write error part-way through the kept lines: a file keeps no cut last line (the
  // lines written whole stay). Outputs that cannot be cut back (a pipe) are left as they are.
  void DropCutLine(std::size_t done) {
    if (done == 0) return;
    const std::size_t last_end = std::string_view(pending).substr(0, done).rfind('\n');
    const std::size_t whole = last_end == std::string_view::npos ? 0 : last_end + 1;
    if (whole == done) return;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) (void)!::ftruncate(fd, at - static_cast<off_t>(done - whole));
  }

  // The last write on the way out: the kept lines, then nothing more.
  void Stop() {
    std::lock_guard lk(mu);
    if (stopped) return;
    WriteOut();
    stopped = true;
  }
};

EventsFileWriter::EventsFileWriter(std::shared_ptr<Sink> sink)
    : sink_(std::move(sink)), last_write_("eventsFile", [s = sink_] { s->Stop(); }) {}

std::uint64_t EventsFileWriter::Written() const { return sink_->written.load(); }

std::expected<std::unique_ptr<EventsFileWriter>, common::Error> EventsFileWriter::Open(const std::string& path) {
  auto sink = std::make_shared<Sink>();
  sink->name = path;
  if (path == "-") {
    sink->fd = STDOUT_FILENO;
  } else {
    sink->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sink->fd < 0) {
      return std::unexpected(common::Error(format::Sprintf("open %s: %s", path, std::strerror(errno))));
    }
    sink->owned = true;
  }
  return std::unique_ptr<EventsFileWriter>(new EventsFileWriter(std::move(sink)));
}

EventsFileWriter::~EventsFileWriter() = default;

core::Task EventsFileWriter::Start(EventQueue in, EventQueue out) {
  return core::Go("eventsFile", [this, in = std::move(in), out = std::move(out)] { Run(in, out); });
}

void EventsFileWriter::Run(const EventQueue& in, const EventQueue& out) {
  log::Printf("Started eventsFile");
  Sink& sink = *sink_;
  std::string line;
  for (;;) {
    auto ev = in.TryGet();
    if (!ev) {
      if (ev.error() == core::QueueStatus::kClosed) break;
      // Nothing waiting: make what was kept visible before blocking.
      {
        std::lock_guard lk(sink.mu);
        if (!sink.stopped) sink.WriteOut();
      }
      auto next = in.Get();
      if (!next) break;
      ev = std::move(*next);
    }
    line = EventJSON(**ev);
    line += '\n';
    {
      std::lock_guard lk(sink.mu);
      if (!sink.stopped) {
        sink.pending += line;
        ++sink.pending_lines;
        if (sink.pending.size() >= kWriteAt) sink.WriteOut();
      }
    }
    if (out) (void)out.Put(std::move(*ev));
  }
  {
    std::lock_guard lk(sink.mu);
    if (!sink.stopped) sink.WriteOut();
  }
  out.Close();
  log::Printf("Exited eventsFile");
}

}  // namespace qs::proto::mongo
