#include "proto/mongo/digestlevel/digestlevel.h"

#include <atomic>
#include <mutex>

namespace qs::proto::mongo::digestlevel {

namespace {

constexpr Levels kLadder[3] = {{2, 2}, {3, 2}, {3, 3}};

std::atomic<uint16_t> packed{static_cast<uint16_t>(2 << 8 | 2)};
std::atomic<int> index{0};
// Serialises the writers (start-up and the limiter's task); readers only load `packed`.
std::mutex write_mu;

void SetLocked(uint8_t sort, uint8_t strip) {
  packed.store(static_cast<uint16_t>(sort << 8 | strip), std::memory_order_release);
  int row = 3;
  for (int i = 0; i < 3; ++i) {
    if (kLadder[i].sort >= sort && kLadder[i].strip >= strip) {
      row = i;
      break;
    }
  }
  index.store(row, std::memory_order_relaxed);
}

}  // namespace

void SetLevels(uint8_t sort, uint8_t strip) {
  std::lock_guard lock(write_mu);
  SetLocked(sort, strip);
}

Levels GetLevels() {
  const uint16_t v = packed.load(std::memory_order_acquire);
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

bool Level::Increase() {
  std::lock_guard lock(write_mu);
  const int row = index.load(std::memory_order_relaxed);
  // Row 3 (configured beyond the ladder) is coarser than any row: nothing to climb either.
  if (row >= 2) return false;
  SetLocked(kLadder[row + 1].sort, kLadder[row + 1].strip);
  return true;
}

void Level::Reset() {
  std::lock_guard lock(write_mu);
  SetLocked(kLadder[0].sort, kLadder[0].strip);
}

int Level::Index() const { return index.load(std::memory_order_relaxed); }

Level& TheLevel() {
  static Level level;
  return level;
}

}  // namespace qs::proto::mongo::digestlevel
