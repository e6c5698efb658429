// The two process-wide digest levels that decide how much of a request's structure survives in
// its digest, and the three-row ladder the digest-rate limiter climbs to make digests coarser
// when too many distinct ones appear.
//
//   sort:  0 none, 1 polite (the highly variable field of insert/update), 2 aggressive (also every
//          field of find/insert/update), 3 everything
//   strip: 0 none, 1 polite (second level of the highly variable field), 2 aggressive (all of
//          it), 3 everything (every value)
//
// Start-up calls SetLevels with the indexes of the "digest-sort" and "digest-strip" choices
// (kSortChoices, kStripChoices); afterwards only the limiter changes them, through Level.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qs::proto::mongo::digestlevel {

inline constexpr std::array<std::string_view, 4> kSortChoices = {"none", "polite", "aggressive", "everything"};
inline constexpr std::array<std::string_view, 3> kStripChoices = {"none", "polite", "aggressive"};

struct Levels {
  uint8_t sort = 2;
  uint8_t strip = 2;
  friend bool operator==(const Levels&, const Levels&) = default;
};

// Stores both levels and moves the ladder index to the first row that is at least as coarse in
// both (3 when none is). Both are published in one atomic word, so a reader never sees half of
// a change.
void SetLevels(uint8_t sort, uint8_t strip);
// Read on every request; lock-free.
Levels GetLevels();

// The ladder index, handed to the digest-rate limiter. Rows: 0 = 2/2, 1 = 3/2, 2 = 3/3.
class Level {
 public:
  // Moves one row up and applies that row's levels; false (and nothing changes) at row 2.
  bool Increase();
  // Back to row 0 (2/2), whatever was configured at start.
  void Reset();
  int Index() const;
};

// The one process-wide ladder.
Level& TheLevel();

}  // namespace qs::proto::mongo::digestlevel
