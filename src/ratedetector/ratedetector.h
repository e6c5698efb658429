// A detector of sustained high rates: increments are summed per 90-second interval and averaged
// over the seconds in which any increment arrived (idle seconds do not dilute the rate). The
// rate counts as high once three intervals in a row averaged at least the threshold and the
// latest completed one did not fall by more than 0.5 against the one before.
#pragma once

#include <cstdint>
#include <functional>

namespace qs::ratedetector {

// Unix seconds; replaceable so that tests can walk through intervals.
using NowFunc = std::function<std::int64_t()>;
std::int64_t WallSeconds();

class Detector {
 public:
  static constexpr std::int64_t kBucketWidth = 90;

  explicit Detector(double threshold, NowFunc now = WallSeconds);

  // x more at time t (Unix seconds).
  void Inc(std::int64_t t, double x);

  // The last completed interval's average, held below the threshold until the rate is high.
  double Rate() const;
  double RealRate() const { return previous_avg_rate_; }
  bool HighRate() const { return iterations_over_threshold_ >= 3 && decay_ > -0.5; }
  // Long enough alive for its answers to mean something.
  bool Primed() const;

  double Threshold() const { return threshold_; }
  double Decay() const { return decay_; }
  std::int64_t IterationsOverThreshold() const { return iterations_over_threshold_; }

 private:
  double threshold_;
  std::int64_t bucket_width_ = kBucketWidth;
  std::int64_t starting_time_;
  std::int64_t current_time_ = 0;
  double current_value_ = 0;
  double num_seconds_ = 0;
  double previous_avg_rate_ = 0;
  double decay_ = 0;
  std::int64_t iterations_over_threshold_ = 0;
  NowFunc now_;
};

}  // namespace qs::ratedetector
