// Test module that owns the blocks passed in and gives up the blocks it passes out.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define IMPORT(name) __attribute__((import_module("morva_wasm"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

IMPORT(v0_msg_as_bytes) uint64_t v0_msg_as_bytes(void);
IMPORT(v0_msg_set_bytes) void v0_msg_set_bytes(const char* p, uint32_t n);
IMPORT(v0_msg_set_meta) void v0_msg_set_meta(const char* k, uint32_t kn, const char* v, uint32_t vn);

#include "tracked.h"

EXPORT(allocate) void* allocate(uint32_t n) { return track_alloc(n); }
EXPORT(deallocate) void deallocate(void* p, uint32_t n) {
  (void)n;
  track_free(p);
}

static char* dup(const char* s, uint32_t n) {
  char* p = allocate(n);
  memcpy(p, s, n);
  return p;
}

EXPORT(process) void process(void) {
  // Read before the two dup calls below, which raise live themselves, so the digit counts the
  // blocks held on entry.
  char live_text = (char)('0' + live);
  v0_msg_set_meta(dup("live", 4), 4, dup(&live_text, 1), 1);
  uint64_t r = v0_msg_as_bytes();
  uint32_t n = (uint32_t)r;
  // The result packs the address into the high 32 bits and the length into the low 32, so
  // 0x0001040000000005 means five bytes at 0x10400.
  char* in = (char*)(uintptr_t)(r >> 32);
  char* out = allocate(n);
  for (uint32_t i = 0; i < n; i++) out[i] = (in[i] >= 'a' && in[i] <= 'z') ? in[i] - 32 : in[i];
  // This traps unless in is a block that allocate handed out and nobody has released; out stays
  // allocated because the module gives it up.
  deallocate(in, n);
  v0_msg_set_bytes(out, n);
}

int main(void) { return 0; }
