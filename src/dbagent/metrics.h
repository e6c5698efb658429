// SampleMetrics: running statistics per query family, database, user, caller, verb and tag,
// emitted once a second as one Sample, with the query latency histogram; idle families are
// forgotten once a minute.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "checkin/checkin.h"
#include "core/aggregator/sample.h"
#include "core/clock.h"
#include "core/digest/tag.h"
#include "core/queue.h"
#include "dbagent/family.h"
#include "dbagent/snapshot.h"
#include "proto/mongo/query_event.h"
#include "queryagent/filter/event.h"

namespace qs::dbagent {

// One tag of one query, as the query-tag processor keeps it until it reports it.
struct QueryTag {
  std::uint64_t Query = 0;
  std::string Key;
  std::string Value;
};

// The tags of one query event, for the query-tag processor: one queue item per event instead of
// one per tag. Names and values are kept in place, so that short ones (the usual case) cost no
// memory of their own; what does not fit in place goes to a spill string.
class QueryTags {
 public:
  std::uint64_t Query = 0;

  QueryTags() noexcept {}  // the bytes in place are written before they are read
  explicit QueryTags(std::uint64_t query) noexcept : Query(query) {}
  // Only the bytes in use are copied.
  QueryTags(const QueryTags& o)
      : Query(o.Query), count_(o.count_), used_(o.used_),
        spill_(o.spill_ ? std::make_unique<std::string>(*o.spill_) : nullptr) {
    std::memcpy(place_, o.place_, used_);
  }
  QueryTags(QueryTags&& o) noexcept : Query(o.Query), count_(o.count_), used_(o.used_), spill_(std::move(o.spill_)) {
    std::memcpy(place_, o.place_, used_);
  }
  QueryTags& operator=(const QueryTags& o) {
    if (this != &o) *this = QueryTags(o);
    return *this;
  }
  QueryTags& operator=(QueryTags&& o) noexcept {
    Query = o.Query;
    count_ = o.count_;
    used_ = o.used_;
    spill_ = std::move(o.spill_);
    std::memmove(place_, o.place_, used_);
    return *this;
  }

  void Add(std::string_view name, std::string_view value);
  // Appends count tags already laid out by Encode, as if each had been added in turn.
  void AddEncoded(std::string_view bytes, std::uint32_t count);
  // Lays one tag out in out the way Add keeps it.
  static void Encode(std::string& out, std::string_view name, std::string_view value);
  std::size_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // Calls f(name, value) for every tag, in the order they were added.
  template <typename F>
  void ForEach(F&& f) const {
    Walk(std::string_view(place_, used_), f);
    if (spill_) Walk(*spill_, f);
  }

 private:
  static constexpr std::size_t kInPlace = 196;
  // What a tag's layout starts with: the lengths of its name and value, 4 bytes each; both follow.
  static std::array<char, 8> Head(std::string_view name, std::string_view value);
  std::string& Spill();
  template <typename F>
  static void Walk(std::string_view d, F& f) {
    while (!d.empty()) {
      const std::size_t n = ReadLength(d), v = ReadLength(d.substr(4));
      f(d.substr(8, n), d.substr(8 + n, v));
      d.remove_prefix(8 + n + v);
    }
  }
  static std::size_t ReadLength(std::string_view d) {
    std::uint32_t n;
    std::memcpy(&n, d.data(), 4);
    return n;
  }

