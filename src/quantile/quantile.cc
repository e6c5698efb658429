#include "quantile/quantile.h"

#include <algorithm>
#include <cmath>

namespace qs::quantile {

Stream::Stream(double epsilon, double target) : epsilon_(epsilon), target_(target) {
  l_.reserve(64);
  b_.reserve(kBufferSize);
}

double Stream::Invariant(double r) const {
  if (r >= target_ * n_) return 2 * epsilon_ * r / target_;
  return 2 * epsilon_ * (n_ - r) / (1 - target_);
}

void Stream::Insert(double value) {
  b_.push_back(Sample{value, 1, 0});
  if (b_.size() >= kBufferSize) {
    Flush();
    Compress();
  }
}

void Stream::Flush() {
  std::sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  Merge();
  b_.clear();
}

// One pass over summary and sorted buffer into a second vector (swapped in afterwards), rather
// than an insertion into the summary per buffered value.
void Stream::Merge() {
  merged_.clear();
  merged_.reserve(l_.size() + b_.size());
  double r = 0;
  std::size_t i = 0;
  for (const Sample& s : b_) {
    while (i < l_.size() && !(l_[i].Value > s.Value)) {
      r += l_[i].Width;
      merged_.push_back(l_[i++]);
    }
    if (i < l_.size()) {
      merged_.push_back(Sample{s.Value, s.Width, std::floor(Invariant(r)) - 1});
    } else {
      merged_.push_back(Sample{s.Value, s.Width, 0});
    }
    n_ += s.Width;
  }
  while (i < l_.size()) merged_.push_back(l_[i++]);
  l_.swap(merged_);
}

void Stream::Compress() {
  if (l_.size() < 2) return;
  // Walks backwards, folding entries into the one after them while the error allows; the
  // survivors are compacted to the end of the vector and moved to the front once.
  Sample x = l_.back();
  double r = n_ - 1 - x.Width;
  std::size_t write = l_.size() - 1;  // where x lives in the compacted tail
  for (std::size_t k = l_.size() - 1; k-- > 0;) {
    const Sample c = l_[k];
    if (c.Width + x.Width + x.Delta <= Invariant(r)) {
      x.Width += c.Width;
      l_[write] = x;
    } else {
      x = c;
      --write;
      l_[write] = x;
    }
    r -= c.Width;
  }
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(write));
}

double Stream::Query() {
  if (l_.empty()) {
    if (b_.empty()) return 0;
    std::sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
    const double product = static_cast<double>(b_.size()) * target_;
    std::size_t index = 0;
    if (product >= 1) index = static_cast<std::size_t>(std::floor(product)) - 1;
    return b_[index].Value;
  }
  Flush();
  double t = std::ceil(target_ * n_);
  t += std::ceil(Invariant(t) / 2);
  Sample p = l_[0];
  double r = 0;
  for (std::size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    r += p.Width;
    if (r + c.Width + c.Delta > t) return p.Value;
    p = c;
  }
  return p.Value;
}

void Stream::Reset() {
  l_.clear();
  b_.clear();
  n_ = 0;
}

}  // namespace qs::quantile
