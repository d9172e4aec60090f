/*
 * Two table-driven tests pin down ParseByteSize: one pairs inputs with the exact byte count, the
 * other pairs them with the full error text, so rewording a message breaks it. Each check prints
 * its input, which tells the failing row.
 */
#include "pkg/core/byte_size.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::core {
namespace {

TEST(ByteSizeTest, Units) {
  struct Case {
    std::string_view text;
    uint64_t want;
  };
  // Among the edges, UINT64_MAX must come out exact, which a double cannot hold, and a third of
  // 1,048,576 is 349,525.33, cut to 349525. Commas are dropped wherever they stand, so "1,5mb" is
  // 15 mb, not 1.5.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"42b", 42},
      {"42 B", 42},
      {"1k", 1000},
      {"1KB", 1000},
      {"1MB", 1000000},
      {"100MB", 100000000},
      {"1 mb", 1000000},
      {"2g", 2000000000},
      {"1t", 1000000000000},
      {"1PB", 1000000000000000},
      {"1e", 1000000000000000000},
      {"1ki", 1024},
      {"1KiB", 1024},
      {"50mib", 52428800},
      {"1GiB", 1073741824},
      {"1tib", uint64_t{1} << 40},
      {"1pi", uint64_t{1} << 50},
      {"15EiB", uint64_t{15} << 60},
      {"1.5k", 1500},
      {"1.5KiB", 1536},
      {".5k", 500},
      {"5.", 5},
      {"0.0001k", 0},  // truncated to whole bytes
      {"1,000,000", 1000000},
      {"1,5mb", 15000000},
      {"18446744073709551615", UINT64_MAX},
      {"3GB", 3000000000},
      {"0.3333333333333333333333333mib", 349525},
  };
  for (const Case& c : cases) {
    Result<uint64_t> got = ParseByteSize(c.text);
    // Ends the test on a failed parse, since the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ByteSizeTest, Errors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // 16EiB is 2^64, one past the largest uint64. White space after the unit counts as part of it,
  // so "1kib " names "kib " as unknown.
  const Case cases[] = {
      {"", "invalid byte size \"\": expected a number"},
      {"MB", "invalid byte size \"MB\": expected a number"},
      {"-1", "invalid byte size \"-1\": expected a number"},
      {"1.2.3", "invalid byte size \"1.2.3\": malformed number"},
      {"1 xb", "invalid byte size \"1 xb\": unknown unit \"xb\""},
      {"1mbb", "invalid byte size \"1mbb\": unknown unit \"mbb\""},
      {"1kib ", "invalid byte size \"1kib \": unknown unit \"kib \""},
      {"1ib", "invalid byte size \"1ib\": unknown unit \"ib\""},
      {"1zb", "invalid byte size \"1zb\": unknown unit \"zb\""},
      {"18446744073709551616", "invalid byte size \"18446744073709551616\": too large"},
      {"16EiB", "invalid byte size \"16EiB\": too large"},
      {"99999999999999999999999e", "invalid byte size \"99999999999999999999999e\": too large"},
  };
  for (const Case& c : cases) {
    Result<uint64_t> got = ParseByteSize(c.text);
    EXPECT_FALSE(got.ok()) << c.text;
    // The check above lets the loop go on, so the error is read only where there is one.
    if (!got.ok()) {
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace vt::core
