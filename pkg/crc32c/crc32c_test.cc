/*
 * Checks the portable and hardware checksums against known vectors, against each other, and across
 * inputs cut in two. The data is computed from fixed starting values, so each run sees the same
 * bytes.
 */
#include "pkg/crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace vt::crc32c {
namespace {

// Each byte is the low eight bits of start + step * i: Bytes(32, 31, -1) counts down from 31 to 0,
// while Bytes(1000, 7, 13) first wraps at i = 20, where 267 becomes 11.
std::vector<unsigned char> Bytes(size_t n, int start, int step) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(start + step * int(i));
  return v;
}

// The check value and the test vectors of RFC 3720 (iSCSI), appendix B.4.
TEST(Crc32cTest, StandardVectorsBothForms) {
  struct Case {
    std::vector<unsigned char> data;
    uint32_t want;
  } cases[] = {
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283},
      {Bytes(32, 0, 0), 0x8A9136AA},
      {Bytes(32, 0xFF, 0), 0x62A8AB43},
      {Bytes(32, 0, 1), 0x46DD794E},
      {Bytes(32, 31, -1), 0x113FDB5C},
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtendPortable(0, c.data.data(), c.data.size()), c.want);
    EXPECT_EQ(ExtendHardware(0, c.data.data(), c.data.size()), c.want);
    EXPECT_EQ(Value(c.data.data(), c.data.size()), c.want);
  }
}

TEST(Crc32cTest, ExtendEqualsWholeAtEverySplit) {
  std::vector<unsigned char> data = Bytes(1000, 7, 13);
  uint32_t whole = Value(data.data(), data.size());
  // Splits around 8 move bytes between the eight-byte steps and the byte-wise tail; 0 and 1000
  // leave one part empty, which must not change the checksum.
  for (size_t split : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    uint32_t a = Extend(0, data.data(), split);
    EXPECT_EQ(Extend(a, data.data() + split, data.size() - split), whole) << split;
    uint32_t p = ExtendPortable(0, data.data(), split);
    EXPECT_EQ(ExtendPortable(p, data.data() + split, data.size() - split), whole) << split;
  }
}

// Long inputs go through three lanes joined at the end of each block: every length around the
// block sizes, from every starting checksum and alignment, must agree with the byte-wise form.
TEST(Crc32cTest, HardwareAgreesWithPortableAcrossBlockSizes) {
  if (!HardwareAvailable()) GTEST_SKIP() << "no SSE4.2";
  // Room for the longest length, 2 * 3 * 8192 + 10 = 49162, plus the largest offset, 5.
  std::vector<unsigned char> data(3 * 8192 * 2 + 3 * 256 * 2 + 64);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }
  std::vector<size_t> lengths;
  for (size_t base : {size_t{0}, size_t{768}, size_t{3 * 8192}, size_t{3 * 8192 + 768},
                      size_t{2 * 3 * 8192}}) {
    for (size_t d = 0; d < 20; ++d) {
      // Gives base - 9 to base + 10, for example 759 to 778 around one short block; the condition
      // keeps base 0 from wrapping below zero.
      if (base + d >= 9) lengths.push_back(base + d - 9);
    }
  }
  for (size_t n = 0; n < 2000; n += 37) lengths.push_back(n);
  // 16384 is less than one long block of 24576, so it runs as 21 short blocks with 256 bytes left
  // over.
  lengths.push_back(1 << 14);
  for (size_t n : lengths) {
    for (size_t offset : {0, 1, 5}) {
      ASSERT_LE(offset + n, data.size());
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
        ASSERT_EQ(ExtendHardware(start, data.data() + offset, n),
                  ExtendPortable(start, data.data() + offset, n))
            << "length " << n << " offset " << offset << " start " << start;
      }
    }
  }
}

}  // namespace
}  // namespace vt::crc32c
