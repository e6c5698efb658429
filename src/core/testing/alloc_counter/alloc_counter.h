// Counts the heap allocations of a whole process, for tests and benchmarks that prove a path
// obtains no memory. Linking this library replaces the global operator new (every form) with one
// that counts and then takes its memory from malloc; operator delete gives it back to free.
// A binary links it only on purpose: nothing else may replace operator new in that binary.
#pragma once

#include <cstdint>

namespace qs::core::testing {

// Allocations made through operator new since the process started.
std::uint64_t NewCount();

}  // namespace qs::core::testing