  std::uint32_t count_ = 0, used_ = 0;
  // Tags past the first that did not fit in place (and every later one); null until one does not.
  // A pointer rather than a string: an item moves several times on its way (into the queue, out
  // of it, into the reader's batch), and a pointer moves in one store.
  std::unique_ptr<std::string> spill_;
  char place_[kInPlace];
};

// The tag-rate detector the tag metrics provide: told every tag of every tagged event, and
// asked once a second whether the distinct tag rate is too high.
class TagRateDetector {
 public:
  virtual ~TagRateDetector() = default;
  virtual void AddTag(std::string_view name, std::string_view value, core::aggregator::Ts ts) = 0;
  // The key a tag is counted under, when the detector keys tags by their name and value alone
  // (0: it does not): a caller that sees the same tag again keeps the key and counts the tag
  // with AddTagKey, which is the same as AddTag with that name and value.
  virtual std::uint64_t TagKey(std::string_view /*name*/, std::string_view /*value*/) const { return 0; }
  virtual void AddTagKey(std::uint64_t /*key*/, core::aggregator::Ts /*ts*/) {}
  virtual double PrevAverage() const = 0;
  virtual bool High() const = 0;
  virtual bool Primed() const = 0;
};

// What one query family added up to over a whole run: for the summary of a capture-file replay.
struct FamilyTotal {
  std::uint64_t query = 0;
  std::string verb, database, digest;
  std::uint64_t count = 0, errors = 0;
  std::int64_t duration_ns = 0;
  double p99_ns = 0;  // the largest per-second 99th percentile seen
  std::int64_t max_ns = 0;  // the longest single event
};
struct RunTally {
  mutable std::mutex mu;
  std::uint64_t events = 0, errors = 0, slow = 0;
  std::size_t max_families = 10000;
  std::unordered_map<std::uint64_t, FamilyTotal> families;
  std::uint64_t untracked = 0;
  std::uint64_t tags_lost = 0;  // query tags the tag queue had no room for
  // The n families with the most counted events (ties: lower query id first).
  std::vector<FamilyTotal> Top(std::size_t n) const;
};

struct MetricsSettings {
  std::uint64_t host_id = 0;
  bool dry_run = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  bool disable_tagging = false;
  bool digest_metrics = true;
  std::uint64_t scale = 1;  // the subsampling scale factor
  double max_avg_digest_rate = 10;
  // Events must last longer than this to be counted; -1 ns counts every event.
  std::chrono::nanoseconds duration_threshold{-1};
  // The clock of the quantile sampling.
  std::function<core::TimePoint()> now = [] { return core::Clock::now(); };
  // A new tag-rate detector (at start and after the high-rate reaction acted); absent: none.
  std::function<std::unique_ptr<TagRateDetector>()> new_detector;
  // The high-tag-rate reaction; true when it acted; it may turn tagging off. Absent: the
  // default, which logs and turns tagging off for the rest of the run.
  std::function<bool(const std::vector<std::string>& tag_families, bool& tagging)> high_tag_rate;
  // Called after each sample was handed over (the database is seen alive).
  std::function<void()> on_sample_sent;
  // When set, query families fold into it at every emission.
  std::shared_ptr<RunTally> tally;
  // When set, every emission also publishes the cumulative figures to it.
  std::shared_ptr<SnapshotPublisher> publisher;
  // Whether what an event's database, user, origin, verb and tags resolve to (scrubbed names,
  // families) is remembered from one event to the next; off only to compare against.
  bool name_cache = true;
};

class Metrics {
 public:
  explicit Metrics(MetricsSettings s, core::Queue<QueryTags> tags = {});
  ~Metrics() { FlushTags(); }
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void Add(const queryagent::filter::Event& e) { Add(e, s_.now()); }
  // The same at now, the clock of the quantile sampling: a burst of events taken at once shares
  // one reading of it.
  void Add(const queryagent::filter::Event& e, core::TimePoint now);
  core::TimePoint Now() const { return s_.now(); }
  // Builds the second's sample at t (resetting what it emits); false when there was nothing to
  // hand over (no query family at all, outside dry-run).
  bool Emit(core::WallTime t, core::aggregator::Sample& out);
  // Forgets every family not counted since the last emission.
  void MinuteCleanup(core::WallTime t);
  // Whether anything was added since the last emission.
  bool Dirty() const { return dirty_; }
  std::uint64_t Processed() const { return processed_; }
  // Query tags lost so far because the tag queue was full.
  std::uint64_t TagsLost() const { return tags_lost_; }
  bool TaggingEnabled() const { return tagging_; }
  // While held, the query tags of several events go to the tag queue together: at FlushTags,
  // or once kHeldTagItems are held. Not held (the default), each event's go at once.
  void HoldTags(bool hold) {
    hold_tags_ = hold;
    if (!hold) FlushTags();
  }
  // Hands the held query tags over; each tag of an item the queue has no room for is lost and
  // counted.
  void FlushTags();
  static constexpr std::size_t kHeldTagItems = 128;

 private:
  struct Family {
    Family(std::string p, double epsilon) : prefix(std::move(p)), stats(epsilon) {}
    std::string prefix;
    familyStats stats;
    // Query families only: what the run summary shows of them.
    std::string verb, database, collection, digest;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NamedFamilies = std::unordered_map<std::string, Family, StringHash, std::equal_to<>>;

