#include "zolvane/pkg/zir/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace zolvane::zir {
namespace {

namespace asio = boost::asio;
using vt::core::Task;

struct Elem {
  int pusher = -1;
  int seq = -1;
};

using reqRing = waitingRing<Elem, true>;
using seqRing = waitingRing<Elem, false>;

// Waits (bounded) until pred holds; the rings' waits are observed, not slept through.
bool Eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class R>
typename R::pushed Push(vt::core::Executor& ex, R& ring, Elem e) {
  return vt::core::RunSync(ring.push(e), ex);
}

TEST(Ring, FirstPushThenSevenMore) {
  vt::core::Executor ex(1, 1);
  reqRing ring;
  EXPECT_TRUE(Push(ex, ring, {0, 0}).first);
  for (int i = 1; i < 8; ++i) EXPECT_FALSE(Push(ex, ring, {0, i}).first) << i;
  for (int i = 1; i < 8; ++i) {
    auto p = ring.dropPeek();
    ASSERT_TRUE(p.more);
    EXPECT_EQ(p.next.seq, i);
    EXPECT_FALSE(p.dead);
  }
  auto last = ring.dropPeek();
  EXPECT_FALSE(last.more);
  EXPECT_EQ(last.next.seq, -1);               // the empty element
  EXPECT_TRUE(Push(ex, ring, {0, 8}).first);  // idle again: a new consumer starts
}

// A ninth push suspends its coroutine, not its thread: the executor's only thread goes on
// running other work until the consumer drops an element.
TEST(Ring, NinthPushWaitsForDropPeek) {
  vt::core::Executor ex(1, 1);
  reqRing ring;
  for (int i = 0; i < 8; ++i) Push(ex, ring, {0, i});
  auto ninth = asio::co_spawn(ex.executor(), ring.push({0, 8}), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return ring.waitingPushers() == 1; }));
  auto other = asio::co_spawn(
      ex.executor(), []() -> Task<int> { co_return 7; }, asio::use_future);
  EXPECT_EQ(other.get(), 7);
  EXPECT_EQ(ninth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto p = ring.dropPeek();
  EXPECT_TRUE(p.more);
  auto r = ninth.get();
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.dead);
  for (int want = 2; want <= 8; ++want) EXPECT_EQ(ring.dropPeek().next.seq, want);
  EXPECT_FALSE(ring.dropPeek().more);
}

TEST(Ring, DieOnAFullRing) {
  vt::core::Executor ex(2, 1);
  reqRing ring;
  for (int i = 0; i < 8; ++i) Push(ex, ring, {0, i});
  std::vector<std::future<reqRing::pushed>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(asio::co_spawn(ex.executor(), ring.push({1, i}), asio::use_future));
  }
  ASSERT_TRUE(Eventually([&] { return ring.waitingPushers() == 3; }));
  ring.die();
  for (auto& w : waiting) {
    auto r = w.get();
    EXPECT_TRUE(r.dead);
    EXPECT_FALSE(r.first);
  }
  // The consumer still drains what is queued, told that the ring died.
  for (int want = 1; want < 8; ++want) {
    auto p = ring.dropPeek();
    EXPECT_TRUE(p.more);
    EXPECT_TRUE(p.dead);
    EXPECT_EQ(p.next.seq, want);
  }
  auto end = ring.dropPeek();
  EXPECT_FALSE(end.more);
  EXPECT_TRUE(end.dead);
  // Even an empty dead ring stores nothing and starts no consumer.
  auto late = Push(ex, ring, {2, 0});
  EXPECT_TRUE(late.dead);
  EXPECT_FALSE(late.first);
}

// Parked elements wait in line with suspended pushers and move into the ring in their turn,
// without their pushers being woken.
TEST(Ring, ParkedElementsTakeTheirTurn) {
  vt::core::Executor ex(2, 1);
  reqRing ring;
  EXPECT_TRUE(ring.pushOrPark({0, 0}).first);
  for (int i = 1; i < 8; ++i) {
    auto p = ring.pushOrPark({0, i});
    EXPECT_FALSE(p.first);
    EXPECT_FALSE(p.parked);
  }
  // Full: a parked element, then a suspended pusher, then another parked element.
  EXPECT_TRUE(ring.pushOrPark({1, 0}).parked);
  auto waiting = asio::co_spawn(ex.executor(), ring.push({2, 0}), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return ring.waitingPushers() == 2; }));
  EXPECT_TRUE(ring.pushOrPark({1, 1}).parked);
  EXPECT_EQ(ring.waitingPushers(), 3u);

  std::vector<std::pair<int, int>> seen;
  auto take = [&] {
    auto p = ring.dropPeek();
    EXPECT_TRUE(p.more);
    EXPECT_FALSE(p.dead);
    seen.emplace_back(p.next.pusher, p.next.seq);
  };
  take();  // room for {1, 0}: moved in
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  take();  // room for the pusher: woken, it pushes
  auto r = waiting.get();
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.parked);
  take();  // room for {1, 1}
  EXPECT_EQ(ring.waitingPushers(), 0u);
  for (;;) {
    auto p = ring.dropPeek();
    if (!p.more) break;
    seen.emplace_back(p.next.pusher, p.next.seq);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<int, int>>{
                {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 0}, {2, 0}, {1, 1}}));
  EXPECT_TRUE(ring.pushOrPark({0, 8}).first);
}

