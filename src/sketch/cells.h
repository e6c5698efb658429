// The cells of a sketch: a fixed array of zeroed integers. A large one is mapped from fresh
// anonymous memory, which the kernel hands out zeroed: the cells cost neither a clearing pass at
// construction (tens of megabytes for the tag sketch) nor resident memory for pages no key ever
// reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qs::sketch {

namespace internal {
// Zeroed bytes: mapped when large, else from the heap. Throws std::bad_alloc when refused.
void* AllocateZeroed(std::size_t bytes);
void ReleaseZeroed(void* p, std::size_t bytes);
// Zeroes them again; a mapped block gives its pages back instead of writing them.
void ClearZeroed(void* p, std::size_t bytes);
inline constexpr std::size_t kMappedFrom = std::size_t{256} << 10;
}  // namespace internal

template <typename T>
class Cells {
  static_assert(std::is_trivial_v<T> && std::is_integral_v<T>);

 public:
  Cells() = default;
  explicit Cells(std::size_t n) : p_(n == 0 ? nullptr : static_cast<T*>(internal::AllocateZeroed(n * sizeof(T)))), n_(n) {}
  ~Cells() {
    if (p_ != nullptr) internal::ReleaseZeroed(p_, n_ * sizeof(T));
  }
  Cells(Cells&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Cells& operator=(Cells&& o) noexcept {
    if (this != &o) {
      Cells gone(std::move(*this));
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;

  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  std::size_t size() const { return n_; }
  void Clear() {
    if (p_ != nullptr) internal::ClearZeroed(p_, n_ * sizeof(T));
  }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace qs::sketch
