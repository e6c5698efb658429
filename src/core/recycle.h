// Shared objects that come back to the tasks that make them.
//
//   qs::core::Recycler<Event> pool;               // one per kind of object, process-wide
//   producer:  std::shared_ptr<Event> e = pool.Make();   // a spare one, or a new one
//              e->Reset(...); send e to other tasks
//   consumers: drop their references as usual; the last one hands the object back
//
// An object made on one task and released on another costs a cross-thread free per object and
// loses everything it had grown (string capacities). Here the object stays constructed between
// uses: the last reference pushes it onto a lock-free list, and the making task takes the whole
// list in one exchange when its own spares run out. The shared pointer's control block lives in
// the same node, so a Make in steady state obtains no memory at all. The maker must put every
// field it reads back into a known state: a recycled object arrives as its last holder left it.
//
// Beyond keep objects in all, released ones are freed instead of kept, so a burst does not stay
// allocated.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace qs::core {

template <class T>
class Recycler {
  // Room for the shared pointer's control block (its counts, the pointer, an empty deleter and
  // the allocator, which holds one pointer).
  static constexpr std::size_t kBlockRoom = 64;

  struct Node {
    alignas(std::max_align_t) std::byte block[kBlockRoom];
    T value{};
    Node* next = nullptr;
    Recycler* owner = nullptr;
  };

  struct NoDelete {
    void operator()(T*) const noexcept {}
  };

  // Hands the node's own room to the control block, and the node back to the recycler when
  // the block goes (after the last reference and every weak one are gone).
  template <class U>
  struct NodeAlloc {
    using value_type = U;
    Node* node;
    explicit NodeAlloc(Node* n) noexcept : node(n) {}
    template <class V>
    NodeAlloc(const NodeAlloc<V>& o) noexcept : node(o.node) {}
    U* allocate(std::size_t n) {
      static_assert(sizeof(U) <= kBlockRoom && alignof(U) <= alignof(std::max_align_t),
                    "the control block does not fit the node's room");
      if (n != 1) throw std::bad_alloc();
      return reinterpret_cast<U*>(node->block);
    }
    void deallocate(U*, std::size_t) noexcept { node->owner->Return(node); }
    template <class V>
    bool operator==(const NodeAlloc<V>& o) const noexcept {
      return node == o.node;
    }
  };

  // The spares of one making task.
  struct Local {
    Node* head = nullptr;
    ~Local() {
      // A task that ends leaves its spares to the others.
      while (head != nullptr) {
        Node* n = head;
        head = n->next;
        n->owner->Return(n);
      }
    }
  };

 public:
  explicit Recycler(std::size_t keep = 4096) : keep_(keep) {}
  Recycler(const Recycler&) = delete;
  Recycler& operator=(const Recycler&) = delete;
  // Objects still referenced, and spares held by other tasks, would come back to a recycler that
  // is gone: a recycler outlives everything it made and the other tasks that made with it (in
  // practice it is a static of the program). The spares of the task destroying it are freed.
  ~Recycler() {
    Local& l = LocalFor();
    Node** at = &l.head;
    while (*at != nullptr) {
      Node* n = *at;
      if (n->owner == this) {
        *at = n->next;
        made_.fetch_sub(1, std::memory_order_relaxed);
        delete n;
      } else {
        at = &n->next;
      }
    }
    Free(returned_.exchange(nullptr, std::memory_order_acquire));
  }

  std::shared_ptr<T> Make() {
    Local& l = LocalFor();
    if (l.head == nullptr) l.head = returned_.exchange(nullptr, std::memory_order_acquire);
    Node* n = l.head;
    if (n != nullptr) {
      l.head = n->next;
      // The spare was last written on another task's core: its lines are fetched now, while
      // the caller works on this one, rather than one miss at a time when it is next filled.
      if (l.head != nullptr) Prefetch(l.head);
    } else {
      n = new Node;
      n->owner = this;
      made_.fetch_add(1, std::memory_order_relaxed);
    }
    n->next = nullptr;
    return std::shared_ptr<T>(&n->value, NoDelete{}, NodeAlloc<T>(n));
  }

  // Nodes made since start (each is reused from then on), for tests and operators.
  std::size_t Made() const { return made_.load(std::memory_order_relaxed); }

 private:
  // One list of spares per making task and type: recyclers of one type on one task (tests make
  // their own) share it, and each node still goes back to its own recycler when released.
  Local& LocalFor() {
    thread_local Local local;
    return local;
  }

  static void Prefetch(const Node* n) {
    const auto* p = reinterpret_cast<const char*>(n);
    for (std::size_t off = 0; off < sizeof(Node); off += 64) __builtin_prefetch(p + off, 1);
  }

  void Return(Node* n) noexcept {
    // More made than are kept: this one is freed rather than kept, until a burst's surplus is
    // gone (the count changes only then, so reading it costs no contention).
    if (made_.load(std::memory_order_relaxed) > keep_) {
      made_.fetch_sub(1, std::memory_order_relaxed);
      delete n;
      return;
    }
    Node* head = returned_.load(std::memory_order_relaxed);
    do {
      n->next = head;
    } while (!returned_.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_relaxed));
  }

  static void Free(Node* n) noexcept {
    while (n != nullptr) {
      Node* next = n->next;
      n->owner->made_.fetch_sub(1, std::memory_order_relaxed);
      delete n;
      n = next;
    }
  }

  std::atomic<Node*> returned_{nullptr};
  std::atomic<std::size_t> made_{0};
  std::size_t keep_;
};

}  // namespace qs::core