// A dying ring wakes its pushers but keeps its parked elements: the consumer drains them as
// dead, and does not stop while one is left, even when the pushers woken ahead of them never
// push again.
TEST(Ring, DieKeepsParkedElementsForTheConsumer) {
  vt::core::Executor ex(2, 1);
  reqRing ring;
  for (int i = 0; i < 8; ++i) ring.pushOrPark({0, i});
  auto waiting = asio::co_spawn(ex.executor(), ring.push({2, 0}), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return ring.waitingPushers() == 1; }));
  EXPECT_TRUE(ring.pushOrPark({1, 0}).parked);
  EXPECT_TRUE(ring.pushOrPark({1, 1}).parked);
  ring.die();
  EXPECT_TRUE(waiting.get().dead);
  EXPECT_TRUE(ring.pushOrPark({3, 0}).dead);
  std::vector<int> parked;
  for (;;) {
    auto p = ring.dropPeek();
    if (!p.more) break;
    EXPECT_TRUE(p.dead);
    if (p.next.pusher == 1) parked.push_back(p.next.seq);
  }
  EXPECT_EQ(parked, (std::vector<int>{0, 1}));
  EXPECT_EQ(ring.waitingPushers(), 0u);
}

TEST(Ring, BatchPromiseOverflowKeepsOrder) {
  overflowRing<Elem> ring;
  EXPECT_TRUE(ring.push({0, 0}));
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(ring.push({0, i}));  // 8 in the ring, 2 overflow
  std::vector<int> seen = {ring.takeHead().seq};  // handled in place until dropped
  for (int i = 0; i < 3; ++i) {
    auto [next, more] = ring.dropPeek();
    ASSERT_TRUE(more);
    seen.push_back(next.seq);
  }
  EXPECT_FALSE(ring.push({0, 10}));  // the ring has room, but the overflow is not empty
  for (;;) {
    auto [next, more] = ring.dropPeek();
    if (!more) break;
    seen.push_back(next.seq);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(ring.push({0, 11}));
}

// 64 pushing tasks of 1,000 elements each reach one consumer exactly once, in order per pusher.
template <class R>
void ManyPushers(R& ring) {
  constexpr int kPushers = 64, kEach = 1000;
  vt::core::Executor ex(4, 1);
  std::vector<int> next_seq(kPushers, 0);
  std::atomic<int> handled{0};
  std::atomic<bool> busy{false}, overlapped{false};
  std::atomic<bool> out_of_order{false};
  std::promise<void> all_done;

  // Handling never overlaps: there is one consumer at a time.
  auto handle = [&](const Elem& e) {
    if (busy.exchange(true)) overlapped = true;
    if (e.seq != next_seq[e.pusher]) out_of_order = true;
    next_seq[e.pusher] = e.seq + 1;
    busy = false;
    if (++handled == kPushers * kEach) all_done.set_value();
  };
  auto consume = [&](Elem first) {
    Elem e = first;
    for (;;) {
      handle(e);
      auto p = ring.dropPeek();
      if (!p.more) break;
      e = p.next;
    }
  };
  auto pusher = [](R* r, int id, decltype(consume)* c, asio::any_io_executor exe) -> Task<void> {
    for (int i = 0; i < kEach; ++i) {
      Elem e{id, i};
      // Half the pushers park when the ring is full; they go on at once, as a caller that
      // waits for its answer would not, so the ring sees long lines of parked elements.
      auto res = id % 2 == 0 ? co_await r->push(e) : r->pushOrPark(e);
      if (res.first) asio::post(exe, [c, e] { (*c)(e); });
    }
  };
  for (int id = 0; id < kPushers; ++id) {
    asio::co_spawn(ex.executor(), pusher(&ring, id, &consume, ex.executor()), asio::detached);
  }
  all_done.get_future().wait();
  EXPECT_EQ(handled.load(), kPushers * kEach);
  EXPECT_FALSE(out_of_order.load());
  EXPECT_FALSE(overlapped.load());
  for (int n : next_seq) EXPECT_EQ(n, kEach);
  ex.Shutdown();
}

TEST(Ring, ManyPushersOneConsumer) {
  reqRing req;
  ManyPushers(req);
  seqRing seq;
  ManyPushers(seq);
}

}  // namespace
}  // namespace zolvane::zir
