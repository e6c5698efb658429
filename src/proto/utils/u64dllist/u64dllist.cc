#include "proto/utils/u64dllist/u64dllist.h"

namespace qs::proto::utils::u64dllist {

std::expected<void, core::Error> List::Init(std::uint64_t capacity) {
  if (capacity == 0 || capacity > kMaxCapacity) return std::unexpected(core::Error("invalid list capacity"));
  capacity_ = static_cast<IdxType>(capacity);
  node_.assign(capacity_, Node{});
  freelist_.resize(capacity_);
  for (IdxType i = 0; i < capacity_; ++i) freelist_[i] = i;
  first_idx_ = kNoIdx;
  length_ = 0;
  return {};
}

IdxType List::PushBack(std::uint64_t value) {
  const IdxType idx = freelist_[length_];
  ++length_;
  Node& n = node_[idx];
  n.val = value;
  if (first_idx_ == kNoIdx) {
    n.prev = idx;
    n.next = idx;
    first_idx_ = idx;
  } else {
    Node& head = node_[first_idx_];
    const IdxType tail = head.prev;
    n.prev = tail;
    n.next = first_idx_;
    node_[tail].next = idx;
    head.prev = idx;
  }
  return idx;
}

List::Evicted List::ForceBack(std::uint64_t value) {
  Evicted e{kNoIdx, kNoIdx, 0};
  if (length_ == capacity_) {
    e.evicted_index = first_idx_;
    e.evicted_val = *Remove(first_idx_);
  }
  e.index = PushBack(value);
  return e;
}

void List::moveToBack(IdxType idx) {
  Node& n = node_[idx];
  if (first_idx_ == kNoIdx || n.next == kNoIdx) return;
  const IdxType tail = node_[first_idx_].prev;
  if (idx == tail) return;
  if (idx == first_idx_) {
    // The circle makes the old head the tail once the head advances.
    first_idx_ = n.next;
    return;
  }
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
  n.prev = tail;
  n.next = first_idx_;
  node_[tail].next = idx;
  node_[first_idx_].prev = idx;
}

std::expected<std::uint64_t, core::Error> List::Remove(IdxType idx) {
  if (length_ == 0 || idx >= capacity_ || node_[idx].next == kNoIdx) {
    return std::unexpected(core::Error("Remove and item not present"));
  }
  --length_;
  freelist_[length_] = idx;
  Node& n = node_[idx];
  if (length_ == 0) {
    first_idx_ = kNoIdx;
  } else {
    if (first_idx_ == idx) first_idx_ = n.next;
    node_[n.prev].next = n.next;
    node_[n.next].prev = n.prev;
  }
  n.next = kNoIdx;
  n.prev = kNoIdx;
  return n.val;
}

const List::Node* List::Get(IdxType idx) const {
  if (idx >= capacity_ || node_[idx].next == kNoIdx) return nullptr;
  return &node_[idx];
}

}  // namespace qs::proto::utils::u64dllist
