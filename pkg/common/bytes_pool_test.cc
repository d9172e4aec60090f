#include "pkg/common/bytes_pool.h"

#include "gtest/gtest.h"

namespace vt::common {
namespace {

TEST(BytesPoolTest, RecycledBuffersComeBackEmptyWithTheirCapacity) {
  BytesPool pool = NewBytesPool();
  PooledBytes b = pool.Get();
  EXPECT_TRUE(b.Bytes().empty());
  EXPECT_EQ(b.Bytes().capacity(), 128U);

  // A buffer that grew to 1 MiB comes back empty with at least that capacity (when not one of
  // the one-in-ten that the pool drops).
  bool recycled = false;
  for (int i = 0; i < 50 && !recycled; ++i) {
    PooledBytes big = pool.Get();
    big.Bytes().resize(1 << 20, 0xab);
    EXPECT_FALSE(big.Close());
    EXPECT_FALSE(big.valid());
    PooledBytes next = pool.Get();
    EXPECT_TRUE(next.Bytes().empty());
    recycled = next.Bytes().capacity() >= (1U << 20);
    EXPECT_FALSE(next.Close());
  }
  EXPECT_TRUE(recycled);
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b.Close());  // a second Close finds nothing to hand back

  // Copies of the pool share one idle set.
  BytesPool copy = pool;
  size_t idle = pool.Idle();
  PooledBytes c = copy.Get();
  EXPECT_EQ(pool.Idle() + 1, idle == 0 ? 1 : idle);
  c.Bytes().push_back(1);
  c.Reset();
  EXPECT_TRUE(c.Bytes().empty());
  copy.Put(std::move(c));
}

}  // namespace
}  // namespace vt::common
