#include "proto/mongo/events_file.h"

#include <cerrno>
#include <cstring>

#include "format/format.h"
#include "log/log.h"
#include "proto/mongo/mongodigest/mongodigest.h"

namespace qs::proto::mongo {

namespace {

// JSON string body: escapes quotes, backslashes and control characters; bytes that are not
// valid UTF-8 (traffic is not obliged to be) become U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += format::Sprintf("\\u%04x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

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

std::expected<std::unique_ptr<EventsFileWriter>, common::Error> EventsFileWriter::Open(const std::string& path) {
  if (path == "-") return std::unique_ptr<EventsFileWriter>(new EventsFileWriter(stdout, false));
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    return std::unexpected(common::Error(format::Sprintf("open %s: %s", path, std::strerror(errno))));
  }
  return std::unique_ptr<EventsFileWriter>(new EventsFileWriter(f, true));
}

EventsFileWriter::~EventsFileWriter() {
  if (owned_) std::fclose(f_);
}

core::Task EventsFileWriter::Start(EventQueue in, EventQueue out) {
  return core::Go("eventsFile", [this, in = std::move(in), out = std::move(out)] { Run(in, out); });
}

void EventsFileWriter::Run(const EventQueue& in, const EventQueue& out) {
  log::Printf("Started eventsFile");
  std::string line;
  bool failed = false;
  for (;;) {
    auto ev = in.TryGet();
    if (!ev) {
      if (ev.error() == core::QueueStatus::kClosed) break;
      // Nothing waiting: make what was written visible before blocking.
      std::fflush(f_);
      auto next = in.Get();
      if (!next) break;
      ev = std::move(*next);
    }
    if (!failed) {
      line = EventJSON(**ev);
      line += '\n';
      if (std::fwrite(line.data(), 1, line.size(), f_) != line.size()) {
        failed = true;
        log::Warnf("events-file: write failed: %s", std::strerror(errno));
      } else {
        written_.fetch_add(1);
      }
    }
    if (out) (void)out.Put(std::move(*ev));
  }
  std::fflush(f_);
  out.Close();
  log::Printf("Exited eventsFile");
}

}  // namespace qs::proto::mongo
