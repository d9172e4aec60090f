#include "pkg/common/bytes_pool.h"

#include <vector>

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
    big.Bytes().resize(1 << 20, '\xab');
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
  c.Bytes().push_back('\x01');
  c.Reset();
  EXPECT_TRUE(c.Bytes().empty());
  copy.Put(std::move(c));
}

// A burst of big buffers does not stay resident: each one beyond the retained capacity is freed
// on return, and what the idle set keeps is bounded in bytes.
TEST(BytesPoolTest, BigBuffersAreNotKeptAndIdleBytesAreBounded) {
  BytesPool pool = NewBytesPool();
  std::vector<PooledBytes> burst;
  for (int i = 0; i < 8; ++i) {
    burst.push_back(pool.Get());
    burst.back().Bytes().resize(BytesPool::kMaxRetainedCapacity + 1, 'x');
  }
  for (auto& b : burst) EXPECT_FALSE(b.Close());
  EXPECT_LE(pool.IdleBytes(), 8 * BytesPool::kInitialCapacity);
  for (int i = 0; i < 4; ++i) {
    PooledBytes b = pool.Get();
    EXPECT_LT(b.Bytes().capacity(), BytesPool::kMaxRetainedCapacity);
    (void)b.Close();
  }

  // Buffers just below the limit are kept until the idle set holds kMaxIdleBytes.
  burst.clear();
  const size_t each = BytesPool::kMaxRetainedCapacity;
  const size_t n = BytesPool::kMaxIdleBytes / each + 8;
  for (size_t i = 0; i < n; ++i) {
    burst.push_back(pool.Get());
    burst.back().Bytes().reserve(each);
  }
  for (auto& b : burst) (void)b.Close();
  EXPECT_LE(pool.IdleBytes(), BytesPool::kMaxIdleBytes);
  EXPECT_GT(pool.IdleBytes(), BytesPool::kMaxIdleBytes / 2);
}

}  // namespace
}  // namespace vt::common
