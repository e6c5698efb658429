/*
 * Collects each query family's figures, the totals, per-database and per-verb sums and latency
 * band counts, and turns them into a StatsSnapshot that Publish swaps in for readers. The Add
 * calls and Publish change the private state without locking, so they must come from one task;
 * only latest_ is guarded by mu_. Each tracked family keeps a cumulative total, the latest
 * second's part and a baseline taken when it entered the listed set. Publish derives the listed
 * figures and the "other" family from these, then resets every second's part.
 */
#include "dbagent/snapshot.h"

#include <algorithm>
#include <limits>

#include "dbagent/stats.h"

namespace qs::dbagent {

namespace {

// Merges error counts by code, scaled, and appends codes not yet present; each lookup is a linear
// search.
void AddCodes(std::vector<errorStat>& into, const std::vector<errorStat>& from, std::uint64_t scale) {
  for (const errorStat& e : from) {
    const std::uint64_t n = SaturatingMul(e.count, scale);
    auto it = std::find_if(into.begin(), into.end(), [&](const errorStat& x) { return x.code == e.code; });
    if (it == into.end()) {
      into.push_back(errorStat{e.code, n});
    } else {
      it->count += n;
    }
  }
}

// Subtraction that stops at 0 instead of wrapping.
std::uint64_t Less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void FamilyFigures::Add(const familyStats& second, std::uint64_t scale) {
  // Duration is signed, so the scale is clamped to INT64_MAX before it multiplies the duration.
  const auto sscale = static_cast<std::int64_t>(std::min<std::uint64_t>(scale, INT64_MAX));
  count += SaturatingMul(second.Count, scale);
  errors += SaturatingMul(second.TotalErrors, scale);
  duration_ns += SaturatingMul(second.Duration, sscale);
  rows_examined += SaturatingMul(second.ExaminedRows, scale);
  rows_returned += SaturatingMul(second.SentRows, scale);
  AddCodes(error_codes, second.Errors, scale);
}

void FamilyFigures::Add(const FamilyFigures& o) {
  count += o.count;
  errors += o.errors;
  duration_ns += o.duration_ns;
  rows_examined += o.rows_examined;
  rows_returned += o.rows_returned;
  AddCodes(error_codes, o.error_codes, 1);
}

void FamilyFigures::Subtract(const FamilyFigures& o) {
  // Each figure stops at 0. Codes found only in o are ignored.
  count = Less(count, o.count);
  errors = Less(errors, o.errors);
  duration_ns = duration_ns > o.duration_ns ? duration_ns - o.duration_ns : 0;
  rows_examined = Less(rows_examined, o.rows_examined);
  rows_returned = Less(rows_returned, o.rows_returned);
  for (const errorStat& e : o.error_codes) {
    auto it = std::find_if(error_codes.begin(), error_codes.end(), [&](const errorStat& x) { return x.code == e.code; });
    if (it != error_codes.end()) it->count = Less(it->count, e.count);
  }
}

// Example: max_families 50 allows 1024 tracked families, and 200 allows 1600. A scale of 0 is
// taken as 1.
SnapshotPublisher::SnapshotPublisher(std::size_t max_families, std::uint64_t scale)
    : max_families_(std::max<std::size_t>(max_families, 1)),
      max_tracked_(std::max<std::size_t>(max_families_ * 8, 1024)),
      scale_(std::max<std::uint64_t>(scale, 1)),
      latest_(std::make_shared<const StatsSnapshot>()) {}

void SnapshotPublisher::AddQuery(const QueryMeta& meta, familyStats& second) {
  // The key is action plus query id, so the same id under two actions is tracked twice. Metadata
  // is set only when the family is first seen.
  auto [it, fresh] = tracked_.try_emplace(Key{meta.action, meta.query});
  Tracked& t = it->second;
  if (fresh) {
    t.snap.query = meta.query;
    t.snap.action = meta.action;
    t.snap.verb = meta.verb;
    t.snap.database = meta.database;
    t.snap.collection = meta.collection;
    t.snap.digest = CutText(meta.digest, kSnapshotDigestLimit);
  }
  t.second.Add(second, scale_);
  t.snap.total.Add(second, scale_);
  t.snap.max_ns = std::max(t.snap.max_ns, second.MaxDuration);
  if (second.Count > 0) {
    // p99 keeps its last nonzero value through seconds with no events or a zero quantile.
    if (const double p99 = second.Quantiles.Query(); p99 != 0) t.snap.p99_ns = p99;
  }
}

void SnapshotPublisher::AddTotals(const familyStats& second) {
  totals_.Add(second, scale_);
  totals_max_ns_ = std::max(totals_max_ns_, second.MaxDuration);
}

void SnapshotPublisher::AddNamed(std::vector<NamedSnapshot>& list, std::string_view name, const familyStats& second) {
  auto it = std::find_if(list.begin(), list.end(), [&](const NamedSnapshot& n) { return n.name == name; });
  if (it == list.end()) {
    // The last slot is the sum of every name that found no slot of its own.
    if (list.size() + 1 >= kSnapshotNamedLimit) {
      it = std::find_if(list.begin(), list.end(), [](const NamedSnapshot& n) { return n.name == kOtherName; });
      if (it == list.end()) it = list.insert(list.end(), NamedSnapshot{std::string(kOtherName), {}});
    } else {
      it = list.insert(list.end(), NamedSnapshot{std::string(name), {}});
    }
  }
  it->total.Add(second, scale_);
}

void SnapshotPublisher::AddDatabase(std::string_view name, const familyStats& second) { AddNamed(databases_, name, second); }
void SnapshotPublisher::AddVerb(std::string_view name, const familyStats& second) { AddNamed(verbs_, name, second); }

void SnapshotPublisher::AddBands(const std::vector<band>& bands) {
  // A change in the number of bands restarts the counts; otherwise each band's count is
  // cumulative.
  if (bands_.size() != bands.size()) {
    bands_.assign(bands.size(), 0);
    band_max_.clear();
    for (const band& b : bands) band_max_.push_back(b.max);
  }
  for (std::size_t i = 0; i < bands.size(); ++i) bands_[i] += bands[i].count;
}

void SnapshotPublisher::Publish(core::WallTime t, std::uint64_t events) {
  // The busiest by total time, ties to the lower query id, so the choice is stable.
  std::vector<Tracked*> order;
  order.reserve(tracked_.size());
  for (auto& [k, tr] : tracked_) order.push_back(&tr);
  std::sort(order.begin(), order.end(), [](const Tracked* a, const Tracked* b) {
    if (a->snap.total.duration_ns != b->snap.total.duration_ns) return a->snap.total.duration_ns > b->snap.total.duration_ns;
    if (a->snap.query != b->snap.query) return a->snap.query < b->snap.query;
    return a->snap.action < b->snap.action;
  });

  auto snap = std::make_shared<StatsSnapshot>();
  snap->at = t;
  snap->seconds = ++seconds_;
  snap->events = events;
  snap->totals.total = totals_;
  snap->totals.max_ns = totals_max_ns_;
  FamilySnapshot other;
  other.other = true;
  // other starts as the full totals, and each listed family's shown figures are subtracted below,
  // so it holds whatever the list does not show.
  other.total = totals_;
  bool any_hidden = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    Tracked& tr = *order[i];
    const bool listed = i < max_families_;
    if (listed && !tr.listed) {
      // What it did before this second was summed in "other" and stays there.
      tr.baseline = tr.snap.total;
      // Example: a family with 1000 ns cumulative, 100 ns of it from this second, gets a baseline
      // of 900 and shows 100. The other 900 stay in "other".
      tr.baseline.Subtract(tr.second);
    }
    tr.listed = listed;
    if (listed) {
      FamilySnapshot f = tr.snap;
      f.total.Subtract(tr.baseline);
      other.total.Subtract(f.total);
      snap->families.push_back(std::move(f));
    } else {
      any_hidden = true;
      other.max_ns = std::max(other.max_ns, tr.snap.max_ns);
    }
  }
  // "other" is published when some family is hidden or its figures are nonzero. Codes whose counts
  // reached 0 are dropped first.
  if (any_hidden || other.total.count > 0 || other.total.errors > 0) {
    std::erase_if(other.total.error_codes, [](const errorStat& e) { return e.count == 0; });
    snap->families.push_back(std::move(other));
  }
  snap->databases = databases_;
  snap->verbs = verbs_;
  snap->band_max_seconds = band_max_;
  snap->band_counts = bands_;

  for (auto& [k, tr] : tracked_) {
    // Clearing each second's part here makes the next round of Add calls start a fresh second.
    tr.second = FamilyFigures{};
  }
  // When too many are tracked, the least busy unlisted ones are forgotten: their past is in
  // "other" already, so forgetting them changes no figure.
  if (tracked_.size() > max_tracked_) {
    std::vector<Key> idle;
    // Walks from the least busy end and collects unlisted keys until what remains would be at most
    // three quarters of max_tracked_ (1024 gives 768). Keys are erased only after the walk,
    // because erasing would invalidate the pointers in order.
    for (auto it = order.rbegin(); it != order.rend() && tracked_.size() - idle.size() > max_tracked_ * 3 / 4; ++it) {
      if (!(*it)->listed) idle.push_back(Key{(*it)->snap.action, (*it)->snap.query});
    }
    for (const Key& k : idle) tracked_.erase(k);
  }
  std::shared_ptr<const StatsSnapshot> previous = std::move(snap);
  {
    std::lock_guard lk(mu_);
    latest_.swap(previous);
  }
  // The previous snapshot is freed here, outside the lock, unless a reader still holds it.
}

}  // namespace qs::dbagent
