#include "proto/utils/u64lru/u64lru.h"

#include "format/format.h"

namespace qs::proto::utils::u64lru {

std::expected<void, core::Error> Lru::Init(std::uint64_t capacity) {
  if (auto r = list_.Init(capacity); !r) return r;
  // At most half full, so probe runs stay short.
  std::size_t slots = 16;
  while (slots < capacity * 2) slots <<= 1;
  known_.assign(slots, kEmpty);
  mask_ = slots - 1;
  return {};
}

std::size_t Lru::Slot(std::uint64_t value) const {
  // A multiplicative mix: connection keys and cursor ids both cluster in their low bits.
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  return static_cast<std::size_t>(value) & mask_;
}

std::uint32_t Lru::Find(std::uint64_t value) const {
  if (known_.empty()) return kEmpty;
  for (std::size_t s = Slot(value);; s = (s + 1) & mask_) {
    const std::uint32_t idx = known_[s];
    if (idx == kEmpty) return kEmpty;
    if (list_.Get(idx)->val == value) return idx;
  }
}

void Lru::Insert(std::uint64_t value, std::uint32_t idx) {
  std::size_t s = Slot(value);
  while (known_[s] != kEmpty) s = (s + 1) & mask_;
  known_[s] = idx;
}

void Lru::Erase(std::uint64_t value) {
  std::size_t s = Slot(value);
  while (list_.Get(known_[s])->val != value) s = (s + 1) & mask_;
  // Backward-shift deletion keeps every remaining value reachable from its home slot.
  std::size_t hole = s;
  for (std::size_t j = (hole + 1) & mask_; known_[j] != kEmpty; j = (j + 1) & mask_) {
    const std::size_t home = Slot(list_.Get(known_[j])->val);
    // Move j into the hole unless its home lies cyclically in (hole, j].
    const bool home_in_range = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!home_in_range) {
      known_[hole] = known_[j];
      hole = j;
    }
  }
  known_[hole] = kEmpty;
}

PushResult Lru::Push(std::uint64_t value) {
  if (std::uint32_t idx = Find(value); idx != kEmpty) {
    list_.MoveToBack(idx);
    return {0, Outcome::kRefreshed};
  }
  PushResult r;
  if (list_.IsFull()) {
    // Erase from the index while the evicted node is still linked: Erase reads node values.
    const std::uint64_t oldest = list_.Get(list_.Head())->val;
    Erase(oldest);
    r.evicted = oldest;
    r.outcome = Outcome::kAddedEvicted;
  }
  const auto e = list_.ForceBack(value);
  Insert(value, e.index);
  return r;
}

bool Lru::Evict(std::uint64_t value) {
  const std::uint32_t idx = Find(value);
  if (idx == kEmpty) return false;
  Erase(value);
  (void)list_.Remove(idx);
  return true;
}

std::expected<std::string, core::Error> Lru::String() const {
  std::string out;
  if (list_.IsEmpty()) return out;
  std::uint32_t i = list_.Tail();
  for (std::uint32_t n = 0; n < list_.Length(); ++n) {
    const auto* node = list_.Get(i);
    if (node == nullptr) return std::unexpected(core::Error("Get with invalid idx"));
    if (n > 0) out += ' ';
    out += format::Sprintf("%d", node->val);
    i = node->prev;
  }
  return out;
}

}  // namespace qs::proto::utils::u64lru
