/*
 * Inc adds increments to the open interval. At the first increment of a later interval, it folds
 * the old interval into previous_avg_rate_, decay_ and the over-threshold streak, which Rate,
 * HighRate and Primed then read.
 */
#include "ratedetector/ratedetector.h"

#include <chrono>

namespace qs::ratedetector {

std::int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Detector::Detector(double threshold, NowFunc now) : threshold_(threshold), starting_time_(now()), now_(std::move(now)) {}

namespace {
// Floor division, so that times before the epoch still fall into whole intervals.
std::int64_t Interval(std::int64_t t, std::int64_t w) { return t >= 0 ? t / w : -((-t + w - 1) / w); }
}  // namespace

void Detector::Inc(std::int64_t t, double x) {
  if (Interval(t, bucket_width_) != Interval(current_time_, bucket_width_)) {
    // The streak judges the interval before the one now closing, so a streak of 3 is reached only
    // when a fourth interval closes.
    if (previous_avg_rate_ >= threshold_) {
      ++iterations_over_threshold_;
    } else {
      iterations_over_threshold_ = 0;
    }
    const double avg = num_seconds_ == 0 ? 0 : current_value_ / num_seconds_;
    decay_ = avg - previous_avg_rate_;
    previous_avg_rate_ = avg;
    num_seconds_ = 0;
    current_value_ = 0;
  }
  current_value_ += x;
  // Several increments in the same second count as one second.
  if (current_time_ < t) num_seconds_ += 1;
  current_time_ = t;
}

double Detector::Rate() const {
  // For example, with threshold 10, an average of 25 that is not yet high is reported as 9.
  if (!HighRate() && previous_avg_rate_ >= threshold_) return threshold_ - 1;
  return previous_avg_rate_;
}

bool Detector::Primed() const {
  const std::int64_t e = (now_() - starting_time_) / bucket_width_;
  // e counts whole intervals since construction: 179 s gives 1 and 180 s gives 2. Any streak
  // raises the requirement to 4.
  return e >= 2 && (e >= 4 || iterations_over_threshold_ == 0);
}

}  // namespace qs::ratedetector
