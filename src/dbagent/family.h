// The accumulator of one metric family between two emissions, the query latency histogram,
// and how both become points of a Sample.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/sample.h"
#include "quantile/quantile.h"

namespace qs::dbagent {

// Protocol name under which query families also report their errors.
inline constexpr std::string_view kProtocol = "mongo";

struct errorStat {
  std::string code;
  std::uint64_t count = 0;
};

struct familyStats {
  explicit familyStats(double epsilon = 0.01) : Quantiles(epsilon) {}

  std::uint64_t Count = 0;
  std::int64_t Duration = 0;  // ns
  std::int64_t MaxDuration = 0;  // ns, of one counted event
  std::int64_t LockTime = 0;  // ns
  std::uint64_t Warnings = 0;
  std::uint64_t AffectedRows = 0, ExaminedRows = 0, SentRows = 0;
  std::uint64_t NoIndexFlag = 0, NoGoodIndexFlag = 0, SlowFlag = 0;
  std::uint64_t TotalErrors = 0;
  std::uint64_t RequestLen = 0;
  std::vector<errorStat> Errors;  // in order of first appearance
  quantile::Stream Quantiles;

  void AddError(std::string_view code);
  // Zeroes every counter, empties Errors (keeping its storage) and the quantile stream.
  void Reset();
};

// a × b, held at the largest value instead of wrapping: a scaled-up count that overflows must
// read as "very many", never as a small number.
inline std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}
inline std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// Puts the family's points under prefix (only non-zero values) and resets it. scale is the
// subsampling scale factor; with_protocol_errors adds the ".errors.mongo" points.
void addSpecimens(std::string_view prefix, bool with_protocol_errors, familyStats& f, std::uint64_t scale,
                  core::aggregator::Sample& sample);

struct band {
  std::uint64_t count = 0;
  double max = 0;  // seconds
  std::string unitStr;
};

class histogram {
 public:
  // The query latency histogram of this agent: thirteen bands from 100 µs to infinity.
  static histogram Latency();

  histogram(std::size_t padding, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands);

  // Adds one duration (seconds): into the first band whose max is at least d, when d exceeds
  // one microsecond.
  void Add(double seconds);
  // Puts every band's count (type 'c', unscaled) and zeroes the bands.
  void AddSpecimen(core::aggregator::Sample& sample);

  const std::vector<band>& Bands() const { return bands_; }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<band> bands_;
  std::vector<std::string> names_;  // built once
};

}  // namespace qs::dbagent
