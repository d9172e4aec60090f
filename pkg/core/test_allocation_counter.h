#pragma once

// For tests: the bytes allocated with operator new while counting is on, through replacements of
// the global allocation functions. Include this header in exactly one source file of a test
// executable (the replacements are the executable's own).

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vt::core::testing {

inline std::atomic<bool> allocation_counting{false};
inline std::atomic<size_t> allocated_bytes{0};

// Counts the bytes allocated while it lives (on any thread).
class AllocationCounter {
 public:
  AllocationCounter() {
    allocated_bytes = 0;
    allocation_counting = true;
  }
  ~AllocationCounter() { allocation_counting = false; }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  size_t Bytes() const { return allocated_bytes.load(); }
};

}  // namespace vt::core::testing

void* operator new(std::size_t n) {
  if (vt::core::testing::allocation_counting.load(std::memory_order_relaxed)) {
    vt::core::testing::allocated_bytes += n;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
