// Exponentially weighted moving averages of a rate, for the restart policy of contained tasks.
#pragma once

#include <cstdint>

namespace qs::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

// Smoothing factor 2/(30+1): roughly the mean of the last 30 samples. The first sample is taken
// as it is, so it has a value at once.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double value) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// A chosen decay, warmed up on the plain mean of the first 10 samples; it reads 0 until it has
// seen more than 10.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;

  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double value) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

}  // namespace qs::ewma
