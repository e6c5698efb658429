#include "proto/mongo/query_event.h"

#include <atomic>

namespace qs::proto::mongo {

namespace {
std::atomic<std::int64_t> slow_query_ns{1'000'000'000};
const std::string kEmpty;
}  // namespace

std::chrono::nanoseconds SlowQueryThreshold() {
  return std::chrono::nanoseconds(slow_query_ns.load(std::memory_order_relaxed));
}
void SetSlowQueryThreshold(std::chrono::nanoseconds d) { slow_query_ns.store(d.count(), std::memory_order_relaxed); }

const std::string& QueryEvent::Text() const {
  if (!text.empty() || uncookedText == nullptr) return text;
  return uncookedText->Text();
}

bool QueryEvent::TextIsEmpty() const {
  if (!text.empty()) return false;
  return uncookedText == nullptr || uncookedText->Text().empty();
}

std::string_view QueryEvent::TextEmptyReason() const {
  if (!textEmptyReason.empty() || uncookedText == nullptr || !text.empty()) return textEmptyReason;
  if (!uncookedText->Text().empty()) return {};
  return uncookedText->EmptyReason();
}

bool QueryEvent::SlowQueryFlag() const { return duration > SlowQueryThreshold(); }

QueryEvent::Internal QueryEvent::GetInternal() const {
  Internal in;
  if (uncookedText == nullptr) return in;
  const auto* s = uncookedText->Stringer();
  if (s == nullptr || s->bson_bin().empty()) return in;
  in.bson = s->bson_bin();
  in.collection = s->collection();
  in.find = itsAfind;
  in.present = true;
  return in;
}

}  // namespace qs::proto::mongo
