// A least-recently-used set of 64-bit values with a fixed capacity: a u64dllist List for the
// order plus an index from value to node. Both are sized at Init, so Push and Evict obtain no
// memory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/error.h"
#include "proto/utils/u64dllist/u64dllist.h"

namespace qs::proto::utils::u64lru {

enum class Outcome : std::uint8_t {
  kAdded = 0,         // a new value, nothing evicted
  kRefreshed = 1,     // the value was known and is now the newest
  kAddedEvicted = 2,  // a new value; the oldest one was evicted to make room
};

struct PushResult {
  std::uint64_t evicted = 0;  // meaningful for kAddedEvicted only
  Outcome outcome = Outcome::kAdded;
};

class Lru {
 public:
  std::expected<void, core::Error> Init(std::uint64_t capacity);

  PushResult Push(std::uint64_t value);
  // Forgets value; false when it was not known.
  bool Evict(std::uint64_t value);
  bool Contains(std::uint64_t value) const { return Find(value) != kEmpty; }

  std::uint32_t Len() const { return list_.Length(); }
  std::uint32_t Cap() const { return list_.Capacity(); }

  // Values from newest to oldest, in decimal, separated by single spaces.
  std::expected<std::string, core::Error> String() const;

 private:
  // Open addressing with linear probing: slots hold node indices, kEmpty marks a free slot.
  static constexpr std::uint32_t kEmpty = u64dllist::kNoIdx;
  std::size_t Slot(std::uint64_t value) const;
  std::uint32_t Find(std::uint64_t value) const;  // node index or kEmpty
  void Insert(std::uint64_t value, std::uint32_t idx);
  void Erase(std::uint64_t value);

  u64dllist::List list_;
  std::vector<std::uint32_t> known_;
  std::size_t mask_ = 0;
};

}  // namespace qs::proto::utils::u64lru
