// The connection index: 64-bit keys to connections in one preallocated open-addressing array,
// so a look-up costs one probe run in contiguous memory and insertions obtain no memory. V is
// a pointer-like type whose null value marks a free slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qs::proto::tcp::sniffer::internal {

template <typename V>
class FlatMap {
 public:
  // Room for at least `capacity` entries at a load factor of at most one half.
  void Reserve(std::size_t capacity) {
    std::size_t slots = 16;
    while (slots < capacity * 2) slots <<= 1;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value under key, or nullptr.
  V* Find(std::uint64_t key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t s = Home(key);; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (!slot.value) return nullptr;
      if (slot.key == key) return &slot.value;
    }
  }
  // Inserts or replaces. The map must have room (Reserve'd for the table's limit).
  V& Put(std::uint64_t key, V value) {
    std::size_t s = Home(key);
    while (slots_[s].value && slots_[s].key != key) s = (s + 1) & mask_;
    if (!slots_[s].value) ++size_;
    slots_[s].key = key;
    slots_[s].value = std::move(value);
    return slots_[s].value;
  }
  // Removes key and returns its value; null when absent.
  V Take(std::uint64_t key) {
    if (slots_.empty()) return V{};
    std::size_t s = Home(key);
    for (;; s = (s + 1) & mask_) {
      if (!slots_[s].value) return V{};
      if (slots_[s].key == key) break;
    }
    V out = std::move(slots_[s].value);
    // Backward-shift deletion: later entries of the run move up so every one stays reachable.
    std::size_t hole = s;
    for (std::size_t j = (hole + 1) & mask_; slots_[j].value; j = (j + 1) & mask_) {
      const std::size_t home = Home(slots_[j].key);
      const bool home_in_range = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!home_in_range) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    return out;
  }
  template <typename F>
  void ForEach(F&& f) {
    for (Slot& s : slots_) {
      if (s.value) f(s.key, s.value);
    }
  }
  void Clear() {
    for (Slot& s : slots_) s = Slot{};
    size_ = 0;
  }
  // Releases the array.
  void Drop() {
    std::vector<Slot>().swap(slots_);
    mask_ = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    V value{};
  };
  std::size_t Home(std::uint64_t key) const {
    // Client keys differ mostly in the port bits and a few address bits: mix them all.
    key ^= key >> 29;
    key *= 0xbf58476d1ce4e5b9ULL;
    key ^= key >> 32;
    return static_cast<std::size_t>(key) & mask_;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qs::proto::tcp::sniffer::internal
