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

  Bytes big("twenty-four bytes long!!");
  Bytes big_copy = big;
  EXPECT_TRUE(big.SharesBufferWith(big_copy));
  EXPECT_EQ(big_copy.data(), big.data());
  EXPECT_EQ(big_copy.view(), "twenty-four bytes long!!");

  Bytes moved = std::move(big_copy);
  EXPECT_TRUE(moved.SharesBufferWith(big));
  EXPECT_TRUE(big_copy.empty());  // NOLINT: a moved-from Bytes is empty by contract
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
    owner.reset();
    slice = whole.Slice(10, 50);
    EXPECT_TRUE(slice.SharesBufferWith(whole));
    EXPECT_EQ(slice.data(), whole.data() + 10);
  }
  EXPECT_FALSE(freed);
  EXPECT_EQ(slice.view(), std::string(50, 'a'));
  slice = Bytes();
  EXPECT_TRUE(freed);
}

TEST(BytesTest, SliceClampsToTheEnd) {
  Bytes b(std::string(40, 'z') + "tail");
  EXPECT_EQ(b.Slice(40).view(), "tail");
  EXPECT_EQ(b.Slice(42, 100).view(), "il");
  EXPECT_TRUE(b.Slice(100).empty());
  EXPECT_LT(Bytes("a"), Bytes("b"));
  EXPECT_EQ(Bytes(std::string(30, 'q')), Bytes(std::string(30, 'q')));
}

}  // namespace
}  // namespace morva::value
