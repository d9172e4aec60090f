// Heap blocks of the test modules, tracked so that a block released twice, or one never handed
// out, traps the module.
#include <stdlib.h>

#define MAX_BLOCKS 64
static void* blocks[MAX_BLOCKS];
static int live;

static void* track_alloc(size_t n) {
  void* p = malloc(n ? n : 1);
  for (int i = 0; i < MAX_BLOCKS; i++) {
    if (!blocks[i]) {
      blocks[i] = p;
      live++;
      return p;
    }
  }
  __builtin_trap();
}

static void track_free(void* p) {
  for (int i = 0; i < MAX_BLOCKS; i++) {
    if (blocks[i] == p) {
      blocks[i] = 0;
      live--;
      free(p);
      return;
    }
  }
  __builtin_trap();
}
