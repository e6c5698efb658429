// What the per-query statistics add up to, published once a second as an immutable snapshot for
// readers outside the analytics (the operator's metrics endpoint and status page). Publishing is
// a pointer swap under a lock held only for that swap or a reader's copy of the pointer; a reader
// holds its snapshot as long as it likes and never holds back the statistics task.
//
// Figures are cumulative since the agent started (what counters want). Only the busiest query
// families by total time are listed one by one; the rest are summed in one "other" family. A
// family listed one by one counts from the second it was listed: what it did before, while it
// was summed in "other", stays there, so that no published figure ever goes down.
#pragma once

#include <array>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "dbagent/family.h"

namespace qs::dbagent {

// Digests leave the analytics cut to this many bytes (never inside a character).
inline constexpr std::size_t kSnapshotDigestLimit = 96;
// Databases and verbs listed one by one; later ones are summed under kOtherName.
inline constexpr std::size_t kSnapshotNamedLimit = 100;
inline constexpr std::string_view kOtherName = "other";

struct FamilyFigures {
  std::uint64_t count = 0;
  std::uint64_t errors = 0;
  std::int64_t duration_ns = 0;
  std::uint64_t rows_examined = 0;
  std::uint64_t rows_returned = 0;
  std::vector<errorStat> error_codes;  // in order of first appearance

  void Add(const familyStats& second, std::uint64_t scale);
  void Add(const FamilyFigures& o);
  // this − o, field by field (o never exceeds this where it is used).
  void Subtract(const FamilyFigures& o);
};

struct FamilySnapshot {
  bool other = false;  // the sum of every family not listed one by one
  std::uint64_t query = 0;
  char action = 'q';  // first letter of the events' action
  std::string verb, database, collection, digest;
  FamilyFigures total;
  double p99_ns = 0;        // 0.99 quantile of the latest second it was counted in
  std::int64_t max_ns = 0;  // longest single event since it was first seen
};

struct NamedSnapshot {
  std::string name;
  FamilyFigures total;
};

struct StatsSnapshot {
  core::WallTime at{};
  std::uint64_t seconds = 0;  // publications so far
  std::uint64_t events = 0;   // events the statistics task processed
  FamilySnapshot totals;
  std::vector<FamilySnapshot> families;  // busiest first by total time; "other" last, when there is one
  std::vector<NamedSnapshot> databases, verbs;  // in order of first appearance; "other" last
  std::vector<double> band_max_seconds;          // upper bound of each latency band (last: +inf)
  std::vector<std::uint64_t> band_counts;        // events per band (not summed over bands)
};

class SnapshotPublisher {
 public:
  // max_families: query families listed one by one (at least 1). scale: the subsampling scale
  // factor, applied to counts as in the aggregator's samples.
  explicit SnapshotPublisher(std::size_t max_families, std::uint64_t scale = 1);

  // The latest snapshot (an empty one before the first publication). Any task.
  std::shared_ptr<const StatsSnapshot> Latest() const {
    std::lock_guard lk(mu_);
    return latest_;
  }

  // The statistics task, once a second before its records are reset: every query family's
  // second, the totals, databases and verbs, the latency bands; then Publish.
  struct QueryMeta {
    char action = 'q';
    std::uint64_t query = 0;
    std::string_view verb, database, collection, digest;
  };
  void AddQuery(const QueryMeta& meta, familyStats& second);
  void AddTotals(const familyStats& second);
  void AddDatabase(std::string_view name, const familyStats& second);
  void AddVerb(std::string_view name, const familyStats& second);
  void AddBands(const std::vector<band>& bands);
  void Publish(core::WallTime t, std::uint64_t events);

 private:
  struct Tracked {
    FamilySnapshot snap;     // meta; snap.total is cumulative since first seen
    FamilyFigures second;    // what the latest second added
    FamilyFigures baseline;  // snap.total when it was listed
    bool listed = false;
  };
  struct Key {
    char action;
    std::uint64_t query;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>{}(k.query * 31 + static_cast<unsigned char>(k.action)); }
  };
  void AddNamed(std::vector<NamedSnapshot>& list, std::string_view name, const familyStats& second);

  std::size_t max_families_;
  std::size_t max_tracked_;
  std::uint64_t scale_;
  std::unordered_map<Key, Tracked, KeyHash> tracked_;
  FamilyFigures totals_;
  std::int64_t totals_max_ns_ = 0;
  double totals_p99_ns_ = 0;
  std::vector<NamedSnapshot> databases_, verbs_;
  std::vector<double> band_max_;
  std::vector<std::uint64_t> bands_;
  std::uint64_t seconds_ = 0;
  mutable std::mutex mu_;
  std::shared_ptr<const StatsSnapshot> latest_;
};

}  // namespace qs::dbagent
