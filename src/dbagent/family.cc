#include "dbagent/family.h"

#include <algorithm>
#include <cmath>

namespace qs::dbagent {

namespace {
using core::aggregator::kTypeCount;
using core::aggregator::Sample;

void Put(Sample& s, std::string_view prefix, std::string_view suffix, double v) {
  std::string name;
  name.reserve(prefix.size() + suffix.size());
  name.append(prefix).append(suffix);
  s.Add(std::move(name), v, kTypeCount);
}

double D(std::uint64_t v) { return static_cast<double>(v); }
}  // namespace

void familyStats::AddError(std::string_view code) {
  ++TotalErrors;
  for (errorStat& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back(errorStat{std::string(code), 1});
}

void familyStats::Reset() {
  Count = 0;
  Duration = 0;
  MaxDuration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = 0;
  TotalErrors = 0;
  RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

void addSpecimens(std::string_view prefix, bool with_protocol_errors, familyStats& f, std::uint64_t scale,
                  Sample& sample) {
  const auto sscale = static_cast<std::int64_t>(std::min<std::uint64_t>(scale, INT64_MAX));
  if (f.Count > 0) {
    Put(sample, prefix, ".tput", D(SaturatingMul(f.Count, scale)));
    if (f.LockTime != 0) Put(sample, prefix, ".lock_time_us", static_cast<double>(SaturatingMul(f.LockTime, sscale) / 1000));
    Put(sample, prefix, ".time_us", static_cast<double>(SaturatingMul(f.Duration, sscale) / 1000));
    if (const double p99 = f.Quantiles.Query(); p99 != 0) Put(sample, prefix, ".p99_latency_us", p99 / 1000);
  }
  if (f.Warnings > 0) Put(sample, prefix, ".warnings.tput", D(SaturatingMul(f.Warnings, scale)));
  if (f.AffectedRows > 0) Put(sample, prefix, ".affected_rows.tput", D(SaturatingMul(f.AffectedRows, scale)));
  if (f.ExaminedRows > 0) Put(sample, prefix, ".rows_examined.tput", D(SaturatingMul(f.ExaminedRows, scale)));
  if (f.SentRows > 0) Put(sample, prefix, ".rows_sent.tput", D(SaturatingMul(f.SentRows, scale)));
  if (f.RequestLen > 0) Put(sample, prefix, ".sql_bytes", D(SaturatingMul(f.RequestLen, scale)));
  if (f.NoIndexFlag > 0) Put(sample, prefix, ".no_index.tput", D(SaturatingMul(f.NoIndexFlag, scale)));
  if (f.NoGoodIndexFlag > 0) Put(sample, prefix, ".no_good_index.tput", D(SaturatingMul(f.NoGoodIndexFlag, scale)));
  if (f.SlowFlag > 0) Put(sample, prefix, ".slow.tput", D(SaturatingMul(f.SlowFlag, scale)));
  if (f.TotalErrors > 0) {
    const double total = D(SaturatingMul(f.TotalErrors, scale));
    Put(sample, prefix, ".errors.tput", total);
    if (with_protocol_errors) Put(sample, prefix, std::string(".errors.") + std::string(kProtocol) + ".tput", total);
  }
  for (const errorStat& e : f.Errors) {
    const double v = D(SaturatingMul(e.count, scale));
    Put(sample, prefix, ".errors." + e.code + ".tput", v);
    if (with_protocol_errors) Put(sample, prefix, ".errors." + std::string(kProtocol) + "." + e.code + ".tput", v);
  }
  f.Reset();
}

histogram histogram::Latency() {
  return histogram(9, "0us", "inf",
                   {
                       {0, 0.0001, "100us"},
                       {0, 0.0005, "500us"},
                       {0, 0.001, "1000us"},
                       {0, 0.005, "5000us"},
                       {0, 0.01, "10000us"},
                       {0, 0.02, "20000us"},
                       {0, 0.04, "40000us"},
                       {0, 0.08, "80000us"},
                       {0, 0.16, "160000us"},
                       {0, 0.32, "320000us"},
                       {0, 0.64, "640000us"},
                       {0, 1.0, "1000000us"},
                   });
}

histogram::histogram(std::size_t padding, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands)
    : bands_(std::move(bands)) {
  for (const band& b : bands_) padding = std::max(padding, b.unitStr.size());
  padding = std::max(padding, maxUnitStr.size());
  bands_.push_back(band{0, INFINITY, maxUnitStr});
  auto pad = [padding](const std::string& s) { return std::string(padding - std::min(padding, s.size()), '0') + s; };
  // The first band's lower bound is padded like every other bound, so that all band names
  // have the same shape ("band_0000000us_0000100us").
  std::string lower = pad(minUnitStr);
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    const bool last = i + 1 == bands_.size();
    const std::string upper = last ? bands_[i].unitStr : pad(bands_[i].unitStr);
    names_.push_back("host.totals.queries.latency.band_" + lower + "_" + upper + ".count");
    lower = upper;
  }
}

void histogram::Add(double seconds) {
  if (!(seconds > 0.000001)) return;
  for (band& b : bands_) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(Sample& sample) {
  for (std::size_t i = 0; i < bands_.size(); ++i) {
    sample.Add(names_[i], static_cast<double>(bands_[i].count), kTypeCount);
    bands_[i].count = 0;
  }
}

}  // namespace qs::dbagent
