// Consumer sessions on their own: worker counting, the wait for no workers, and fetch
// permissions under a limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "zolvane/pkg/zir/consumer.h"

namespace zolvane::zir {
namespace {

namespace asio = vt::core::asio;

// Builds sessions directly, without a client, so the counting and the permits can be driven step
// by step. The sessions have no topics, which these tests never read.
class ConsumerSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<consumerSession> make(int64_t allowed) {
    return std::make_shared<consumerSession>(&owner_, Context(), nullptr, allowed);
  }
  std::future<void> waitNoWorkers(const std::shared_ptr<consumerSession>& s) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    // The wait runs on the executor's threads while the test thread counts workers in and out.
    // co_spawn keeps the lambda, and with it s and p, until the coroutine ends.
    asio::co_spawn(
        ex_.executor(),
        [s, p]() -> Task<void> {
          co_await s->waitNoWorkers();
          p->set_value();
        },
        asio::detached);
    return f;
  }
  // True means the wait was still unfinished after 20 ms, so each passing check for pending costs
  // that long.
  static bool pending(std::future<void>& f) {
    return f.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;
  }
  consumer owner_;
  vt::core::Executor ex_{2, 1};
};

TEST_F(ConsumerSessionTest, StoppingWaitsForTheLastWorker) {
  std::shared_ptr<consumerSession> s = make(0);
  s->incWorker();
  s->incWorker();
  std::future<void> done = waitNoWorkers(s);
  EXPECT_TRUE(pending(done));
  s->decWorker();
  // The count went from 2 to 1, and decWorker fires the event only on reaching 0.
  EXPECT_TRUE(pending(done));
  s->decWorker();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Counting in again after reaching zero makes a later wait wait again.
  s->incWorker();
  std::future<void> again = waitNoWorkers(s);
  EXPECT_TRUE(pending(again));
  s->decWorker();
  EXPECT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The inactive session counts nothing.
  consumerSession::none()->incWorker();
  EXPECT_EQ(consumerSession::none()->workers(), 0);
  EXPECT_TRUE(consumerSession::none()->isNone());
}

TEST_F(ConsumerSessionTest, OneAllowedFetchIsGrantedInRequestOrder) {
  std::shared_ptr<consumerSession> s = make(1);
  std::shared_ptr<fetchPermit> a = s->desireFetch();
  std::shared_ptr<fetchPermit> b = s->desireFetch();
  std::shared_ptr<fetchPermit> c = s->desireFetch();
  EXPECT_TRUE(a->granted.IsSet());
  EXPECT_FALSE(b->granted.IsSet());
  EXPECT_FALSE(c->granted.IsSet());
  // b gives up waiting: its withdrawal frees nothing and c stays queued behind a.
  s->finishFetch(b);
  // b never held a grant, so finishFetch only takes it out of the queue and the count stays at 1.
  EXPECT_EQ(s->activeFetches(), 1);
  EXPECT_FALSE(c->granted.IsSet());
  // Giving back a's grant hands it to c, the only permit still queued: the count drops to 0 and
  // returns to 1.
  s->finishFetch(a);
  EXPECT_TRUE(c->granted.IsSet());
  EXPECT_FALSE(b->granted.IsSet());
  // Finishing twice gives back one grant.
  s->finishFetch(a);
  // The 1 is now c's grant. Without the finished_ check, the repeated call for a would bring the
  // count to 0 while c is still fetching.
  EXPECT_EQ(s->activeFetches(), 1);
  s->finishFetch(c);
  EXPECT_EQ(s->activeFetches(), 0);
}

TEST_F(ConsumerSessionTest, WithoutALimitEveryFetchIsGranted) {
  std::shared_ptr<consumerSession> s = make(0);
  std::vector<std::shared_ptr<fetchPermit>> ps;
  for (int i = 0; i < 30; ++i) ps.push_back(s->desireFetch());
  for (const auto& p : ps) EXPECT_TRUE(p->granted.IsSet());
  EXPECT_EQ(s->activeFetches(), 30);
}

TEST_F(ConsumerSessionTest, AMetadataWakeUpIsAbsorbedByAPendingOne) {
  std::shared_ptr<consumerSession> s = make(0);
  s->doOnMetadataUpdate();  // nobody waits: nothing to wake
  // Room for one token: the first update fills it, the second finds it full and is dropped, and
  // one receive empties the channel.
  s->listOrEpochMetaCh = std::make_shared<vt::xsync::Channel<char>>(1);
  s->doOnMetadataUpdate();
  s->doOnMetadataUpdate();
  EXPECT_TRUE(s->listOrEpochMetaCh->TryReceive().has_value());
  EXPECT_FALSE(s->listOrEpochMetaCh->TryReceive().has_value());
}

TEST(ConsumerTexts, MovesAssignmentsAndModes) {
  auto cur = [](const std::string& t, int32_t p) {
    auto c = std::make_shared<cursor>();
    c->topic = t;
    c->partition = p;
    return c;
  };
  // Given out of order on purpose: the text groups moves by topic and sorts both topics and
  // partitions, so a comes first and partition 0 of b precedes 1.
  cursorPreferreds moves = {{{{}, cur("b", 1)}, 3}, {{{}, cur("b", 0)}, 2}, {{{}, cur("a", 5)}, 1}};
  EXPECT_EQ(String(moves), "a{5=>1}, b{0=>2, 1=>3}");
  EXPECT_EQ(String(cursorPreferreds{}), "");

  PartitionOffsets a;
  a["orders"][1] = NewOffset().At(15);
  a["orders"][0] = NewOffset().AtStart();
  a["audit"][3] = NewOffset().AtEnd().Relative(-4);
  // Start prints as -2 and end as -1, with a relative part appended: four before the end is -1-4.
  // Exact offsets such as 15 print as they are.
  EXPECT_EQ(fmtAssignment(a), "audit[3{-1-4 e-1 ce0}], orders[0{-2 e-1 ce0} 1{15 e-1 ce0}]");

  EXPECT_EQ(String(assignHow::assignPurgeMatching),
            "unassigning and purging any partition matching the input topics");
  EXPECT_EQ(String(static_cast<assignHow>(9)), "");
}

}  // namespace
}  // namespace zolvane::zir
