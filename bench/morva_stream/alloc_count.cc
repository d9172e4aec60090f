// A preloaded library that counts heap allocations, for the benchmark's allocations a message:
//   LD_PRELOAD=build/default/bench/morva_stream/libmorva_alloc_count.so morva_stream_bench
// Every allocation call (malloc, calloc, realloc, the aligned ones, and so operator new) adds one
// to a process-wide count that the benchmark reads through vt_alloc_count when it finds it.
// glibc's own entry points do the work, so nothing is looked up while the count starts.
#include <errno.h>
#include <stddef.h>

#include <atomic>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<uint64_t> g_allocs{0};
inline void Count() { g_allocs.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {

uint64_t vt_alloc_count() { return g_allocs.load(std::memory_order_relaxed); }

void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  Count();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
