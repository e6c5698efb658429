// A targeted quantile stream: an approximate quantile of a stream of values in bounded memory,
// with the error bound tightest around one chosen quantile (here the 99th percentile of query
// durations). Values collect in a small unsorted buffer that is merged into a compressed,
// value-ordered summary every kBufferSize values.
#pragma once

#include <cstddef>
#include <vector>

namespace qs::quantile {

struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};

class Stream {
 public:
  static constexpr std::size_t kBufferSize = 500;

  // epsilon: the error bound, as a fraction of the stream's weight, at the target quantile.
  explicit Stream(double epsilon, double target = 0.99);

  void Insert(double value);
  // The target quantile's estimate; 0 for an empty stream.
  double Query();
  // Empties the stream, keeping its storage.
  void Reset();

  // Weight merged into the summary (buffered values not included).
  double Weight() const { return n_; }
  std::size_t SummarySize() const { return l_.size(); }
  std::size_t Buffered() const { return b_.size(); }

 private:
  // The rank error allowed at rank r.
  double Invariant(double r) const;
  void Flush();
  void Merge();
  void Compress();

  double epsilon_;
  double target_;
  double n_ = 0;
  std::vector<Sample> l_;  // summary, ordered by Value
  std::vector<Sample> b_;  // unsorted buffer
  std::vector<Sample> merged_;
};

}  // namespace qs::quantile
