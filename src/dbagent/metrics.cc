/*
 * Turns each query event into running figures for several kinds of family: the totals, the event's
 * query family in one of five action sets, its database, user, caller and verb, each scrubbed tag,
 * and the tagged totals. Add resolves an event's names through a bounded table with small
 * recent-hit arrays in front, then adds the event's figures to every listed family at once. Emit
 * writes and resets those figures into one Sample per tick, and MinuteCleanup forgets the name
 * caches before erasing idle families, because cached entries hold pointers to families.
 * SampleMetrics drives all of it from the event, tick and minute queues.
 */
#include "dbagent/metrics.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/identity.h"
#include "common/origin.h"
#include "core/batch.h"
#include "core/select.h"
#include "core/telemetry/scrub.h"
#include "dbagent/bytes.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::dbagent {

namespace {

using core::aggregator::kTypeGauge;
using core::aggregator::kTypeTotal;
using core::aggregator::Sample;
namespace telemetry = core::telemetry;

// The first letter of an event's action picks its set, and the index here is also the index into
// queries_. Set 4 counts every event whatever its duration; an action starting with any other
// letter is ignored.
constexpr std::string_view kSetLetters = "qfepc";
constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";
constexpr double kTotalsEpsilon = 0.001;
constexpr double kFamilyEpsilon = 0.01;
// At most one event per spacing, across every family it counts in, is inserted into the quantile
// streams.
constexpr auto kQuantileSpacing = std::chrono::nanoseconds(333'332);
// Events taken from the queue between two looks at the tick queues.
constexpr std::size_t kEventBurst = 512;
// Events let gather between bursts (see core::Gatherer): this task is woken once per this many
// in full flow, and holds back an event at most the linger longer.
constexpr std::size_t kEventGather = 512;
// With kEventBurst and kEventGather, this bounds how long the tick queues wait behind a flood of
// events.
constexpr auto kEventLinger = std::chrono::milliseconds(3);

// Remembered name resolutions at most; past that the memory starts afresh, so that a stream of
// ever new names (per-request tag values, say) costs no more than it did without it.
constexpr std::size_t kMaxRememberedNames = 4096;

// Built per emission from the agent's metric name; every agent-level point starts with it.
std::string AgentPrefix() { return "agents." + std::string(common::AgentMetricName); }

// A quick hash of a few short strings: the names hashed here are those of every event. Short
// strings are read in at most two overlapping loads, never byte by byte.
__extension__ typedef unsigned __int128 Uint128;
// Multiplies the two words into 128 bits and XORs the high half into the low half, so that every
// input bit can reach the result.
std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
  const Uint128 r = static_cast<Uint128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
// Only the last 16 bytes or fewer get the final two loads; a longer string first folds each full
// 16-byte block into h. For n = 20, the loop folds bytes 0 to 15 and leaves n = 4, and the last
// two loads read bytes 4 to 11 and 12 to 19, overlapping bytes already folded.
std::uint64_t HashMix(std::uint64_t h, std::string_view s) {
  constexpr std::uint64_t kA = 0xA0761D6478BD642FULL, kB = 0xE7037ED1A0B428DBULL;
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t a = 0, b = 0;
  if (n > 16) {
    for (; n > 16; n -= 16, p += 16) h = Fold(Load8(p) ^ kA, Load8(p + 8) ^ h);
    a = Load8(p + n - 16);
    b = Load8(p + n - 8);
  } else if (n >= 8) {
    a = Load8(p);
    b = Load8(p + n - 8);
  } else if (n >= 4) {
    a = Load4(p);
    b = Load4(p + n - 4);
  } else if (n > 0) {
    // For 1 to 3 bytes, the first, middle and last bytes are packed: for "ab", p[0] = 'a' and p[1]
    // = 'b' twice.
    a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
  }
  // The full length, not the remaining n, is mixed in, so that strings whose loads coincide but
  // whose lengths differ hash apart.
  return Fold(a ^ kA ^ s.size(), b ^ kB ^ h);
}

}  // namespace

// Chained in the fixed order db, user, origin, verb. Stored keys hash through View to this same
// function, which the transparent lookup by string_view keys needs.
std::size_t Metrics::KeyHash::operator()(const NameKey& k) const {
  return HashMix(HashMix(HashMix(HashMix(0, k.db), k.user), k.origin), k.verb);
}

// Seed 1, not 0, so that a tag key starts from another state than a name key.
std::size_t Metrics::KeyHash::operator()(const TagKey& k) const { return HashMix(HashMix(1, k.name), k.value); }

namespace {

}  // namespace

// Each length is copied as a 32-bit integer in the machine's byte order; ReadLength reads it back
// the same way.
std::array<char, 8> QueryTags::Head(std::string_view name, std::string_view value) {
  std::array<char, 8> head;
  const auto n = static_cast<std::uint32_t>(name.size()), v = static_cast<std::uint32_t>(value.size());
  std::memcpy(head.data(), &n, 4);
  std::memcpy(head.data() + 4, &v, 4);
  return head;
}

// Name "db" with value "x" becomes 8 + 2 + 1 = 11 bytes: the two lengths, then "db", then "x".
void QueryTags::Encode(std::string& out, std::string_view name, std::string_view value) {
  const std::array<char, 8> head = Head(name, value);
  out.append(head.data(), head.size()).append(name).append(value);
}

// Created on first need only, so that an item whose tags fit in place allocates nothing.
std::string& QueryTags::Spill() {
  if (!spill_) spill_ = std::make_unique<std::string>();
  return *spill_;
}

// Once a spill exists, everything goes to it, even bytes that would still fit in place. ForEach
// walks the in-place bytes first and the spill second, so this keeps tags in the order they were
// added.
void QueryTags::AddEncoded(std::string_view bytes, std::uint32_t count) {
  if (!spill_ && used_ + bytes.size() <= kInPlace) {
    if (!bytes.empty()) std::memcpy(place_ + used_, bytes.data(), bytes.size());
    used_ += static_cast<std::uint32_t>(bytes.size());
  } else {
    Spill().append(bytes);
  }
  count_ += count;
}

// Same rule as AddEncoded, but the layout is written straight into place_, with no string built
// first.
void QueryTags::Add(std::string_view name, std::string_view value) {
  const std::size_t need = 8 + name.size() + value.size();
  if (!spill_ && used_ + need <= kInPlace) {
    const std::array<char, 8> head = Head(name, value);
    char* p = place_ + used_;
    std::memcpy(p, head.data(), head.size());
    if (!name.empty()) std::memcpy(p + head.size(), name.data(), name.size());
    if (!value.empty()) std::memcpy(p + head.size() + name.size(), value.data(), value.size());
    used_ += static_cast<std::uint32_t>(need);
  } else {
    Encode(Spill(), name, value);
  }
  ++count_;
}

// Copies under the lock, then sorts by count descending and query id ascending. n = 0 gives an
// empty result, and n past the count returns every family.
std::vector<FamilyTotal> RunTally::Top(std::size_t n) const {
  std::lock_guard lk(mu);
  std::vector<FamilyTotal> all;
  all.reserve(families.size());
  for (const auto& [id, f] : families) all.push_back(f);
  std::sort(all.begin(), all.end(), [](const FamilyTotal& a, const FamilyTotal& b) {
    return a.count != b.count ? a.count > b.count : a.query < b.query;
  });
  if (all.size() > n) all.resize(n);
  return all;
}

// Tagging starts as the inverse of disable_tagging. The detector is made only when tagging is on,
// and the held-tag storage is reserved only when a tag queue is present.
Metrics::Metrics(MetricsSettings s, core::Queue<QueryTags> tags)
    : s_(std::move(s)),
      tags_(std::move(tags)),
      tagging_(!s_.disable_tagging),
      totals_("host.totals.queries", kTotalsEpsilon),
      tagged_totals_("host.totals.queries.tagged", kFamilyEpsilon) {
  if (tagging_ && s_.new_detector) detector_ = s_.new_detector();
  if (tags_) held_tags_.reserve(kHeldTagItems);
}

void Metrics::FlushTags() {
  if (held_tags_.empty()) return;
  // A closed queue takes nothing: its tags are lost as well.
  const std::size_t put = tags_.TryPutBatch(std::span<QueryTags>(held_tags_));
  // Items from index put on were not taken, so every tag they carry is counted as lost before the
  // whole held list is cleared.
  for (std::size_t i = put; i < held_tags_.size(); ++i) tags_lost_ += held_tags_[i].Count();
  held_tags_.clear();
}

// Keyed by query id within the set. A new family gets a prefix like
// "host.queries.f.000000000000002a" for set 1 and id 0x2a.
Metrics::Family& Metrics::QueryFamily(int set, const queryagent::filter::Event& e) {
  auto& m = queries_[set];
  auto it = m.find(e.QueryID());
  if (it == m.end()) {
    std::string prefix = format::Sprintf("host.queries.%c.%016x", kSetLetters[static_cast<std::size_t>(set)], e.QueryID());
    it = m.emplace(e.QueryID(), Family(std::move(prefix), kFamilyEpsilon)).first;
    // The descriptive fields are copied once, at creation, and only when the tally or publisher
    // will read them; the collection is read by the publisher alone.
    if (s_.tally || s_.publisher) {
      it->second.verb = std::string(e.Verb());
      it->second.database = std::string(e.Database());
      it->second.digest = std::string(e.Digest());
      if (s_.publisher) {
        if (const auto in = e.GetInternal(); in.present) it->second.collection = std::string(in.collection);
      }
    }
  }
  return it->second;
}

// name_ is reused scratch. The transparent hash lets the lookup take a string_view without
// building a key, and only a miss copies name_ into the table as key and prefix.
Metrics::Family& Metrics::Named(NamedFamilies& m, std::string_view prefix, std::string_view key) {
  name_.assign(prefix).append(key);
  auto it = m.find(std::string_view(name_));
  if (it == m.end()) it = m.emplace(name_, Family(name_, kFamilyEpsilon)).first;
  return it->second;
}

const Metrics::Names& Metrics::ResolveNames(const queryagent::filter::Event& e) {
  // Without the cache, the one reused Names is cleared and refilled for every event, so the
  // reference returned is good only until the next call.
  if (!s_.name_cache) {
    uncached_names_ = Names();
    ResolveNamesInto(e, uncached_names_);
    return uncached_names_;
  }
  // The origin's port is left out of the key: what the origin resolves to does not depend on it,
  // and every client connection has a port of its own.
  const NameKey key{e.Database(), e.User(), common::OriginHost(e.Origin()), e.Verb()};
  // One of 16 slots, picked by origin and verb. All four fields must still match before the slot's
  // Names is used.
  RecentNames& recent = recent_names_[HashMix(HashMix(0, key.origin), key.verb) % recent_names_.size()];
  if (recent.key != nullptr && SameBytes(recent.key->origin, key.origin) && SameBytes(recent.key->verb, key.verb) &&
      SameBytes(recent.key->db, key.db) && SameBytes(recent.key->user, key.user)) {
    return *recent.names;
  }
  auto it = names_.find(key);
  if (it == names_.end()) {
    // At the cap the table starts afresh, and the recent slots are emptied with it because they
    // point into its nodes.
    if (names_.size() >= kMaxRememberedNames) {
      names_.clear();
      recent_names_.fill(RecentNames());
    }
    it = names_.emplace(StoredNameKey{std::string(key.db), std::string(key.user), std::string(key.origin),
                                      std::string(key.verb)},
                        Names())
             .first;
    ResolveNamesInto(e, it->second);
  }
  // The map's nodes do not move on rehash, so these pointers hold until the table is cleared.
  recent = {&it->first, &it->second};
  return it->second;
}

// Fills the families and the query-tag values for one combination. Unknown names still get a
// family, but never a tag.
void Metrics::ResolveNamesInto(const queryagent::filter::Event& e, Names& n) {
  if (!s_.disable_db_metrics) {
    const std::string_view db = e.Database();
    std::string_view name = kUnknownDatabase;
    // An empty database, the literal unknown name, or a name that scrubs to nothing all fall back
    // to the unknown-database family.
    if (!db.empty() && db != kUnknownDatabase) {
      scratch_.clear();
      telemetry::AppendScrubbedMetricNameComponent(scratch_, telemetry::TrimSpace(db));
      if (!scratch_.empty()) name = scratch_;
    }
    const bool unknown = name == kUnknownDatabase;
    if (!unknown) n.db_tag = std::string(name);
    // The tag keeps the name as scrubbed, but a name containing digits is digested before it names
    // the family, so that numbered databases share families.
    if (s_.digest_metrics && !unknown && name.find_first_of("0123456789") != std::string_view::npos) {
      scratch_ = telemetry::DigestNumbers(name);
      name = scratch_;
    }
    n.db = &Named(dbs_, "host.dbs.", name);
  }
  if (!s_.disable_user_metrics) {
    scratch_.clear();
    telemetry::AppendScrubbedMetricNameComponent(scratch_, telemetry::TrimSpace(e.User()));
    // A user that scrubs to nothing gets neither family nor tag; "unknown_user" gets the family
    // only.
    if (!scratch_.empty()) {
      if (scratch_ != kUnknownUser) n.user_tag = scratch_;
      n.user = &Named(users_, "host.users.", scratch_);
    }
  }
  if (!s_.disable_caller_metrics && !e.Origin().empty()) {
    scratch_ = common::ScrubOriginTag(e.Origin());
    if (!scratch_.empty()) {
      n.origin_tag = scratch_;
      n.caller = &Named(callers_, "host.callers.", scratch_);
    }
  }
  n.named_tags.clear();
  n.named_count = 0;
  // The fixed order db, user, origin is the order in which the tag processor receives them.
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"db", n.db_tag},
                                    {"user", n.user_tag},
                                    {"origin", n.origin_tag}}) {
    if (value.empty()) continue;
    QueryTags::Encode(n.named_tags, name, value);
    ++n.named_count;
  }
  if (const std::string_view verb = e.Verb(); !verb.empty()) {
    name_.assign("host.verbs.").append(verb);
    // The raw verb is looked up first, so a verb already known under its unscrubbed form skips
    // scrubbing; otherwise the scrubbed form names the family.
    if (auto it = verbs_.find(std::string_view(name_)); it != verbs_.end()) {
      n.verb = &it->second;
    } else {
      scratch_.clear();
      telemetry::AppendScrubbedMetricNameComponent(scratch_, verb);
      if (!scratch_.empty()) n.verb = &Named(verbs_, "host.verbs.", scratch_);
    }
  }
}

