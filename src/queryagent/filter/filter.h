// Sample filters: an ordered chain that decides, per query event, whether a full-text sample
// is taken. Each filter adds or removes bits of a small result set; the chain stops at the
// first filter whose result has the drop bit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

inline bool Drop(Result r) { return (r & DROP) != 0; }
inline bool Sample(Result r) { return (r & SAMPLE) != 0; }
inline bool Important(Result r) { return (r & IMPORTANT) != 0; }
inline bool Audit(Result r) { return (r & AUDIT) == AUDIT; }
inline bool RateLimited(Result r) { return (r & RATELIMITED) != 0; }
inline bool Unimportant(Result r) { return (r & UNIMPORTANT) != 0 && (r & IMPORTANT) == 0; }

// "[PASSTHROUGH]" for the empty set, else the true predicates joined by "|" in brackets.
std::string String(Result r);

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(core::WallTime now, const Event& e, Result r) = 0;
};

class FilterChain {
 public:
  void Append(std::unique_ptr<Filter> f) { filters_.push_back(std::move(f)); }
  std::size_t Size() const { return filters_.size(); }
  Result Check(core::WallTime now, const Event& e) const;

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

// Only queries (not cursor operations) are eligible; the product's own explain probes never are.
class EligibleFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result r) override;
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

}  // namespace qs::queryagent::filter
