/*
 * Checks the local rate limit against a fake clock, so expected waits are exact and no test
 * sleeps. Make builds the limiter through the real config path and Access runs the coroutine to
 * completion; the concurrency test calls Take directly from its threads.
 */
#include "morva/internal/impl/pure/ratelimit_local.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/test_util.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {
namespace {

using namespace std::chrono_literals;
using vt::core::Duration;

std::shared_ptr<localRatelimit> Make(const std::string& json, vt::core::Clock& clock) {
  auto r = NewLocalRatelimitFromConfig(testing::Conf(LocalRateLimitSpec(), json), clock);
  EXPECT_TRUE(r.ok()) << json;
  return *r;
}

Duration Access(localRatelimit& r) {
  auto d = vt::core::RunSync(r.Access(vt::core::Context::Background()));
  EXPECT_TRUE(d.ok());
  // A negative duration matches none of the expected waits, so a failed access also fails the
  // caller's comparison.
  return d.ok() ? *d : Duration(-1);
}

TEST(LocalRateLimit, WindowsOfCountPerInterval) {
  vt::core::FakeClock clock;
  auto r = Make(R"({"count":3,"interval":"1s"})", clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Access(*r), Duration::zero()) << i;
  clock.Advance(200ms);
  // 200ms of the 1s window have passed, leaving 800ms.
  EXPECT_EQ(Access(*r), 800ms);
  EXPECT_EQ(Access(*r), 800ms);  // a wait takes no token
  clock.Advance(800ms);
  EXPECT_EQ(Access(*r), Duration::zero());  // a new window: this one and two more
  EXPECT_EQ(Access(*r), Duration::zero());
  EXPECT_EQ(Access(*r), Duration::zero());
  EXPECT_EQ(Access(*r), 1s);
}

TEST(LocalRateLimit, TokensOutliveAQuietWindow) {
  vt::core::FakeClock clock;
  auto r = Make(R"({"count":3,"interval":"1s"})", clock);
  EXPECT_EQ(Access(*r), Duration::zero());
  clock.Advance(5s);
  // Two of the three tokens are left, and Take spends those before it looks at the window, however
  // old that is.
  EXPECT_EQ(Access(*r), Duration::zero());
  EXPECT_EQ(Access(*r), Duration::zero());
  EXPECT_EQ(Access(*r), Duration::zero());  // the window is over: a new one starts at once
  clock.Advance(300ms);
  // The refill granted one call at once and left two, spent here; the next wait is 1s less the
  // 300ms since that refill.
  EXPECT_EQ(Access(*r), Duration::zero());
  EXPECT_EQ(Access(*r), Duration::zero());
  EXPECT_EQ(Access(*r), 700ms);
}

TEST(LocalRateLimit, ZeroIntervalNeverWaitsAndCountMustBePositive) {
  vt::core::FakeClock clock;
  auto r = Make(R"({"count":1,"interval":"0s"})", clock);
  // With no interval the remaining time is never above zero, so each call that finds the bucket
  // empty opens a new window and is granted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Access(*r), Duration::zero());
  for (const char* conf : {R"({"count":0})", R"({"count":-2})"}) {
    auto bad = NewLocalRatelimitFromConfig(testing::Conf(LocalRateLimitSpec(), conf), clock);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "count must be larger than zero");
  }
}

// Never more than count zero waits in one window, however many ask at once.
TEST(LocalRateLimit, ConcurrentAccessesNeverGrantMoreThanCount) {
  vt::core::FakeClock clock;
  auto r = Make(R"({"count":3,"interval":"1s"})", clock);
  for (int window = 0; window < 5; ++window) {
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 4; ++i) {
          if (r->Take() == Duration::zero()) ++granted;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    // 32 calls compete while the clock stands still, so exactly 3 are granted. From the second
    // round on, one of those 3 is the call that refills the bucket.
    EXPECT_EQ(granted.load(), 3) << window;
    clock.Advance(1s);
  }
}

}  // namespace
}  // namespace morva::impl::pure