Metrics::TagNames& Metrics::ResolveTag(const core::digest::Tag& t, RecentTag* recent) {
  const TagKey key{t.name, t.value};
  if (!s_.name_cache) {
    ResolveTagInto(key, uncached_tag_);
    return uncached_tag_;
  }
  // A hit notes itself in the recent slot given, if any.
  if (auto it = tag_names_.find(key); it != tag_names_.end()) {
    if (recent != nullptr) *recent = {&it->first, &it->second};
    return it->second;
  }
  // Cleared before the emplace, and the slot is written after, so that filling recent_tags_ does
  // not wipe the resolution just made.
  if (tag_names_.size() >= kMaxRememberedNames) {
    tag_names_.clear();
    recent_tags_.fill(RecentTag());
  }
  auto it = tag_names_.emplace(StoredTagKey{t.name, t.value}, TagNames()).first;
  ResolveTagInto(key, it->second);
  if (recent != nullptr) *recent = {&it->first, &it->second};
  return it->second;
}

void Metrics::ResolveTagInto(TagKey t, TagNames& n) {
  n.name.clear();
  telemetry::AppendScrubbedMetricNameComponent(n.name, t.name);
  n.value.clear();
  telemetry::AppendScrubbedMetricNameComponent(n.value, t.value);
  n.family = nullptr;
  // A name or value that scrubs to nothing leaves family null, and then encoded is not rebuilt and
  // must not be used.
  if (n.name.empty() || n.value.empty()) return;
  scratch_.assign(n.name).append(".").append(n.value);
  // The family is named "host.queries.tagged.<name>.<value>".
  n.family = &Named(tagged_, "host.queries.tagged.", scratch_);
  n.encoded.clear();
  QueryTags::Encode(n.encoded, n.name, n.value);
}

