// Metric records: what statistics tasks produce (`Sample` of `Specimen`s, one per host and
// second) and what goes on the wire to the aggregator (`Observation`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/ts/ts.h"

namespace qs::core::aggregator {

using ts::Ts;

// Type codes: the ASCII letter is the code the aggregator reads.
inline constexpr uint8_t kTypeCount = 'c';   // a count for the last interval
inline constexpr uint8_t kTypeTotal = 'd';   // a running total; the aggregator derives the rate
inline constexpr uint8_t kTypeGauge = 'g';   // the current value
inline constexpr uint8_t kTypeTiming = 't';  // a duration in nanoseconds

// One named value.
struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;

  friend bool operator==(const Specimen&, const Specimen&) = default;
};

// One batch of values for one host and one second. A name occurs at most once.
struct Sample {
  uint64_t Host = 0;
  Ts Timestamp;
  std::unordered_map<std::string, Specimen> Points;

  // Sets the point `name`, replacing an earlier value of that name.
  void Add(std::string name, double value, uint8_t type) {
    Specimen s{name, value, type};
    Points.insert_or_assign(std::move(name), std::move(s));
  }
};

// Samples travel through queues, which need items that move without throwing.
static_assert(std::is_nothrow_move_constructible_v<Sample>);

// One data point as it goes on the wire. The name refers into the sample it was taken from,
// so turning a sample into observations copies no text.
struct Observation {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp;
  double Rate = 0;  // never set or sent by this agent
};

}  // namespace qs::core::aggregator
