#include "pkg/kafka/server/body_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

namespace vt::kafka::server {
namespace {

namespace asio = boost::asio;

// Starts an acquisition on the event loop; the future holds its error.
std::future<core::Error> Start(BodyBudget& b, core::Context ctx, int64_t rest, int64_t n) {
  return asio::co_spawn(core::Executor::Default().executor(), b.Acquire(std::move(ctx), rest, n),
                        asio::use_future);
}

// Waits until `n` acquisitions wait (a known state, not a pause).
bool WaitersAre(const BodyBudget& b, size_t n) {
  for (int i = 0; i < 5000 && b.Waiting() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return b.Waiting() == n;
}

bool Done(std::future<core::Error>& f) {
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Two large bodies arrive side by side into a budget that holds one and a half of them. Charged
// only as their bytes arrive, without more, both would stop half way with the budget spent and
// wait for each other for good; here the second waits at its start and the first is read whole.
TEST(BodyBudget, PartlyReadBodiesNeverWaitForEachOther) {
  BodyBudget b(150);
  ASSERT_TRUE(b.TryAcquire(100, 60));  // body A: 60 of 100 arrived
  EXPECT_FALSE(b.TryAcquire(100, 10)) << "body B's rest does not fit beside A's";
  auto second = Start(b, core::Context(), 100, 10);
  ASSERT_TRUE(WaitersAre(b, 1));
  for (int64_t rest = 40; rest > 0; rest -= 10) {
    ASSERT_TRUE(b.TryAcquire(rest, 10)) << "A's rest " << rest << " always fits";
  }
  EXPECT_EQ(b.Held(), 100);
  EXPECT_EQ(b.Waiting(), 1u);
  b.Release(100);  // A's request ends
  ASSERT_TRUE(Done(second));
  EXPECT_FALSE(second.get());
  EXPECT_EQ(b.Held(), 10);
}

// A waiter whose rest does not fit never holds back a later one whose rest does: a client that
// announces a large frame cannot stall every small request behind it.
TEST(BodyBudget, AWaiterThatDoesNotFitLetsSmallerOnesPass) {
  BodyBudget b(100);
  ASSERT_TRUE(b.TryAcquire(40, 40));
  auto large = Start(b, core::Context(), 90, 5);
  ASSERT_TRUE(WaitersAre(b, 1));
  EXPECT_TRUE(b.TryAcquire(20, 20));
  auto small = Start(b, core::Context(), 50, 50);  // fits only once 20 more are free
  ASSERT_TRUE(WaitersAre(b, 2));
  b.Release(20);
  ASSERT_TRUE(Done(small));
  EXPECT_FALSE(small.get());
  EXPECT_EQ(b.Waiting(), 1u);
  b.Release(90);
  ASSERT_TRUE(Done(large));
  EXPECT_FALSE(large.get());
  EXPECT_EQ(b.Held(), 5);
}

// A wait whose context ends charges nothing and leaves the line.
TEST(BodyBudget, AnEndedWaitChargesNothing) {
  BodyBudget b(10);
  ASSERT_TRUE(b.TryAcquire(10, 10));
  auto p = core::WithCancel(core::Context());
  auto w = Start(b, p.first, 5, 5);
  ASSERT_TRUE(WaitersAre(b, 1));
  p.second();
  ASSERT_TRUE(Done(w));
  EXPECT_TRUE(core::Is(w.get(), core::ErrCanceled()));
  EXPECT_EQ(b.Waiting(), 0u);
  b.Release(10);
  EXPECT_EQ(b.Held(), 0);
}

}  // namespace
}  // namespace vt::kafka::server
