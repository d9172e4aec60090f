#include "morva/internal/impl/pure/cache_lru.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/cache_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {
namespace {

using namespace std::chrono_literals;
using testing::Added;
using testing::Conf;
using testing::Deleted;
using testing::Got;
using testing::Put;

using testing::kExists;
using testing::kMissing;

std::shared_ptr<pub::service::Cache> LRU(const std::string& json) {
  auto c = lruMemCacheFromConfig(Conf(LRUCacheSpec(), json));
  EXPECT_TRUE(c.ok()) << json << ": " << (c.ok() ? "" : c.error().message());
  return c.ok() ? *c : nullptr;
}

// Each step is "set k", "get k" or "add k"; `kept` and `gone` are the keys present and evicted
// at the end (checked with Add, which does not count as a use).
struct EvictionCase {
  const char* conf;
  std::vector<std::string> steps;
  std::vector<std::string> kept;
  std::vector<std::string> gone;
};

TEST(LRUCache, EvictionPolicies) {
  const EvictionCase cases[] = {
      // The plain list evicts the least recently used.
      {R"({"cap":2})", {"set a", "set b", "get a", "set c"}, {"a", "c"}, {"b"}},
      {R"({"cap":3})", {"set a", "get a", "set b", "set c", "set d"}, {"b", "c", "d"}, {"a"}},
      // ARC keeps a key used twice over newer keys used once.
      {R"({"cap":3,"algorithm":"arc"})",
       {"set a", "get a", "set b", "set c", "set d"},
       {"a", "c", "d"},
       {"b"}},
      // A key evicted from ARC's recent list comes back into the frequent one and moves the
      // target: a once-used key leaves next.
      {R"({"cap":2,"algorithm":"arc"})",
       {"set a", "get a", "set b", "set c", "set b"},
       {"b", "c"},
       {"a"}},
      // 2Q: a key read again is frequent and outlives a run of new keys.
      {R"({"cap":3,"algorithm":"two_queues"})",
       {"set a", "get a", "set b", "set c", "set d"},
       {"a", "c", "d"},
       {"b"}},
      // A key remembered as a ghost comes back as frequent, evicting the oldest recent key.
      {R"({"cap":3,"algorithm":"two_queues"})",
       {"set a", "get a", "set b", "set c", "set d", "set b"},
       {"a", "b", "d"},
       {"c"}},
      // With every place given to recent keys, a ghost coming back as frequent still leaves
      // three keys: the oldest recent one goes.
      {R"({"cap":3,"algorithm":"two_queues","two_queues_recent_ratio":1})",
       {"set a", "set b", "set c", "set d", "set a"},
       {"a", "c", "d"},
       {"b"}},
  };
  for (const EvictionCase& tc : cases) {
    auto c = LRU(tc.conf);
    std::string trace = tc.conf;
    for (const std::string& step : tc.steps) {
      std::string op = step.substr(0, 3), key = step.substr(4);
      trace += " " + step;
      if (op == "set") {
        ASSERT_EQ(Put(*c, key, "v" + key), "") << trace;
      }
      if (op == "get") {
        ASSERT_EQ(Got(*c, key), "v" + key) << trace;
      }
    }
    // Peeking through Add must not change recency, so test the gone keys first.
    for (const std::string& k : tc.gone) EXPECT_EQ(Got(*c, k), kMissing) << trace << ": " << k;
    for (const std::string& k : tc.kept)
      EXPECT_EQ(Added(*c, k, "x"), kExists) << trace << ": " << k;
    for (const std::string& k : tc.kept) EXPECT_EQ(Got(*c, k), "v" + k) << trace << ": " << k;
  }
}

TEST(LRUCache, RefusedAddLeavesRecencyAlone) {
  auto c = LRU(R"({"cap":2})");
  ASSERT_EQ(Put(*c, "a", "1"), "");
  ASSERT_EQ(Put(*c, "b", "2"), "");
  EXPECT_EQ(Added(*c, "a", "x"), kExists);  // a stays least recently used
  ASSERT_EQ(Put(*c, "c", "3"), "");
  EXPECT_EQ(Got(*c, "a"), kMissing);
  EXPECT_EQ(Got(*c, "b"), "2");
  EXPECT_EQ(Deleted(*c, "nope"), "");
  EXPECT_EQ(Deleted(*c, "b"), "");
  EXPECT_EQ(Got(*c, "b"), kMissing);
}

TEST(LRUCache, ConstructionErrors) {
  struct Case {
    const char* conf;
    const char* want;
  } cases[] = {
      {R"({"algorithm":"lfu"})",
       "algorithm \"lfu\" not supported. the supported values are \"standard\", \"arc\" and "
       "\"two_queues\""},
      {R"({"cap":0,"algorithm":"lfu"})",
       "invalid lru cache parameter capacity: must be bigger than 0"},
      {R"({"algorithm":"two_queues","two_queues_recent_ratio":1.5})", "invalid recent ratio"},
      {R"({"algorithm":"two_queues","two_queues_ghost_ratio":-0.1})", "invalid ghost ratio"},
  };
  for (const Case& tc : cases) {
    auto c = lruMemCacheFromConfig(Conf(LRUCacheSpec(), tc.conf));
    ASSERT_FALSE(c.ok()) << tc.conf;
    EXPECT_EQ(c.error().message(), tc.want) << tc.conf;
  }
  auto init = LRU(R"({"init_values":{"k":"v"},"algorithm":"two_queues"})");
  EXPECT_EQ(Got(*init, "k"), "v");
}

std::shared_ptr<pub::service::Cache> TTLRU(const std::string& json, vt::core::Clock& clock) {
  auto c = ttlruMemCacheFromConfig(Conf(TTLRUCacheSpec(), json), pub::service::Logger(), clock);
  EXPECT_TRUE(c.ok()) << json << ": " << (c.ok() ? "" : c.error().message());
  return c.ok() ? *c : nullptr;
}

TEST(TTLRUCache, EntriesExpireOneTTLAfterTheirLastWrite) {
  vt::core::FakeClock clock;
  auto c = TTLRU(R"({"default_ttl":"1s","init_values":{"i":"0"}})", clock);
  ASSERT_EQ(Put(*c, "k", "v", 1h), "");  // the per-call TTL plays no part
  clock.Advance(900ms);
  EXPECT_EQ(Got(*c, "k"), "v");  // a read does not extend it
  clock.Advance(200ms);
  EXPECT_EQ(Got(*c, "k"), kMissing);
  EXPECT_EQ(Got(*c, "i"), kMissing);
  EXPECT_EQ(Added(*c, "k", "w"), "");
  EXPECT_EQ(Got(*c, "k"), "w");
}

TEST(TTLRUCache, ThePurgeTimerStopsAtClose) {
  vt::core::FakeClock clock;
  auto c = TTLRU(R"({"default_ttl":"1s","cap":2})", clock);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  ASSERT_EQ(Put(*c, "a", "1"), "");
  ASSERT_EQ(Put(*c, "b", "2"), "");
  ASSERT_EQ(Put(*c, "c", "3"), "");  // evicts a
  EXPECT_EQ(Got(*c, "a"), kMissing);
  for (int i = 0; i < 120; ++i) clock.Advance(10ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_FALSE(vt::core::RunSync(c->Close(vt::core::Context::Background())));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// What the cache keeps to expire its entries stays in proportion to its capacity, however many
// writes a TTL sees: of distinct keys, each evicting the last, or of one key written again and
// again.
TEST(TTLRUCache, MemoryFollowsTheCapacityNotTheWrites) {
  {
    // The measure is glibc's counters of its heap (small blocks; large ones are mapped apart),
    // which a sanitizer's allocator does not keep.
    const size_t idle = mallinfo2().uordblks;
    std::vector<std::unique_ptr<char[]>> probe;
    for (int i = 0; i < 256; ++i) probe.emplace_back(new char[1024]);
    const size_t held = mallinfo2().uordblks;
    if (held < idle + (size_t{256} << 10)) GTEST_SKIP() << "no glibc heap counters in this build";
  }
  const struct {
    const char* name;
    bool distinct;
  } cases[] = {{"distinct keys", true}, {"one key", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    vt::core::FakeClock clock;
    auto c = TTLRU(R"({"default_ttl":"1h","cap":8})", clock);
    ASSERT_TRUE(c);
    const std::string prefix(32, 'k');
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(Put(*c, prefix + std::to_string(i), "v"), "");
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 20000; ++i) {
      ASSERT_EQ(Put(*c, prefix + (tc.distinct ? std::to_string(i) : std::string("hot")), "v"), "");
    }
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after > before ? after - before : 0, size_t{256} << 10);
    EXPECT_EQ(Got(*c, prefix + (tc.distinct ? "19999" : "hot")), "v");
    EXPECT_FALSE(vt::core::RunSync(c->Close(vt::core::Context::Background())));
  }
}

TEST(TTLRUCache, ConfigurationRules) {
  vt::core::FakeClock clock;
  struct Case {
    const char* conf;
    const char* want;
  } cases[] = {
      {R"({"default_ttl":"0s"})",
       "invalid ttlru cache parameter default_ttl: must be bigger than 0s"},
      {R"({"default_ttl":"-1s"})",
       "invalid ttlru cache parameter default_ttl: must be bigger than 0s"},
      {R"({"cap":0})", "invalid ttlru cache parameter capacity: must be bigger than 0"},
      {R"({"ttl":"0s","default_ttl":"1m"})",
       "invalid ttlru cache parameter default_ttl: must be bigger than 0s"},
  };
  for (const Case& tc : cases) {
    auto c =
        ttlruMemCacheFromConfig(Conf(TTLRUCacheSpec(), tc.conf), pub::service::Logger(), clock);
    ASSERT_FALSE(c.ok()) << tc.conf;
    EXPECT_EQ(c.error().message(), tc.want) << tc.conf;
  }
  // `ttl` wins over `default_ttl`.
  auto c = TTLRU(R"({"ttl":"1s","default_ttl":"1h"})", clock);
  ASSERT_EQ(Put(*c, "k", "v"), "");
  clock.Advance(1100ms);
  EXPECT_EQ(Got(*c, "k"), kMissing);
  EXPECT_FALSE(vt::core::RunSync(c->Close(vt::core::Context::Background())));
}

// Concurrent Add of one key: exactly one wins unless optimistic (run under the thread
// sanitizer too).
TEST(LRUCache, ConcurrentAddsOfOneKeyHaveOneWinner) {
  vt::core::FakeClock clock;
  for (const char* algo : {"standard", "arc", "two_queues"}) {
    auto c = LRU(std::string(R"({"cap":64,"algorithm":")") + algo + "\"}");
    for (int round = 0; round < 20; ++round) {
      std::atomic<int> wins{0};
      std::string key = "k" + std::to_string(round);
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
          if (Added(*c, key, "v").empty()) ++wins;
          (void)Got(*c, key);
        });
      }
      for (std::thread& th : threads) th.join();
      EXPECT_EQ(wins.load(), 1) << algo << " " << key;
    }
  }
  auto t = TTLRU(R"({"default_ttl":"1m"})", clock);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (Added(*t, "k", "v").empty()) ++wins;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_FALSE(vt::core::RunSync(t->Close(vt::core::Context::Background())));
}

}  // namespace
}  // namespace morva::impl::pure
