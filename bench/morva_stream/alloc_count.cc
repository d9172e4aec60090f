// A preloaded library that counts heap allocations and mutex locks, for the benchmark's
// allocations and locks a message:
//   LD_PRELOAD=build/default/bench/morva_stream/libmorva_alloc_count.so morva_stream_bench
// Every allocation call (malloc, calloc, realloc, the aligned ones, and so operator new) adds one
// to a process-wide count that the benchmark reads through vt_alloc_count when it finds it; every
// pthread_mutex_lock (and so std::mutex::lock) one to the count vt_lock_count reads. glibc's own
// entry points do the work, so nothing is looked up while the counts start.
#include <errno.h>
#include <pthread.h>
#include <stddef.h>

#include <atomic>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
// glibc's own lock, under the name it keeps for its old callers.
int vt_real_mutex_lock(pthread_mutex_t*);
__asm__(".symver vt_real_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
}

namespace {
std::atomic<uint64_t> g_allocs{0};
std::atomic<uint64_t> g_locks{0};
inline void Count() { g_allocs.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {

uint64_t vt_alloc_count() { return g_allocs.load(std::memory_order_relaxed); }
uint64_t vt_lock_count() { return g_locks.load(std::memory_order_relaxed); }

int pthread_mutex_lock(pthread_mutex_t* m) {
  g_locks.fetch_add(1, std::memory_order_relaxed);
  return vt_real_mutex_lock(m);
}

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
