// A fixed-capacity doubly linked list of 64-bit values whose nodes live in one array and are
// linked by 32-bit indices. Every slot is allocated up front, so pushing, moving and removing
// never obtain memory: the connection table reorders it on every packet.
//
// The list is circular: the head (oldest) is firstIdx_, the tail (newest) is the head's prev.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "core/error.h"

namespace qs::proto::utils::u64dllist {

using IdxType = std::uint32_t;
// Marks "no node": an empty head, an evicted index that did not happen, a node not in the list.
inline constexpr IdxType kNoIdx = 0xFFFFFFFF;
// The largest capacity Init accepts; kNoIdx itself must never be a valid index.
inline constexpr IdxType kMaxCapacity = kNoIdx - 1;

class List {
 public:
  struct Node {
    std::uint64_t val = 0;
    IdxType prev = kNoIdx;
    IdxType next = kNoIdx;  // kNoIdx: the node is not linked
  };

  struct Evicted {
    IdxType index;          // index of the new node
    IdxType evicted_index;  // kNoIdx when nothing was evicted
    std::uint64_t evicted_val;
  };

  // Allocates every slot; capacity 0 (or above kMaxCapacity) fails with "invalid list capacity".
  std::expected<void, core::Error> Init(std::uint64_t capacity);

  // Appends value as the newest node and returns its index. The list must not be full.
  IdxType PushBack(std::uint64_t value);
  // Like PushBack, first removing the oldest node when the list is full.
  Evicted ForceBack(std::uint64_t value);
  // Makes the node the newest. The table calls this for nearly every packet, and the node is
  // mostly the newest already: that test stays inline.
  void MoveToBack(IdxType idx) {
    if (first_idx_ == kNoIdx || node_[first_idx_].prev != idx) moveToBack(idx);
  }
  // Unlinks the node and returns its value; fails with "Remove and item not present" for a
  // node that is not in the list.
  std::expected<std::uint64_t, core::Error> Remove(IdxType idx);

  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  IdxType SpaceLeft() const { return capacity_ - length_; }
  IdxType Length() const { return length_; }
  IdxType Capacity() const { return capacity_; }
  // Index of the oldest node, kNoIdx when empty.
  IdxType Head() const { return first_idx_; }
  // Index of the newest node, kNoIdx when empty.
  IdxType Tail() const { return first_idx_ == kNoIdx ? kNoIdx : node_[first_idx_].prev; }
  // The node at idx, or nullptr when idx is out of range or not linked.
  const Node* Get(IdxType idx) const;

 private:
  void moveToBack(IdxType idx);

  std::vector<Node> node_;
  std::vector<IdxType> freelist_;  // entries from length_ on are the free indices
  IdxType first_idx_ = kNoIdx;
  IdxType length_ = 0;
  IdxType capacity_ = 0;
};

}  // namespace qs::proto::utils::u64dllist
