// Plain computation, built both natively and for wasm32 so the two can be compared.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef __wasm__
#define EXPORT(name) __attribute__((export_name(#name)))
#else
#define EXPORT(name)
#endif

static uint64_t state;

static uint64_t next(void) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Mixes integer, shift, division, float and conversion work over n rounds from a seed.
EXPORT(compute_mix) int64_t compute_mix(int64_t seed, int32_t n) {
  state = (uint64_t)seed | 1;
  uint64_t acc = 0;
  double f = 1.0;
  int32_t table[37];
  for (int i = 0; i < 37; i++) table[i] = (int32_t)next();
  for (int32_t i = 0; i < n; i++) {
    uint64_t x = next();
    int32_t a = (int32_t)x;
    int32_t b = (int32_t)(x >> 32) | 1;
    if (b == -1) b = 3;
    acc += (uint64_t)(int64_t)(a / b + a % b);
    acc ^= (uint64_t)((uint32_t)a >> (i & 31)) << (i & 15);
    f = f * 1.0000001 + (double)(x & 0xFFFF) / 65536.0;
    if (f > 1e6) f = f / 3.0;
    acc += (uint64_t)(int64_t)f;
    acc += (uint64_t)(int64_t)(float)(int16_t)x;
    table[i % 37] ^= (int32_t)acc;
    switch ((uint32_t)x % 5) {
      case 0: acc += (uint64_t)(int64_t)table[(uint32_t)x % 37]; break;
      case 1: acc -= (uint64_t)(int64_t)(int8_t)(x >> 8); break;
      case 2: acc *= 3; break;
      case 3: acc = (acc << 1) | (acc >> 63); break;
      default: acc += __builtin_popcountll(x); break;
    }
  }
  return (int64_t)acc;
}

// A naive recursive Fibonacci: many calls.
EXPORT(fib) int32_t fib(int32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Sorts n pseudo-random numbers, formats them with snprintf, parses them back with strtod and
// hashes the text: the C library's formatting, sorting and parsing on heap memory.
EXPORT(format_sorted) int64_t format_sorted(int64_t seed, int32_t n) {
  state = (uint64_t)seed | 1;
  double* v = (double*)malloc(sizeof(double) * (size_t)(n > 0 ? n : 1));
  for (int32_t i = 0; i < n; i++) v[i] = (double)(int64_t)(next() % 2000001) / 1000.0 - 1000.0;
  qsort(v, (size_t)n, sizeof(double), by_value);
  uint64_t h = 1469598103934665603ull;
  char buf[64];
  for (int32_t i = 0; i < n; i++) {
    int len = snprintf(buf, sizeof buf, "%d:%.3f:%e|", i, v[i], v[i] * 1e-7);
    for (int k = 0; k < len; k++) h = (h ^ (uint8_t)buf[k]) * 1099511628211ull;
    h += (uint64_t)(int64_t)(strtod(buf + (strchr(buf, ':') - buf) + 1, NULL) * 1000.0);
  }
  free(v);
  return (int64_t)h;
}

#ifdef __wasm__
int main(void) { return 0; }
#endif
