// Linked into the executables built with jemalloc (VT_ALLOCATOR=jemalloc): its options, and the
// glibc heap calls that the code makes, answered from jemalloc instead of glibc's idle heap.
#include <jemalloc/jemalloc.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define VT_STRINGIFY2(x) #x
#define VT_STRINGIFY(x) VT_STRINGIFY2(x)

// Four arenas rather than four for each CPU, and a per-thread cache of blocks up to 4 KiB rather
// than 32 KiB: the processes run 100 to 200 threads, and with the defaults the arenas' free pages
// and the threads' caches add a quarter to a third to the resident memory of a small pipeline,
// while these keep it at glibc's. MALLOC_CONF in the environment still overrides them.
const char* malloc_conf = "narenas:4,tcache_max:4096";

// The heap in use (uordblks) is what jemalloc counts as handed out; hblkhd stays 0, as
// jemalloc's large blocks are already in that count.
struct mallinfo2 mallinfo2(void) {
  struct mallinfo2 mi;
  memset(&mi, 0, sizeof mi);
  // The statistics are a snapshot taken when the epoch advances.
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0, active = 0;
  len = sizeof allocated;
  if (mallctl("stats.allocated", &allocated, &len, NULL, 0) != 0) return mi;
  len = sizeof active;
  if (mallctl("stats.active", &active, &len, NULL, 0) != 0) active = allocated;
  mi.arena = active;
  mi.uordblks = allocated;
  mi.fordblks = active > allocated ? active - allocated : 0;
  return mi;
}

// Gives every arena's unused pages back to the system, as glibc's trim does for its heaps.
int malloc_trim(size_t pad) {
  (void)pad;
  return mallctl("arena." VT_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", NULL, NULL, NULL, 0) == 0;
}
