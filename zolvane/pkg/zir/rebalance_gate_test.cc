// The gate between polls that returned records and group rebalances.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/consumer.h"

namespace zolvane::zir {
namespace {

using vt::core::Error;
namespace asio = vt::core::asio;

// Runs each wait on a rebalanceGate as a coroutine on the fixture's executor, while the test
// thread follows it through a future. A test starts a wait, checks that it is blocked or ended,
// then changes the gate by direct calls and checks the wait again. Order between a rebalance and
// later steps comes from polling the gate's rebalance count, since spawning alone promises none.
class RebalanceGateTest : public ::testing::Test {
 protected:
  enum class kind { poll, rebalance };
  // The coroutine keeps only a reference to g, so the gate must outlive the wait.
  std::future<Error> start(rebalanceGate& g, kind k, Context ctx = Context()) {
    auto p = std::make_shared<std::promise<Error>>();
    auto f = p->get_future();
    asio::co_spawn(
        ex_.executor(),
        [&g, k, ctx, p]() -> Task<void> {
          Error err;
          if (k == kind::poll) {
            err = co_await g.waitAndAddPoller(ctx);
          } else {
            err = co_await g.waitAndAddRebalance(ctx);
          }
          p->set_value(err);
        },
        asio::detached);
    return f;
  }
  // True means only that the wait had not ended within 20 ms.
  static bool pending(std::future<Error>& f) {
    return f.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;
  }
  // Takes the result out of f, so call it once per future.
  static Error get(std::future<Error>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      return vt::core::Errorf("not ended");
    }
    return f.get();
  }
  // A spawned wait may not have reached the gate yet while its future still looks pending.
  static void awaitRebalances(const rebalanceGate& g, uint32_t n) {
    for (int i = 0; i < 10000 && g.rebalances() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(g.rebalances(), n);
  }
  vt::core::Executor ex_{2, 1};
};

TEST_F(RebalanceGateTest, DisabledNeverWaits) {
  rebalanceGate g(false);
  auto p = start(g, kind::poll);
  EXPECT_FALSE(get(p));
  auto r = start(g, kind::rebalance);
  EXPECT_FALSE(get(r));
  EXPECT_EQ(g.polls(), 0u);
  EXPECT_EQ(g.rebalances(), 0u);
}

TEST_F(RebalanceGateTest, RebalanceWaitsForHeldPollsAndLaterPollsWaitBehindIt) {
  rebalanceGate g(true);
  for (int i = 0; i < 2; ++i) {
    auto p = start(g, kind::poll);
    ASSERT_FALSE(get(p));
  }
  auto r = start(g, kind::rebalance);
  // The rebalance must be counted before late starts, or late could enter first and take a hold.
  awaitRebalances(g, 1);
  EXPECT_TRUE(pending(r));

  auto late = start(g, kind::poll);
  g.unaddPoller();  // an empty drain gives its hold back; one poll still holds
  EXPECT_TRUE(pending(r));
  g.allowRebalance();
  EXPECT_FALSE(get(r));
  EXPECT_TRUE(pending(late)) << "a poll started during the rebalance waits for its end";
  g.unaddRebalance();
  EXPECT_FALSE(get(late));
  // Holds went 2, 1 after unaddPoller, 0 after allowRebalance; the 1 is late's own.
  EXPECT_EQ(g.polls(), 1u);
}

TEST_F(RebalanceGateTest, EndedContextTakesTheRebalanceBack) {
  rebalanceGate g(true);
  auto p = start(g, kind::poll);
  ASSERT_FALSE(get(p));
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  auto r = start(g, kind::rebalance, ctx);
  awaitRebalances(g, 1);
  cancel();
  EXPECT_TRUE(get(r));
  // The failed wait has already uncounted itself, so no unaddRebalance follows.
  EXPECT_EQ(g.rebalances(), 0u);
  auto next = start(g, kind::poll);
  EXPECT_FALSE(get(next)) << "no rebalance is left to wait for";
  // The first poll's hold outlasts the cancelled rebalance, and next adds the second.
  EXPECT_EQ(g.polls(), 2u);
}

}  // namespace
}  // namespace zolvane::zir
