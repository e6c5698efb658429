/*
 * Adds query events into running totals and into per-query-id families, then ranks the families by
 * event count. Add updates the totals for every event, but it creates a new family only while
 * fewer than max_families exist. Top copies and sorts the families on each call.
 */
#include "snifferagent/eventsummary.h"

#include <algorithm>

namespace qs::snifferagent {

void EventSummary::Add(const proto::mongo::QueryEvent& e) {
  ++events_;
  const bool failed = !e.Error().empty();
  if (failed) ++errors_;
  if (e.SlowQueryFlag()) ++slow_;
  auto it = families_.find(e.QueryID());
  if (it == families_.end()) {
    // An event with a new id, once the table is full, counts in events_, errors_, slow_ and
    // untracked_, but in no family.
    if (families_.size() >= max_families_) {
      ++untracked_;
      return;
    }
    it = families_.emplace(e.QueryID(), QueryFamily{.query = e.QueryID(),
                                                   .verb = e.Verb(),
                                                   .database = e.Database(),
                                                   .collection = e.Collection(),
                                                   .digest = e.Digest()})
             .first;
  }
  QueryFamily& f = it->second;
  ++f.count;
  if (failed) ++f.errors;
  f.total += e.Duration();
  f.max = std::max(f.max, e.Duration());
}

std::vector<QueryFamily> EventSummary::Top(std::size_t n) const {
  std::vector<QueryFamily> all;
  all.reserve(families_.size());
  for (const auto& [id, f] : families_) all.push_back(f);
  std::sort(all.begin(), all.end(), [](const QueryFamily& a, const QueryFamily& b) {
    // Sorted by count descending, then by ascending query id, so the order is deterministic even
    // though the map is unordered.
    return a.count != b.count ? a.count > b.count : a.query < b.query;
  });
  if (all.size() > n) all.resize(n);
  return all;
}

}  // namespace qs::snifferagent
