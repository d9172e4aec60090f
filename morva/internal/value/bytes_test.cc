/*
 * Tests both forms of Bytes, inline and heap, and the border between them at 23 bytes. Sharing is
 * checked by comparing data pointers and by SharesBufferWith, lifetime by an owner whose deleter
 * sets a flag.
 */
#include "morva/internal/value/bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace morva::value {
namespace {

TEST(BytesTest, ShortStringsAreInlineAndLongOnesShared) {
  Bytes small("twenty-three bytes long");
  ASSERT_EQ(small.size(), Bytes::kInlineCapacity);
  Bytes small_copy = small;
  EXPECT_FALSE(small.SharesBufferWith(small_copy));
  EXPECT_EQ(small_copy, "twenty-three bytes long");

  // One byte over the inline capacity, so the copy shares the buffer instead of holding its own
  // bytes.
  Bytes big("twenty-four bytes long!!");
  Bytes big_copy = big;
  EXPECT_TRUE(big.SharesBufferWith(big_copy));
  EXPECT_EQ(big_copy.data(), big.data());
  EXPECT_EQ(big_copy.view(), "twenty-four bytes long!!");

  Bytes moved = std::move(big_copy);
  EXPECT_TRUE(moved.SharesBufferWith(big));
  EXPECT_TRUE(big_copy.empty());  // NOLINT: a moved-from Bytes is empty by contract
}

TEST(BytesTest, InlineCopiesAndOrderPrefixes) {
  const std::string padded = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t n = 0; n <= Bytes::kInlineCapacity; ++n) {
    // Starts one byte in, so the source is not word-aligned; the 24 bytes read from there end
    // within the 36 characters of the string.
    const Bytes b = Bytes::InlineFromPadded(padded.data() + 1, n);
    EXPECT_EQ(b.view(), padded.substr(1, n));
    const Bytes copy = b;
    EXPECT_EQ(copy, b);
    EXPECT_FALSE(copy.SharesBufferWith(b));
  }
  // The prefix orders as the bytes do, and strings that differ within eight bytes differ in it.
  const std::string texts[] = {"",
                               "a",
                               std::string("a\0", 2),
                               "ab",
                               "abcdefg",
                               "abcdefgh",
                               "abcdefgz",
                               "abcdefghi",
                               "b",
                               "\xff",
                               std::string(40, 'a'),
                               std::string(30, 'b')};
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      const uint64_t px = Bytes(x).OrderPrefix(), py = Bytes(y).OrderPrefix();
      if (x < y) {
        // Less or equal, since strings in strict order may share a prefix: "a" and "a\0" both give
        // 0x61 followed by zeros.
        EXPECT_LE(px, py) << x << " < " << y;
      }
      // Both need eight bytes, because the zeros that fill up a shorter string can equal real zero
      // bytes in the other.
      if (x.substr(0, 8) != y.substr(0, 8) && x.size() >= 8 && y.size() >= 8) {
        EXPECT_NE(px, py) << x << " " << y;
      }
    }
  }
  EXPECT_LT(Bytes("ab").OrderPrefix(), Bytes("ac").OrderPrefix());
  EXPECT_EQ(Bytes("ab").OrderPrefix(), Bytes(std::string("ab\0", 3)).OrderPrefix());
}

TEST(BytesTest, AdoptTakesTheBufferWithoutCopying) {
  std::string s(1000, 'x');
  const char* buffer = s.data();
  Bytes b = Bytes::Adopt(std::move(s));
  EXPECT_EQ(b.data(), buffer);
  EXPECT_EQ(b.size(), 1000u);
}

TEST(BytesTest, SharedKeepsItsOwnerAliveUntilTheLastSlice) {
  bool freed = false;
  auto owner = std::shared_ptr<std::string>(new std::string(100, 'a'), [&](std::string* p) {
    freed = true;
    delete p;
  });
  Bytes slice;
  {
    Bytes whole = Bytes::Shared(owner, *owner);
    // From here on only the Bytes keeps the string alive.
    owner.reset();
    // 50 bytes are too many for the inline form, so the slice holds a reference; a slice of 23 or
    // fewer would be a copy and let the owner go early.
    slice = whole.Slice(10, 50);
    EXPECT_TRUE(slice.SharesBufferWith(whole));
    EXPECT_EQ(slice.data(), whole.data() + 10);
  }
  EXPECT_FALSE(freed);
  EXPECT_EQ(slice.view(), std::string(50, 'a'));
  // Assigning over the slice drops the last reference, which runs the deleter.
  slice = Bytes();
  EXPECT_TRUE(freed);
}

TEST(BytesTest, SliceClampsToTheEnd) {
  Bytes b(std::string(40, 'z') + "tail");
  EXPECT_EQ(b.Slice(40).view(), "tail");
  // The string has 44 bytes, so from position 42 only 2 of the 100 asked for remain.
  EXPECT_EQ(b.Slice(42, 100).view(), "il");
  // A start past the end is moved to the end, which leaves nothing.
  EXPECT_TRUE(b.Slice(100).empty());
  EXPECT_LT(Bytes("a"), Bytes("b"));
  EXPECT_EQ(Bytes(std::string(30, 'q')), Bytes(std::string(30, 'q')));
}

}  // namespace
}  // namespace morva::value