// Empties every cache of family pointers, together with the recent arrays that point into the
// tables.
void Metrics::ForgetNames() {
  recent_names_.fill(RecentNames());
  names_.clear();
  tag_names_.clear();
  recent_tags_.fill(RecentTag());
}

void Metrics::Add(const queryagent::filter::Event& e, core::TimePoint now) {
  // Blacklisted events, events with an empty action and events whose action letter is not in
  // kSetLetters count nowhere.
  if (e.IsBlacklisted()) return;
  const std::string_view action = e.Action();
  if (action.empty()) return;
  const std::size_t set = kSetLetters.find(action[0]);
  if (set == std::string_view::npos) return;
  const std::int64_t duration = e.Duration().count();
  // With the default threshold of -1 ns, every event that is not a cursor operation is counted. An
  // event that is not counted still creates its query family and adds rows, flags and errors, but
  // no count, duration or lock time.
  const bool counted = set == 4 || (e.Duration() > s_.duration_threshold && !e.IsCursorOp());
  Family& query = QueryFamily(static_cast<int>(set), e);
  if (e.DigestIsTruncated()) ++truncated_;
  dirty_ = true;

  const auto tags = e.Tags();
  // The families this event counts in: the totals, its query, four names, one per tag and the
  // tagged totals at most. The list only ever grows, so that it is written in place without a
  // call per family.
  if (const std::size_t most = 7 + tags.size(); list_.size() < most) list_.resize(most);
  Family** const list = list_.data();
  std::size_t listed = 0;
  list[listed++] = &totals_;
  list[listed++] = &query;
  const Names& names = ResolveNames(e);
  if (names.db != nullptr) list[listed++] = names.db;
  if (names.user != nullptr) list[listed++] = names.user;
  if (names.caller != nullptr) list[listed++] = names.caller;
  if (names.verb != nullptr) list[listed++] = names.verb;

  // The tag qsopts=sampleexplain turns off tag handling, flags and errors for the event; counts
  // and rows still apply.
  bool sampleexplain = false;
  for (const auto& t : tags) {
    if (t.name == "qsopts" && t.value == "sampleexplain") {
      sampleexplain = true;
      break;
    }
  }
  // The tags go to the tag processor as one item per event, in the order database, user, origin,
  // then the event's own (held with the burst's others while HoldTags is on); every tag of an
  // item a full queue refuses is lost and counted.
  const bool named_tags = !names.db_tag.empty() || !names.user_tag.empty() || !names.origin_tag.empty();
  if (!sampleexplain && tagging_ && (named_tags || !tags.empty())) {
    QueryTags* out = nullptr;
    // Without a tag queue, tag families and the detector are still fed, but no item is built.
    if (tags_) {
      out = &held_tags_.emplace_back(e.QueryID());
      if (names.named_count != 0) out->AddEncoded(names.named_tags, names.named_count);
    }
    bool any_family = false;
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const auto& t = tags[i];
      TagNames* found = nullptr;
      // Only the first four tag positions have a recent slot; later tags always go through
      // ResolveTag.
      if (i < recent_tags_.size()) {
        RecentTag& recent = recent_tags_[i];
        if (recent.key != nullptr && SameBytes(recent.key->name, t.name) && SameBytes(recent.key->value, t.value)) {
          found = recent.names;
        } else {
          found = &ResolveTag(t, &recent);
        }
      } else {
        found = &ResolveTag(t, nullptr);
      }
      TagNames& tn = *found;
      // A tag without a family is skipped entirely: no family, no detector call and no queued tag.
      if (tn.family == nullptr) continue;
      list[listed++] = tn.family;
      if (detector_) {
        // The detector's key is worked out once per remembered tag, not hashed again per event.
        if (tn.keyed_by != detector_.get()) {
          tn.detector_key = detector_->TagKey(tn.name, tn.value);
          tn.keyed_by = detector_.get();
        }
        // Key 0 means the detector does not key tags, so it is told by name and value each time.
        // last_tick_ is the timestamp of the previous emission.
        if (tn.detector_key != 0) {
          detector_->AddTagKey(tn.detector_key, last_tick_);
        } else {
          detector_->AddTag(tn.name, tn.value, last_tick_);
        }
      }
      if (out != nullptr) out->AddEncoded(tn.encoded, 1);
      any_family = true;
    }
    // The tagged totals count an event once, however many tag families it has.
    if (any_family) list[listed++] = &tagged_totals_;
    if (out != nullptr) {
      // An item can end up with no tags when there are no named tags and no tag has a family, and
      // such an item is dropped.
      if (out->Empty()) {
        held_tags_.pop_back();
      } else if (!hold_tags_ || held_tags_.size() >= kHeldTagItems) {
        FlushTags();
      }
    }
  }

  bool quantile_sample = false;
  if (counted) {
    // last_quantile_ starts at the clock's epoch, so the first counted event is sampled. The
    // histogram takes every counted event in seconds: 2,500,000 ns becomes 0.0025.
    if (now - last_quantile_ > kQuantileSpacing) {
      quantile_sample = true;
      last_quantile_ = now;
    }
    histogram_.Add(static_cast<double>(duration) / 1e9);
  }

  error_.clear();
  // An error that scrubs to nothing counts as no error.
  if (!sampleexplain && !e.Error().empty()) telemetry::AppendScrubbedMetricNameComponent(error_, e.Error());
  // The event's figures are read once: each is a call through the event's interface, which the
  // loop over the families could not hoist.
  const std::int64_t lock = e.LockTime().count();
  const std::uint64_t affected = e.AffectedRows(), examined = e.ExaminedRows(), sent = e.SentRows();
  const std::uint64_t warnings = e.Warnings(), slow = e.SlowQueryFlag() ? 1 : 0;
  const std::uint64_t bad_index = e.BadIndexFlag() ? 1 : 0, no_index = e.NoIndexFlag() ? 1 : 0;
  // Most events carry none of the rarer figures: adding their zeros to every family is skipped.
  const bool rows = (lock | affected | examined | sent) != 0;
  const bool flags = !sampleexplain && (warnings | slow | bad_index | no_index) != 0;
  const bool error = !sampleexplain && !error_.empty();
  for (std::size_t i = 0; i < listed; ++i) {
    familyStats& st = list[i]->stats;
    if (counted) {
      ++st.Count;
      st.Duration += duration;
      st.MaxDuration = std::max(st.MaxDuration, duration);
    }
    if (rows) {
      if (counted) st.LockTime += lock;
      st.AffectedRows += affected;
      st.ExaminedRows += examined;
      st.SentRows += sent;
    }
    if (flags) {
      st.Warnings += warnings;
      st.SlowFlag += slow;
      st.NoGoodIndexFlag += bad_index;
      st.NoIndexFlag += no_index;
    }
    if (error) st.AddError(error_);
    if (quantile_sample) st.Quantiles.Insert(static_cast<double>(duration));
  }
  ++processed_;
}

