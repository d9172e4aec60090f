#pragma once

// For tests: the bytes the process holds on its heap now, from the allocator in use (the
// sanitizer's under ASan; glibc's heap counters otherwise, which the build answers from jemalloc
// when that is the allocator linked in).

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vt::core::testing {

inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace vt::core::testing
