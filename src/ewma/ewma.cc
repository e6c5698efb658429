#include "ewma/ewma.h"

namespace qs::ewma {

namespace {
constexpr double kSimpleDecay = 2.0 / (30.0 + 1.0);
}  // namespace

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
    return;
  }
  value_ = value * kSimpleDecay + value_ * (1 - kSimpleDecay);
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    value_ += value;
    ++count_;
    return;
  }
  if (count_ == kWarmupSamples) {
    value_ = value_ / kWarmupSamples * (1 - decay_) + value * decay_;
    count_ = kWarmupSamples + 1;
    return;
  }
  value_ = (1 - decay_) * value_ + value * decay_;
}

}  // namespace qs::ewma
