#include "sketch/cells.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace qs::sketch::internal {

void* AllocateZeroed(std::size_t bytes) {
  if (bytes < kMappedFrom) {
    void* p = std::calloc(1, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void ReleaseZeroed(void* p, std::size_t bytes) {
  if (bytes < kMappedFrom) {
    std::free(p);
  } else {
    munmap(p, bytes);
  }
}

void ClearZeroed(void* p, std::size_t bytes) {
  // A private anonymous mapping reads as zeroes again once its pages are dropped.
  if (bytes < kMappedFrom || madvise(p, bytes, MADV_DONTNEED) != 0) std::memset(p, 0, bytes);
}

}  // namespace qs::sketch::internal
