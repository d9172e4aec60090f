#include "pkg/crc32c/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace vt::crc32c {
namespace {

constexpr uint32_t kPoly = 0x82F63B78;

// Slicing-by-8 tables.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = MakeTables();

bool DetectHardware() {
#if defined(__x86_64__)
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return (ecx & bit_SSE4_2) != 0;
#endif
  return false;
}

const bool kHardware = DetectHardware();

}  // namespace

uint32_t ExtendPortable(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)
namespace {

// The crc32 instruction takes three cycles to give its result and can start one a cycle, so a
// single running checksum waits on itself. Long inputs are checksummed as three lanes at once,
// each over its own third of a block; the lanes are then joined: the register after A then B is
// the register after A carried over |B| zero bytes, xored with B's register started from zero.
// Carrying a register over a fixed number of zero bytes is linear in the register, so it is four
// table lookups, one per byte of the register.
struct shiftTable {
  uint32_t t[4][256];
};

__attribute__((target("sse4.2"))) shiftTable MakeShift(size_t zeroBytes) {
  // The carry of each single bit, then of every byte value by linearity.
  uint32_t bit[32];
  for (int b = 0; b < 32; ++b) {
    uint64_t c = uint64_t{1} << b;
    for (size_t i = 0; i < zeroBytes / 8; ++i) c = _mm_crc32_u64(c, 0);
    bit[b] = static_cast<uint32_t>(c);
  }
  shiftTable st{};
  for (int k = 0; k < 4; ++k) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t out = 0;
      for (int b = 0; b < 8; ++b) {
        if (v & (1u << b)) out ^= bit[8 * k + b];
      }
      st.t[k][v] = out;
    }
  }
  return st;
}

inline uint32_t Shift(const shiftTable& st, uint32_t c) {
  return st.t[0][c & 0xFF] ^ st.t[1][(c >> 8) & 0xFF] ^ st.t[2][(c >> 16) & 0xFF] ^
         st.t[3][c >> 24];
}

// Lane lengths: long blocks for bulk, short ones for what remains of a few hundred bytes or more.
constexpr size_t kLongLane = 8192;
constexpr size_t kShortLane = 256;

struct shiftTables {
  shiftTable longLane = MakeShift(kLongLane);
  shiftTable shortLane = MakeShift(kShortLane);
};

const shiftTables& Tables() {
  static const shiftTables* const t = new shiftTables;
  return *t;
}

// Runs the three lanes over each block of 3 * lane bytes while n allows.
__attribute__((target("sse4.2"))) inline uint64_t ThreeLanes(uint64_t c, const unsigned char*& p,
                                                             size_t& n, size_t lane,
                                                             const shiftTable& st) {
  while (n >= 3 * lane) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < lane; i += 8) {
      uint64_t v0, v1, v2;
      std::memcpy(&v0, p + i, 8);
      std::memcpy(&v1, p + lane + i, 8);
      std::memcpy(&v2, p + 2 * lane + i, 8);
      c = _mm_crc32_u64(c, v0);
      c1 = _mm_crc32_u64(c1, v1);
      c2 = _mm_crc32_u64(c2, v2);
    }
    c = Shift(st, static_cast<uint32_t>(c)) ^ c1;
    c = Shift(st, static_cast<uint32_t>(c)) ^ c2;
    p += 3 * lane;
    n -= 3 * lane;
  }
  return c;
}

}  // namespace

__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const void* data,
                                                          size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t c = ~crc;
  if (n >= 3 * kShortLane) {
    const shiftTables& t = Tables();
    c = ThreeLanes(c, p, n, kLongLane, t.longLane);
    c = ThreeLanes(c, p, n, kShortLane, t.shortLane);
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}
#else
uint32_t ExtendHardware(uint32_t crc, const void* data, size_t n) {
  return ExtendPortable(crc, data, n);
}
#endif

bool HardwareAvailable() { return kHardware; }

uint32_t Extend(uint32_t crc, const void* data, size_t n) {
  return kHardware ? ExtendHardware(crc, data, n) : ExtendPortable(crc, data, n);
}

}  // namespace vt::crc32c
