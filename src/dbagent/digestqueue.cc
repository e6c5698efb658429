#include "dbagent/digestqueue.h"

#include <algorithm>
#include <string>

#include "checkin/checkin.h"
#include "core/select.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::dbagent {

namespace {

constexpr std::string_view kSenderName = "SendDigestsToAPI";
// Beyond these the queue or the announced-id set would take gigabytes before the first query.
constexpr std::int64_t kLargestQueue = std::int64_t{1} << 24;
constexpr std::uint32_t kLargestSet = std::uint32_t{1} << 24;

std::string IdList(const std::vector<apiclient::Query>& records, std::size_t n) {
  std::string out = "[";
  const std::size_t shown = std::min<std::size_t>(n, 6);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ' ';
    out += format::Sprintf("%016x", records[i].Id);
  }
  if (n > shown) out += format::Sprintf(" ...(%d more)", n - shown);
  out += "]";
  return out;
}

}  // namespace

std::expected<void, core::Error> CheckDigestQueueSettings(const DigestQueueSettings& s) {
  if (s.queue_size < 1 || s.queue_size > kLargestQueue) {
    return std::unexpected(core::Error(format::Sprintf(
        "digest-queue-size %d cannot be used: it must be between 1 and %d", s.queue_size, kLargestQueue)));
  }
  const std::uint32_t slots = static_cast<std::uint32_t>(s.set_capacity);
  if (slots == 0 || slots > kLargestSet) {
    return std::unexpected(core::Error(format::Sprintf(
        "max-query-slots %d cannot be used: its low 32 bits must give a number between 1 and %d", s.set_capacity,
        kLargestSet)));
  }
  return {};
}

ApiDigestQueue::ApiDigestQueue(const DigestQueueSettings& s, SendDigestsFunc send, core::Queue<core::WallTime> ticks,
                               std::function<void()> quit)
    : queue_size_(static_cast<std::size_t>(s.queue_size)),
      obfuscation_(s.obfuscation),
      send_(std::move(send)),
      ticks_(std::move(ticks)),
      quit_(std::move(quit)),
      digests_(static_cast<std::size_t>(s.queue_size)) {
  (void)dict_.Init(static_cast<std::uint32_t>(s.set_capacity));
  sender_ = core::Go(std::string(kSenderName), [this] { Run(); });
}

ApiDigestQueue::~ApiDigestQueue() { Close(); }

int ApiDigestQueue::QueueQueryDigest(std::uint64_t query_id, std::string_view digest) {
  if (query_id == 0 || digest.empty()) return kDigestKnown;
  std::lock_guard lk(dict_mu_);
  if (dict_.Contains(query_id)) {
    (void)dict_.Push(query_id);  // the most recently used end
    return kDigestKnown;
  }
  apiclient::Query q;
  q.Id = query_id;
  q.Digest = std::string(digest);
  if (digests_.TryPut(std::move(q)) != core::QueueStatus::kOk) return kDigestFull;
  (void)dict_.Push(query_id);
  return kDigestQueued;
}

void ApiDigestQueue::Close() {
  std::call_once(close_once_, [this] {
    digests_.Close();
    closing_.Close();
    sender_.Join();
  });
}

std::size_t ApiDigestQueue::BatchSize() const {
  std::lock_guard lk(batch_mu_);
  return batch_;
}

bool ApiDigestQueue::Flush(const std::vector<apiclient::Query>& records, std::size_t n) {
  if (n == 0) return true;
  if (log::internal::Enabled(log::kDebug)) log::Debugf("-> QueryAPI: %v", IdList(records, n));
  std::vector<apiclient::Query> batch(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(n));
  if (auto r = send_(batch); !r) {
    log::Warnf("error sending %d digests to the API: %v", n, r.error().String());
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", n);
  return true;
}

void ApiDigestQueue::FlushAll(std::vector<apiclient::Query>& pending) {
  // Everything still queued goes too, beyond the pending list's usual room: nothing that was
  // accepted is lost at the end.
  while (auto q = digests_.TryGet()) {
    if (obfuscation_ > 1) q->Digest.clear();
    pending.push_back(std::move(*q));
  }
  (void)Flush(pending, pending.size());
  pending.clear();
  if (quit_) quit_();
  checkin::Update(kSenderName, checkin::kExited, "");
}

void ApiDigestQueue::Run() {
  checkin::Update(kSenderName, checkin::kStarted, "");
  std::vector<apiclient::Query> pending;
  pending.reserve(queue_size_);
  std::size_t streak = 0;
  for (;;) {
    auto tick = core::Recv(ticks_);
    auto closing = core::Recv(closing_);
    if (core::Select(tick, closing) == 1) {
      FlushAll(pending);
      return;
    }
    if (!tick.Value()) {  // the ticker ended first: what is pending is not announced
      if (quit_) quit_();
      checkin::Update(kSenderName, checkin::kExited, "");
      return;
    }
    bool closed = false;
    while (pending.size() < queue_size_) {
      auto q = digests_.TryGet();
      if (!q) {
        closed = q.error() == core::QueueStatus::kClosed;
        break;
      }
      if (obfuscation_ > 1) q->Digest.clear();
      pending.push_back(std::move(*q));
    }
    if (closed) {
      FlushAll(pending);
      return;
    }
    if (pending.empty()) {
      ++ticks_handled_;
      continue;
    }
    std::size_t b = BatchSize();
    const std::size_t n = std::min(b, pending.size());
    if (Flush(pending, n)) {
      checkin::Update(kSenderName, checkin::kOK, "");
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < b) {
        streak = 0;
      } else if (++streak > 2 && pending.size() > b) {
        b *= 2;
        streak = 0;
      }
    } else {
      checkin::Update(kSenderName, checkin::kError, "");
      if (pending.size() > queue_size_ / 2) {
        // A long backlog is forgotten: those digests are queued again when their queries recur.
        std::lock_guard lk(dict_mu_);
        for (const auto& q : pending) (void)dict_.Evict(q.Id);
        pending.clear();
      }
      b = std::max<std::size_t>(b / 2, 1);
      streak = 0;
    }
    {
      std::lock_guard lk(batch_mu_);
      batch_ = b;
    }
    ++ticks_handled_;
  }
}

std::expected<std::shared_ptr<ApiDigestQueue>, core::Error> NewDigestQueue(const DigestQueueSettings& s,
                                                                         SendDigestsFunc send,
                                                                         core::Queue<core::WallTime> ticks,
                                                                         std::function<void()> quit) {
  if (auto ok = CheckDigestQueueSettings(s); !ok) return std::unexpected(ok.error());
  return std::make_shared<ApiDigestQueue>(s, std::move(send), std::move(ticks), std::move(quit));
}

}  // namespace qs::dbagent
