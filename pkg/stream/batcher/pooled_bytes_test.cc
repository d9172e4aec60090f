#include "pkg/stream/batcher/pooled_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vt::stream::batcher {
namespace {

std::shared_ptr<BufferPool> NewPool() {
  return std::make_shared<BufferPool>([] { return std::make_unique<FileBuffer>(); }, 0);
}

// The buffer goes back to the pool exactly once, after the retrier is done and every use closed
// it, whatever the order of the events.
TEST(PooledFileBytesTest, ReturnsBufferOnceAfterAllUsesAndRetrier) {
  enum Ev { kInc1, kInc2, kClose1, kClose2, kDone };
  std::vector<std::vector<Ev>> orders = {
      {kInc1, kInc2, kClose1, kClose2, kDone},  // retrier finishes last
      {kInc1, kInc2, kDone, kClose1, kClose2},  // a slow attempt closes last
      {kInc1, kClose1, kInc2, kDone, kClose2},  // hedge starts after the first closed
      {kInc1, kClose1, kDone},                  // one attempt only
  };
  for (const auto& order : orders) {
    auto pool = NewPool();
    auto buf = std::make_unique<FileBuffer>();
    buf->data = "file contents";
    PooledFileBytes b(std::move(buf), pool);
    for (size_t i = 0; i < order.size(); ++i) {
      const bool last = i + 1 == order.size();
      EXPECT_FALSE(b.ReturnedToPool()) << "returned early at step " << i;
      if (!b.ReturnedToPool()) {
        EXPECT_EQ(b.Bytes(), "file contents");
      }
      switch (order[i]) {
        case kInc1:
        case kInc2:
          b.IncRefCount();
          break;
        case kClose1:
        case kClose2:
          b.Close();
          break;
        case kDone:
          b.MarkRetrierDone();
          break;
      }
      EXPECT_EQ(b.ReturnedToPool(), last) << "step " << i;
    }
    EXPECT_EQ(pool->Idle(), 1u);
    // The pool keeps the buffer emptied.
    EXPECT_TRUE(pool->Get()->data.empty());
  }
}

TEST(PooledFileBytesTest, UseNeverClosedIsNotReturned) {
  auto pool = NewPool();
  PooledFileBytes b(std::make_unique<FileBuffer>(), pool);
  b.IncRefCount();
  b.IncRefCount();
  b.Close();
  b.MarkRetrierDone();
  EXPECT_FALSE(b.ReturnedToPool());
  EXPECT_EQ(pool->Idle(), 0u);
}

TEST(PooledFileBytesDeathTest, MisuseStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PooledFileBytes b(std::make_unique<FileBuffer>(), NewPool());
        b.IncRefCount();
        b.Close();
        b.Close();
      },
      "number of closes: 2 exceeded reference count: 1");
  EXPECT_DEATH(
      {
        PooledFileBytes b(std::make_unique<FileBuffer>(), NewPool());
        b.MarkRetrierDone();
        b.MarkRetrierDone();
      },
      "double retrier done");
  EXPECT_DEATH(
      {
        PooledFileBytes b(std::make_unique<FileBuffer>(), NewPool());
        b.MarkRetrierDone();
        (void)b.Bytes();
      },
      "use after free");
}

}  // namespace
}  // namespace vt::stream::batcher