  // What one combination of database, user, origin and verb resolves to. The families stay
  // valid until the minute cleanup forgets families; the tag values are those handed on as
  // query tags (empty: no such tag).
  struct Names {
    Family* db = nullptr;
    Family* user = nullptr;
    Family* caller = nullptr;
    Family* verb = nullptr;
    std::string db_tag, user_tag, origin_tag;
    // The non-empty ones of db_tag, user_tag and origin_tag as query tags "db", "user" and
    // "origin", laid out once here rather than per event.
    std::string named_tags;
    std::uint32_t named_count = 0;
  };
  // One tag of an event: its scrubbed name and value and its family (null: no family, one of
  // them scrubs to nothing). Valid until the tag families are emptied or cleaned up.
  struct TagNames {
    std::string name, value;
    Family* family = nullptr;
    // name and value as a query tag, laid out once here rather than per event (with a family only).
    std::string encoded;
    // The tag-rate detector's key of name and value, and which detector it was asked of.
    const TagRateDetector* keyed_by = nullptr;
    std::uint64_t detector_key = 0;
  };
  struct NameKey {
    std::string_view db, user, origin, verb;
    friend bool operator==(const NameKey&, const NameKey&) = default;
  };
  struct TagKey {
    std::string_view name, value;
    friend bool operator==(const TagKey&, const TagKey&) = default;
  };
  struct StoredNameKey {
    std::string db, user, origin, verb;
  };
  struct StoredTagKey {
    std::string name, value;
  };
  // What the tag at one of an event's first positions resolved to last: events of one family
  // carry the same tags, which then cost a comparison instead of hashing and probing
  // tag_names_. Emptied whenever tag_names_ is.
  struct RecentTag {
    const StoredTagKey* key = nullptr;
    TagNames* names = nullptr;
  };
  static NameKey View(const NameKey& k) { return k; }
  static NameKey View(const StoredNameKey& k) { return {k.db, k.user, k.origin, k.verb}; }
  static TagKey View(const TagKey& k) { return k; }
  static TagKey View(const StoredTagKey& k) { return {k.name, k.value}; }
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const NameKey& k) const;
    std::size_t operator()(const TagKey& k) const;
    std::size_t operator()(const StoredNameKey& k) const { return (*this)(View(k)); }
    std::size_t operator()(const StoredTagKey& k) const { return (*this)(View(k)); }
  };
  struct KeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return View(a) == View(b);
    }
  };

  Family& QueryFamily(int set, const queryagent::filter::Event& e);
  const Names& ResolveNames(const queryagent::filter::Event& e);
  void ResolveNamesInto(const queryagent::filter::Event& e, Names& n);
  // Also notes the resolution in recent, when given.
  TagNames& ResolveTag(const core::digest::Tag& t, RecentTag* recent);
  void ResolveTagInto(TagKey t, TagNames& n);
  void ForgetNames();
  Family& Named(NamedFamilies& m, std::string_view prefix, std::string_view key);
  void EmitQuerySet(int set, core::aggregator::Sample& out);
  void Publish(core::WallTime t);

  MetricsSettings s_;
  core::Queue<QueryTags> tags_;
  std::vector<QueryTags> held_tags_;
  bool hold_tags_ = false;
  bool tagging_;
  std::unordered_map<std::uint64_t, Family> queries_[5];  // q, f, e, p, c
  Family totals_;
  NamedFamilies dbs_, users_, callers_, verbs_, tagged_;
  Family tagged_totals_;
  histogram histogram_ = histogram::Latency();
  std::unique_ptr<TagRateDetector> detector_;
  core::aggregator::Ts last_tick_{};
  core::TimePoint last_quantile_{};
  std::uint64_t processed_ = 0, truncated_ = 0;
  std::uint64_t tags_lost_ = 0, tags_lost_logged_ = 0;
  bool dirty_ = false;

  // What recent events' names resolved to; bounded, emptied whenever a family may be gone.
  std::unordered_map<StoredNameKey, Names, KeyHash, KeyEq> names_;
  std::unordered_map<StoredTagKey, TagNames, KeyHash, KeyEq> tag_names_;
  // The last resolution of each of a few client hosts, tried before the table: the events of
  // one client (database, user, host and verb, the usual case) cost four comparisons instead of
  // hashing them all and probing the table, also when several clients' events interleave.
  // Emptied whenever names_ is.
  struct RecentNames {
    const StoredNameKey* key = nullptr;
    const Names* names = nullptr;
  };
  std::array<RecentNames, 16> recent_names_{};
  std::array<RecentTag, 4> recent_tags_{};
  Names uncached_names_;
  TagNames uncached_tag_;

  // Per-event scratch, reused so that a steady stream of known families allocates nothing.
  std::vector<Family*> list_;
  std::string scratch_, error_, name_;
};

// The task: reads fan-out output 0 and the tick queues until the tick queue is closed. When
// the event queue closes, whatever was counted since the last tick goes out as a last sample
// and the task ends (in dry-run it goes on ticking until the tick queue closes).
struct MetricsQueues {
  core::Queue<proto::mongo::QueryEventPtr> events;
  core::Queue<core::aggregator::Sample> samples;
  core::Queue<core::WallTime> ticks;
  core::Queue<core::WallTime> minutes;
  core::Queue<QueryTags> tags;  // nil: query tags are not sent
};
void SampleMetrics(const MetricsQueues& q, MetricsSettings s, const std::shared_ptr<checkin::State>& state);

}  // namespace qs::dbagent
