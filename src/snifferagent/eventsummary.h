// What the query events of a run add up to: counts and the busiest query families, for the
// summary a person reads at the end of a capture-file run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/mongo/query_event.h"

namespace qs::snifferagent {

struct QueryFamily {
  std::uint64_t query = 0;
  std::string verb, database, collection, digest;
  std::uint64_t count = 0, errors = 0;
  std::chrono::nanoseconds total{0}, max{0};
};

class EventSummary {
 public:
  // At most max_families distinct query ids are told apart; events of further ids are only
  // counted, so a long run's memory stays bounded.
  explicit EventSummary(std::size_t max_families) : max_families_(max_families) {}

  void Add(const proto::mongo::QueryEvent& e);

  std::uint64_t Events() const { return events_; }
  std::uint64_t WithErrors() const { return errors_; }
  std::uint64_t Slow() const { return slow_; }
  std::size_t Families() const { return families_.size(); }
  std::uint64_t Untracked() const { return untracked_; }
  // The n families with the most events (ties: lower query id first).
  std::vector<QueryFamily> Top(std::size_t n) const;

 private:
  std::size_t max_families_;
  std::unordered_map<std::uint64_t, QueryFamily> families_;
  std::uint64_t events_ = 0, errors_ = 0, slow_ = 0, untracked_ = 0;
};

}  // namespace qs::snifferagent
