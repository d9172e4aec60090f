#include "pkg/kafka/agent/fetch/fetch_limiter.h"

#include <gtest/gtest.h>

namespace vt::kafka::agent::fetch {
namespace {

TEST(FetchLimiterTest, SharedBudgetReturnedOnRelease) {
  auto limiter = std::make_shared<SemaphoreBasedFetchLimiter>(100);
  auto a = limiter->NewRequestLimiter();
  auto b = limiter->NewRequestLimiter();
  core::Context ctx;
  EXPECT_TRUE(a->AcquireN(ctx, 60));
  EXPECT_FALSE(b->AcquireN(ctx, 50));  // never waits
  EXPECT_TRUE(b->AcquireN(ctx, 40));
  EXPECT_EQ(limiter->Held(), 100);
  a->Release();
  EXPECT_EQ(limiter->Held(), 40);
  // A released limiter refuses everything and keeps nothing.
  EXPECT_FALSE(a->AcquireN(ctx, 1));
  EXPECT_EQ(limiter->Held(), 40);
  b->Release();
  EXPECT_EQ(limiter->Held(), 0);
}

// A sealed limiter takes nothing more but keeps what it holds until released: the answer of an
// attempt stays charged until written.
TEST(FetchLimiterTest, SealedKeepsItsBytesUntilReleased) {
  auto limiter = std::make_shared<SemaphoreBasedFetchLimiter>(100);
  auto a = limiter->NewRequestLimiter();
  core::Context ctx;
  EXPECT_TRUE(a->AcquireN(ctx, 30));
  a->Seal();
  EXPECT_FALSE(a->AcquireN(ctx, 1));
  EXPECT_EQ(limiter->Held(), 30);
  a->Release();
  EXPECT_EQ(limiter->Held(), 0);
}

TEST(FetchLimiterTest, NoBudgetGrantsEverything) {
  for (int64_t size : {0, -5}) {
    auto limiter = NewFetchLimiter(size);
    auto r = limiter->NewRequestLimiter();
    EXPECT_TRUE(r->AcquireN(core::Context(), int64_t{1} << 50));
    r->Release();
    r->Release();
  }
}

TEST(FetchLimiterDeathTest, DoubleReleaseStops) {
  auto limiter = NewFetchLimiter(10);
  auto r = limiter->NewRequestLimiter();
  r->Release();
  EXPECT_DEATH(r->Release(), "released twice");
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
