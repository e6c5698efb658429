// Whole-second time stamps as they travel in metric samples: 32 bits of seconds since the Unix
// epoch (UTC), enough for every second until 2106.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace qs::core::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : seconds_(seconds) {}

  // Seconds since the epoch of t, rounded down and truncated to 32 bits.
  static Ts FromTime(std::chrono::system_clock::time_point t);

  constexpr uint32_t Seconds() const { return seconds_; }
  // The UTC moment this stamp stands for.
  std::chrono::system_clock::time_point Time() const;

  // t + (H mod n), H being the first four bytes (big-endian) of the MD5 of the big-endian bytes
  // of t + offset. Spreads periodic work of many hosts deterministically over a window of n
  // seconds. n is a positive window; 0 is taken as "no spread" and gives t.
  Ts RandomlyWithinNext(uint32_t n, uint32_t offset = 0) const;

  // Decimal seconds, as %v prints it.
  std::string String() const { return std::to_string(seconds_); }

  friend constexpr auto operator<=>(Ts, Ts) = default;

 private:
  uint32_t seconds_ = 0;
};

// The current wall-clock second.
Ts Now();

}  // namespace qs::core::ts
