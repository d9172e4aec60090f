// Test module: each exported function is one way of treating the message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define IMPORT(name) __attribute__((import_module("morva_wasm"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

IMPORT(v0_msg_as_bytes) uint64_t v0_msg_as_bytes(void);
IMPORT(v0_msg_set_bytes) void v0_msg_set_bytes(const char* p, uint32_t n);
IMPORT(v0_msg_get_meta) uint64_t v0_msg_get_meta(const char* k, uint32_t kn);
IMPORT(v0_msg_set_meta) void v0_msg_set_meta(const char* k, uint32_t kn, const char* v, uint32_t vn);

#include "tracked.h"

static int count;

// The C names differ from the exported ones, so the malloc and free calls inside tracked.h still
// reach the C library instead of coming back here.
EXPORT(malloc) void* tracked_malloc(size_t n) { return track_alloc(n); }
EXPORT(free) void tracked_free(void* p) { track_free(p); }

static char* bytes(uint32_t* n) {
  uint64_t r = v0_msg_as_bytes();
  *n = (uint32_t)r;
  return (char*)(uintptr_t)(r >> 32);
}

static void set_meta_num(const char* key, int v) {
  char buf[16];
  int n = 0;
  if (v < 0) {
    buf[n++] = '-';
    v = -v;
  }
  char tmp[12];
  int k = 0;
  // Digits come out lowest first, so 120 fills tmp with 0, 2, 1 and the next loop copies them
  // reversed; testing after the body lets zero yield one digit.
  do {
    tmp[k++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (k) buf[n++] = tmp[--k];
  v0_msg_set_meta(key, strlen(key), buf, n);
}

static void upper(char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (b[i] >= 'a' && b[i] <= 'z') b[i] -= 32;
}

EXPORT(process) void process(void) {
  uint32_t n;
  char* b = bytes(&n);
  upper(b, n);
  v0_msg_set_bytes(b, n);
}

// Reports the blocks still held before this call, and the length of an absent key's value.
EXPORT(blocks_live) void blocks_live(void) {
  // live is evaluated before any host call in this function.
  set_meta_num("live", live);
  uint64_t r = v0_msg_get_meta("absent", 6);
  set_meta_num("absent_len", (int)(uint32_t)r);
  uint64_t t = v0_msg_get_meta("tag", 3);
  v0_msg_set_meta("tag_seen", 8, (const char*)(uintptr_t)(t >> 32), (uint32_t)t);
  process();
}

EXPORT(bad_address) void bad_address(void) {
  uint32_t n;
  char* b = bytes(&n);
  if (n == 3 && memcmp(b, "bad", 3) == 0) {
    // This range ends at 0x100000100, past the 4 GiB a 32-bit address can reach, so it cannot lie
    // in the module's memory.
    v0_msg_set_bytes((const char*)(uintptr_t)0xFFFFFF00u, 512);
    return;
  }
  upper(b, n);
  v0_msg_set_bytes(b, n);
}

// Counts its calls (global state of the runner), traps on "two" and exits on "exit".
EXPORT(counted) void counted(void) {
  // Static data lasts as long as the instance, so the count carries over from message to message.
  count++;
  set_meta_num("count", count);
  uint32_t n;
  char* b = bytes(&n);
  if (n == 4 && memcmp(b, "exit", 4) == 0) exit(3);
  upper(b, n);
  v0_msg_set_bytes(b, n);
  // upper has already changed the block in place, hence the capitals; the new bytes are handed
  // over before the trap.
  if (n == 3 && memcmp(b, "TWO", 3) == 0) __builtin_trap();
}

int main(void) { return 0; }
