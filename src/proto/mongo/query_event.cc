#include "proto/mongo/query_event.h"

#include <atomic>

namespace qs::proto::mongo {

namespace {
std::atomic<std::int64_t> slow_query_ns{1'000'000'000};

// Gives the shared pointer's control block (which holds the event) extra bytes at its end.
// Stateful: the copy kept in the control block frees the block with the size it was given.
template <class T>
struct TailAllocator {
  using value_type = T;
  std::size_t extra = 0;
  std::byte** tail = nullptr;

  TailAllocator(std::size_t e, std::byte** t) noexcept : extra(e), tail(t) {}
  template <class U>
  TailAllocator(const TailAllocator<U>& o) noexcept : extra(o.extra), tail(o.tail) {}

  T* allocate(std::size_t n) {
    const std::size_t head = n * sizeof(T);
    auto* p = static_cast<std::byte*>(::operator new(head + extra));
    if (tail != nullptr) *tail = p + head;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T) + extra); }
  template <class U>
  bool operator==(const TailAllocator<U>& o) const noexcept {
    return extra == o.extra;
  }
};

}  // namespace

std::shared_ptr<QueryEvent> NewQueryEvent(std::size_t n, std::byte** room) {
  std::byte* tail = nullptr;
  auto e = std::allocate_shared<QueryEvent>(TailAllocator<QueryEvent>(n, &tail));
  if (room != nullptr) *room = n == 0 ? nullptr : tail;
  return e;
}

std::chrono::nanoseconds SlowQueryThreshold() {
  return std::chrono::nanoseconds(slow_query_ns.load(std::memory_order_relaxed));
}
void SetSlowQueryThreshold(std::chrono::nanoseconds d) { slow_query_ns.store(d.count(), std::memory_order_relaxed); }

const Peers QueryEvent::kNoPeers;
const std::string QueryEvent::kActionTexts[4] = {"", "query", "fetch", "close"};

Peers& QueryEvent::OwnPeers() {
  auto p = std::make_shared<Peers>(peers());
  Peers& mine = *p;
  peers_ = std::move(p);
  return mine;
}

void QueryEvent::SetOrigin(std::string v) { OwnPeers().origin = std::move(v); }
void QueryEvent::SetServer(std::string v) { OwnPeers().server = std::move(v); }
void QueryEvent::SetUser(std::string v) { OwnPeers().user = std::move(v); }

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
