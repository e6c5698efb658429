// Sample filters: an ordered chain that decides, per query event, whether a full-text sample
// is taken. Each filter adds or removes bits of a small result set; the chain stops at the
// first filter whose result has the drop bit.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "sketch/lastseen32.h"

namespace qs::queryagent::filter {
namespace lastseen32 = ::qs::sketch::lastseen32;
}

#include "core/clock.h"
#include "queryagent/filter/event.h"

namespace qs::queryagent::filter {

using Result = std::uint8_t;
inline constexpr Result DROP = 0x01;
inline constexpr Result SAMPLE = 0x02;
inline constexpr Result IMPORTANT = 0x04;
inline constexpr Result AUDIT = 0x04 | 0x08;
inline constexpr Result RATELIMITED = 0x10;
inline constexpr Result UNIMPORTANT = 0x20;
// UNIMPORTANT when the event's text is empty, not yet worked out: finding out may walk the
// whole request document, and almost every event is decided without it. Settle(r, e) turns it
// into UNIMPORTANT or nothing.
inline constexpr Result TEXTUNCHECKED = 0x40;

inline bool Drop(Result r) { return (r & DROP) != 0; }
inline bool Sample(Result r) { return (r & SAMPLE) != 0; }
inline bool Important(Result r) { return (r & IMPORTANT) != 0; }
inline bool Audit(Result r) { return (r & AUDIT) == AUDIT; }
inline bool RateLimited(Result r) { return (r & RATELIMITED) != 0; }
inline bool Unimportant(Result r) { return (r & UNIMPORTANT) != 0 && (r & IMPORTANT) == 0; }
// r with TEXTUNCHECKED worked out for e.
Result Settle(Result r, const Event& e);

// "[PASSTHROUGH]" for the empty set, else the true predicates joined by "|" in brackets.
std::string String(Result r);

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(core::WallTime now, const Event& e, Result r) = 0;
};

// A chain's result may hold TEXTUNCHECKED: no filter needed to know whether the text is empty.
// A caller that reads UNIMPORTANT settles it first.
class FilterChain {
 public:
  void Append(std::unique_ptr<Filter> f) { filters_.push_back(std::move(f)); }
  std::size_t Size() const { return filters_.size(); }
  Result Check(core::WallTime now, const Event& e) const;

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

// Only queries (not cursor operations) are eligible; the product's own explain probes never are.
// An empty text makes the query unimportant; with defer_text (the default) that is left as
// TEXTUNCHECKED for whichever filter asks.
class EligibleFilter final : public Filter {
 public:
  explicit EligibleFilter(bool defer_text = true) : defer_text_(defer_text) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  bool defer_text_;
};

// Slower than the threshold (seconds): sampled as important.
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double threshold_s) : threshold_(threshold_s) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  double threshold_;
};

// Errors and warnings are sampled as important.
class ErrorFilter final : public Filter {
 public:
  ErrorFilter();
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  std::uint64_t malformed_;
};

// Whatever no earlier filter chose is dropped.
class DropUnsampledFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result r) override;
};

// The product's own queries (their text mentions "sampleexplain") are never sampled.
class DropQuillstreamQueriesFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result r) override;
};

// A switched-off filter: passes its input unchanged.
class DummyFilter final : public Filter {
 public:
  Result Check(core::WallTime, const Event&, Result r) override { return r; }
};

// A uniform draw in [0, 1); replaceable in tests.
using RandomFunc = std::function<double()>;
RandomFunc DefaultRandom();

// A time-decaying random choice per query family: the chance of a sample grows linearly with
// the time since the family was last seen, certain once "sample-interval" has passed; at most
// five such samples a second.
class ProbabilityFilter final : public Filter {
 public:
  static constexpr std::uint32_t kPerSecond = 5;
  ProbabilityFilter(double sample_interval_s, lastseen32::Sketch sketch, RandomFunc random = DefaultRandom());
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  double sample_interval_;
  lastseen32::Sketch sketch_;
  // Families recorded in the sketch since the second last changed: their cells hold that second
  // until it changes (every write meanwhile writes the same second), so the sketch would answer
  // it again. A family seen again within its second (most events) is answered here without
  // reading the sketch's rows. An entry counts only in the run of one second it was made in
  // (`run`), also when the clock steps back.
  struct Recorded {
    std::uint64_t id = 0;
    std::uint64_t run = 0;
  };
  std::array<Recorded, 256> recorded_{};
  std::uint64_t run_ = 1;
  std::uint32_t run_sec_ = 0;
  std::uint32_t rate_limit_time_ = 0;
  std::uint32_t rate_limit_remaining_ = 0;
  RandomFunc random_;
};

