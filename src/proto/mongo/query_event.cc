#include "proto/mongo/query_event.h"

#include <algorithm>
#include <atomic>

#include "core/recycle.h"

namespace qs::proto::mongo {

namespace {
std::atomic<std::int64_t> slow_query_ns{1'000'000'000};

// An event with its room: the room keeps its size from use to use unless a rare large
// document grew it beyond kKeepRoom.
struct PooledEvent {
  QueryEvent ev;
  std::unique_ptr<std::byte[]> room;
  std::size_t cap = 0;
};
constexpr std::size_t kKeepRoom = 64 * 1024;
constexpr std::size_t kMinRoom = 512;

// Never destroyed: events may outlive every task that sends them (a sink still holding some at
// exit), and each one returns to this list when released.
core::Recycler<PooledEvent>& Pool() {
  static auto* pool = new core::Recycler<PooledEvent>();
  return *pool;
}

}  // namespace

std::shared_ptr<QueryEvent> NewQueryEvent(std::size_t n, std::byte** room) {
  std::shared_ptr<PooledEvent> p = Pool().Make();
  p->ev.Reset();
  if (n > p->cap || (p->cap > kKeepRoom && n <= kKeepRoom)) {
    const std::size_t want = std::max(n, kMinRoom);
    p->room.reset(new std::byte[want]);
    p->cap = want;
  }
  if (room != nullptr) *room = n == 0 ? nullptr : p->room.get();
  QueryEvent* e = &p->ev;
  return std::shared_ptr<QueryEvent>(std::move(p), e);
}

std::size_t QueryEventsMade() { return Pool().Made(); }

void QueryEvent::Reset() {
  query = 0;
  database.clear();
  collection.clear();
  origin.clear();
  server.clear();
  user.clear();
  action.clear();
  verb.clear();
  text.clear();
  digest.clear();
  errors.clear();
  tags.clear();
  uncookedText.reset();
  timestamp = {};
  duration = std::chrono::nanoseconds(0);
  warnings = 0;
  truncated = false;
  itsAfind = false;
  textEmptyReason.clear();
}

std::chrono::nanoseconds SlowQueryThreshold() {
  return std::chrono::nanoseconds(slow_query_ns.load(std::memory_order_relaxed));
}
void SetSlowQueryThreshold(std::chrono::nanoseconds d) { slow_query_ns.store(d.count(), std::memory_order_relaxed); }

const std::string& QueryEvent::Text() const {
  if (!text.empty() || !uncookedText) return text;
  return uncookedText->Text();
}

bool QueryEvent::TextIsEmpty() const {
  if (!text.empty()) return false;
  return !uncookedText || uncookedText->Empty();
}

std::string_view QueryEvent::TextEmptyReason() const {
  if (!textEmptyReason.empty() || !uncookedText || !text.empty()) return textEmptyReason;
  if (!uncookedText->Text().empty()) return {};
  return uncookedText->EmptyReason();
}

bool QueryEvent::SlowQueryFlag() const { return duration > SlowQueryThreshold(); }

QueryEvent::Internal QueryEvent::GetInternal() const {
  Internal in;
  if (!uncookedText) return in;
  const auto* s = uncookedText->Stringer();
  if (s == nullptr || s->bson_bin().empty()) return in;
  in.bson = s->bson_bin();
  in.collection = s->collection();
  in.find = itsAfind;
  in.present = true;
  return in;
}

}  // namespace qs::proto::mongo