void Metrics::EmitQuerySet(int set, Sample& out) {
  for (auto& [id, f] : queries_[set]) {
    // Only families with counts or errors fold into the tally. When the tally is full, an
    // untracked family adds one to untracked at each such emission, not once.
    if (s_.tally && (f.stats.Count > 0 || f.stats.TotalErrors > 0)) {
      std::lock_guard lk(s_.tally->mu);
      auto it = s_.tally->families.find(id);
      if (it == s_.tally->families.end()) {
        if (s_.tally->families.size() >= s_.tally->max_families) {
          ++s_.tally->untracked;
        } else {
          it = s_.tally->families
                   .emplace(id, FamilyTotal{.query = id, .verb = f.verb, .database = f.database, .digest = f.digest})
                   .first;
        }
      }
      if (it != s_.tally->families.end()) {
        it->second.count += f.stats.Count;
        it->second.errors += f.stats.TotalErrors;
        it->second.duration_ns += f.stats.Duration;
        // The tally reads the quantile and the maximum before addSpecimens resets them.
        it->second.p99_ns = std::max(it->second.p99_ns, f.stats.Quantiles.Query());
        it->second.max_ns = std::max(it->second.max_ns, f.stats.MaxDuration);
      }
    }
    addSpecimens(f.prefix, true, f.stats, s_.scale, out);
  }
}

