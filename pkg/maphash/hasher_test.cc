/*
 * Checks that a hasher and its copies agree on equal keys, and that hashers made separately do
 * not.
 */
#include "pkg/maphash/hasher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vt::maphash {
namespace {

TEST(HasherTest, EqualKeysHashEquallyOnOneHasher) {
  auto h = NewHasher<std::string>();
  EXPECT_EQ(h.Hash("topic-a"), h.Hash(std::string("topic-a")));
  EXPECT_EQ(h.Hash("topic-a"), static_cast<uint64_t>(h.Hash2("topic-a")));
  EXPECT_NE(h.Hash("topic-a"), h.Hash("topic-b"));
  auto copy = h;
  EXPECT_EQ(copy.Hash("k"), h.Hash("k"));
}

TEST(HasherTest, SeparateHashersDiffer) {
  auto a = NewHasher<int16_t>();
  auto b = NewHasher<int16_t>();
  // Both hash the same two bytes of an int16_t, so only the seeds can make the results differ.
  EXPECT_NE(a.Hash(3), b.Hash(3));
  EXPECT_EQ(a.Hash(3), a.Hash(3));
}

}  // namespace
}  // namespace vt::maphash