// A per-minute budget of important samples, one per query family and minute; audited samples
// have a budget of their own.
class LimitFilter final : public Filter {
 public:
  // n <= 0 gives a DummyFilter; a budget the sketch cannot be built for is an error.
  static std::expected<std::unique_ptr<Filter>, core::Error> New(std::int64_t n);
  LimitFilter(std::uint32_t n, lastseen32::Sketch sampled);
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  lastseen32::Sketch sampled_;
  std::uint32_t last_ = 0;
  std::uint32_t remaining_;
  std::uint32_t audited_remaining_;
  std::uint32_t max_;
};

// A compiled RE2 pattern, matched anywhere in the text.
class Pattern {
 public:
  // The compiler's message on error.
  static std::expected<std::shared_ptr<const Pattern>, std::string> Compile(const std::string& text);
  bool Matches(std::string_view text) const;
  ~Pattern();

 private:
  struct Impl;
  explicit Pattern(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Queries matching "query-audit-pattern" are sampled as audited, at most once a second each.
class AuditFilter final : public Filter {
 public:
  // "Invalid audit pattern: " and the compiler's message on error.
  static std::expected<std::unique_ptr<AuditFilter>, core::Error> New(const std::string& pattern);
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  AuditFilter(std::shared_ptr<const Pattern> p, lastseen32::Sketch sampled);
  lastseen32::Sketch sampled_;
  std::unordered_set<std::uint64_t> audited_;
  std::shared_ptr<const Pattern> pattern_;
};

// The first occurrence of each query and user pair in any hour is audited.
class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(lastseen32::Sketch sketch) : sketch_(std::move(sketch)) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;
  // The sketch key of a query id and user: the first 8 bytes (big-endian) of the MD5 of the
  // id's 8 big-endian bytes followed by the user.
  static std::uint64_t Key(std::uint64_t query_id, std::string_view user);

 private:
  lastseen32::Sketch sketch_;
};

// The listed query ids are always sampled as important.
class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<std::uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  std::unordered_set<std::uint64_t> ids_;
};

// Operator-supplied allow and deny patterns; the deny pattern wins.
class PatternFilter final : public Filter {
 public:
  // "Invalid whitelist pattern: " / "Invalid blacklist pattern: " and the compiler's message.
  static std::expected<std::unique_ptr<PatternFilter>, core::Error> New(const std::string& whitelist,
                                                                       const std::string& blacklist);
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  PatternFilter(std::shared_ptr<const Pattern> w, std::shared_ptr<const Pattern> b)
      : whitelist_(std::move(w)), blacklist_(std::move(b)) {}
  std::shared_ptr<const Pattern> whitelist_;
  std::shared_ptr<const Pattern> blacklist_;
};

// "debug-queries": ids separated by spaces, each decimal or exactly 16 hexadecimal digits,
// non-zero. Pieces that are neither are reported through warn with the parse warning.
std::unordered_set<std::uint64_t> ParseDebugQueries(std::string_view option,
                                                    const std::function<void(const std::string&)>& warn);

// What the chain is built from (the sample options, checked at start-up).
struct ChainSettings {
  double min_family_time = 1.0;        // "sample-min-family-time"
  double sample_interval = 360;        // "sample-interval"
  std::int64_t max_sample_slots = 7500;  // "max-sample-slots"
  std::int64_t sample_rate_limit = 120;  // "sample-rate-limit"
  std::string audit_pattern;           // "query-audit-pattern"
  bool audit_first = false;            // "enable-audit-first-filter"
  std::unordered_set<std::uint64_t> debug_ids;  // from "debug-queries"
  std::string whitelist;               // "query-whitelist-pattern"
  std::string blacklist;               // "query-blacklist-pattern"
};

// The full chain in its fixed order, with fresh sketches; filters that are switched off are
// left out. An error (bad pattern, a capacity no sketch can be built for) names its cause.
std::expected<FilterChain, core::Error> BuildChain(const ChainSettings& s, RandomFunc random = DefaultRandom());

}  // namespace qs::queryagent::filter