// Runs before the query sets are emitted, because emitting resets the figures it publishes.
void Metrics::Publish(core::WallTime t) {
  SnapshotPublisher& p = *s_.publisher;
  for (int set = 0; set < 5; ++set) {
    for (auto& [id, f] : queries_[set]) {
      p.AddQuery({.action = kSetLetters[static_cast<std::size_t>(set)], .query = id, .verb = f.verb,
                  .database = f.database, .collection = f.collection, .digest = f.digest},
                 f.stats);
    }
  }
  p.AddTotals(totals_.stats);
  constexpr std::size_t kDbPrefix = std::string_view("host.dbs.").size();
  constexpr std::size_t kVerbPrefix = std::string_view("host.verbs.").size();
  // The fixed prefix is cut off: "host.dbs.orders" is published as "orders".
  for (auto& [name, f] : dbs_) p.AddDatabase(std::string_view(name).substr(kDbPrefix), f.stats);
  for (auto& [name, f] : verbs_) p.AddVerb(std::string_view(name).substr(kVerbPrefix), f.stats);
  p.AddBands(histogram_.Bands());
  p.Publish(t, processed_);
}

bool Metrics::Emit(core::WallTime t, Sample& out) {
  bool any = false;
  for (const auto& m : queries_) any = any || !m.empty();
  // Query families live until the minute cleanup, so after any event this returns true at each
  // tick until they are swept.
  if (!any && !s_.dry_run) return false;

  if (s_.publisher) Publish(t);
  out.Host = s_.host_id;
  out.Timestamp = core::aggregator::Ts::FromTime(t);
  // Tag events up to the next emission are stamped with this timestamp.
  last_tick_ = out.Timestamp;

  for (int set = 0; set < 5; ++set) EmitQuerySet(set, out);
  // Totals are written, and folded into the tally, only when some event was counted.
  if (totals_.stats.Count > 0) {
    if (s_.tally) {
      std::lock_guard lk(s_.tally->mu);
      s_.tally->errors += totals_.stats.TotalErrors;
      s_.tally->slow += totals_.stats.SlowFlag;
    }
    addSpecimens(totals_.prefix, true, totals_.stats, s_.scale, out);
  }
  if (s_.tally) {
    std::lock_guard lk(s_.tally->mu);
    // Set, not added: processed_ and tags_lost_ are cumulative already.
    s_.tally->events = processed_;
    s_.tally->tags_lost = tags_lost_;
  }
  // Named families carry no protocol-error points.
  for (NamedFamilies* m : {&dbs_, &users_, &verbs_, &callers_}) {
    for (auto& [name, f] : *m) addSpecimens(f.prefix, false, f.stats, s_.scale, out);
  }

  const std::string agent = AgentPrefix();
  bool emit_tags = true;
  const std::uint64_t tagged = tagged_totals_.stats.Count;
  // With no tagged events or tagging off, emit_tags stays true and the tag families are written as
  // usual.
  if (tagged > 0 && tagging_) {
    if (detector_) out.Add(agent + ".tags.avg_tput", detector_->PrevAverage(), kTypeGauge);
    out.Add(agent + ".tags.per_tag_totals", static_cast<double>(tagged), kTypeGauge);
    const bool high = detector_ && detector_->High();
    if (high) out.Add(agent + ".tags.high_rate", 1, kTypeGauge);
    const bool primed = detector_ && detector_->Primed();
    if (primed) out.Add(agent + ".tags.primed", 1, kTypeGauge);
    bool acted = false;
    if (high) {
      std::vector<std::string> names;
      names.reserve(tagged_.size());
      for (const auto& [name, f] : tagged_) names.push_back(name);
      if (s_.high_tag_rate) {
        // The reaction may turn tagging off; when it acted, a fresh detector replaces the old one
        // only if tagging is still on.
        acted = s_.high_tag_rate(names, tagging_);
      } else {
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
        log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", joined);
        tagging_ = false;
        acted = true;
      }
      if (acted) {
        detector_.reset();
        if (tagging_ && s_.new_detector) detector_ = s_.new_detector();
      }
    }
    // Tag points go out when nothing acted and the detector is primed, or the tagged count stays
    // under the rate limit: with a limit of 10, 7 tagged events emit, while 12 on an unprimed
    // detector drop them.
    emit_tags = !acted && (primed || tagged < static_cast<std::uint64_t>(std::max(0.0, s_.max_avg_digest_rate)));
  }
  if (emit_tags) {
    for (auto& [name, f] : tagged_) addSpecimens(f.prefix, false, f.stats, s_.scale, out);
    addSpecimens(tagged_totals_.prefix, false, tagged_totals_.stats, s_.scale, out);
  } else {
    // The tag caches point into tagged_, so they are emptied before tagged_ is swapped with an
    // empty map, which also releases its storage.
    if (!tagged_.empty()) {
      tag_names_.clear();
      recent_tags_.fill(RecentTag());
      NamedFamilies().swap(tagged_);
    }
    tagged_totals_.stats.Reset();
  }

  histogram_.AddSpecimen(out);
  // processed_ and truncated_ are cumulative, written as totals.
  out.Add(agent + ".queries.tput", static_cast<double>(processed_), kTypeTotal);
  out.Add("host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), kTypeTotal);
  dirty_ = false;
  return true;
}

void Metrics::MinuteCleanup(core::WallTime t) {
  log::Debugf("minute ticker %d", core::aggregator::Ts::FromTime(t).Seconds());
  // Forgetting names first matters, because the caches point to families the sweep below may
  // erase.
  ForgetNames();
  if (tags_lost_ != tags_lost_logged_) {
    // Only the tags lost since the last report are logged, plus the running total.
    log::Printf("query tag queue full: lost %d tags (%d in all)", tags_lost_ - tags_lost_logged_, tags_lost_);
    tags_lost_logged_ = tags_lost_;
  }
  // Emit resets Count, so a family with no counted event since the last emission is erased, even
  // if it gathered rows or errors.
  auto sweep = [](auto& m) { std::erase_if(m, [](const auto& kv) { return kv.second.stats.Count == 0; }); };
  for (auto& m : queries_) sweep(m);
  sweep(verbs_);
  sweep(tagged_);
  sweep(dbs_);
  sweep(users_);
  sweep(callers_);
}

void SampleMetrics(const MetricsQueues& q, MetricsSettings s, const std::shared_ptr<checkin::State>& state) {
  // Both are copied before s is moved into Metrics.
  const bool dry_run = s.dry_run;
  const std::function<void()> on_sent = s.on_sample_sent;
  Metrics m(std::move(s), q.tags);
  // A copy, so that it can be replaced by an empty queue once closed while q stays untouched.
  core::Queue<core::WallTime> minutes = q.minutes;

  auto emit = [&](core::WallTime t) {
    Sample sample;
    if (!m.Emit(t, sample)) return;
    // on_sent and the check-in only follow a sample the queue accepted.
    if (!q.samples.Put(std::move(sample))) return;
    if (on_sent) on_sent();
    if (state) state->Ok();
  };

  // The tags of a burst's events go to their queue together (see Metrics::HoldTags).
  m.HoldTags(true);
  std::vector<proto::mongo::QueryEventPtr> burst;
  // Gathers at most half the event queue's capacity: a capacity of 256 gathers 128 before waking.
  core::Gatherer<proto::mongo::QueryEventPtr> gather(q.events, kEventBurst, std::min(kEventGather, q.events.Cap() / 2),
                                                     kEventLinger);
  for (;;) {
    bool take = false, events_closed = false, ticks_closed = false, minutes_closed = false;
    std::optional<core::WallTime> tick, minute;
    // Records what each ready branch delivered; the work is done after Select returns.
    core::Select(gather.Ready([&](bool items) {
                   take = items;
                   events_closed = !items;
                 }),
                 gather.Linger([&] { take = true; }),
                 core::Recv(q.ticks,
                            [&](std::optional<core::WallTime> v) {
                              if (v) {
                                tick = v;
                              } else {
                                ticks_closed = true;
                              }
                            }),
                 core::Recv(minutes, [&](std::optional<core::WallTime> v) {
                   if (v) {
                     minute = v;
                   } else {
                     minutes_closed = true;
                   }
                 }));
    // The events that gathered, under one lock instead of a select per event; the tick queues
    // are looked at again after a bounded burst.
    if (take && gather.Take(burst) > 0) {
      // One clock reading is shared by the whole burst.
      const core::TimePoint now = m.Now();
      for (const auto& e : burst) {
        // Null event pointers are skipped.
        if (e) m.Add(queryagent::filter::QueryEventView(*e), now);
      }
      burst.clear();  // the events are not held while waiting
      // The tags of the burst go to their queue together, before this task may wait.
      m.FlushTags();
    }
    // Outside dry-run, the final sample ends the task; in dry-run the gatherer stops and the loop
    // runs on until the tick queue closes.
    if (events_closed) {
      // What was counted since the last tick goes out now: at the end of a replay, the last
      // partial second would otherwise be lost.
      if (m.Dirty()) emit(core::WallClock::now());
      if (!dry_run) return;
      gather.Stop();
    }
    if (tick) emit(*tick);
    if (ticks_closed) {
      // The last partial second is emitted before the task ends.
      if (m.Dirty()) emit(core::WallClock::now());
      return;
    }
    if (minute) m.MinuteCleanup(*minute);
    if (minutes_closed) minutes = {};
  }
}

}  // namespace qs::dbagent
