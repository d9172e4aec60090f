/*
 * Replaces the global operator new and delete with versions built on malloc and free, so that what
 * is allocated while an Armed lives can be measured. Each replaced operator new passes its
 * requested size to Note, which drops it unless the flag is up. The counters are atomics shared by
 * the whole process, so other threads' allocations count too. Frees are not subtracted: the total
 * is a sum, not memory in use.
 */
#include "kafkaproto/testing/alloc_tracker.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Tracks the largest single allocation and the sum of all allocations while armed.
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_total{0};

void Note(size_t n) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  g_total.fetch_add(n, std::memory_order_relaxed);
  size_t cur = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once n is stored or something at least as
  // large stands. With 100 recorded, 40 leaves at once and 300 replaces it.
  while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  Note(n);
  // malloc(0) may return null, which would read as out of memory here.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  Note(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  Note(n);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  Note(n);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(size_t n, std::align_val_t a) {
  Note(n);
  size_t al = static_cast<size_t>(a);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128, though Note
  // counted 100.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
// Does not call Note itself, as the operator it forwards to does and the size would count twice.
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace kafkaproto::testing {

Armed::Armed() {
  // Zeroed before the flag goes up; the readings stay available after the scope, until the next
  // Armed.
  g_largest = 0;
  g_total = 0;
  g_armed = true;
}

Armed::~Armed() { g_armed = false; }

size_t LargestAllocation() { return g_largest.load(); }
size_t TotalAllocated() { return g_total.load(); }

}  // namespace kafkaproto::testing
