/*
 * Drives the memory cache on a clock that moves only when a test advances it, so expiry and
 * compaction fall at exact instants. Answers are compared as text, while ItemsHeld shows what Get
 * hides: expired items that are still in memory. Shard choice is checked against an outside hash
 * program, AddMulti against a twin cache fed by single Adds, and locking by threads that write at
 * the same time.
 */
#include "morva/internal/impl/pure/cache_memory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/cache_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "pkg/core/clock.h"
#include "pkg/core/test_temp_dir.h"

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

// The cache keeps a reference to the clock, so a caller declares the clock first and it outlives
// the cache. A refused configuration is recorded as a failure with its text and gives null.
std::shared_ptr<memoryCache> Make(const std::string& json, vt::core::Clock& clock) {
  auto c = NewMemCacheFromConfig(Conf(MemoryCacheSpec(), json), clock);
  EXPECT_TRUE(c.ok()) << json << ": " << (c.ok() ? "" : c.error().message());
  return c.ok() ? *c : nullptr;
}

// XXH64 with seed 0 of the bytes, as the xxhsum program prints it.
uint64_t Xxhsum(const std::string& bytes) {
  const vt::core::testing::TempDir dir("morva_xxh");
  std::string cmd = "xxhsum -H64 " + dir.Write("bytes", bytes);
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[256] = {0};
  size_t n = p ? ::fread(buf, 1, sizeof(buf) - 1, p) : 0;
  int rc = p ? ::pclose(p) : -1;
  EXPECT_EQ(rc, 0) << "xxhsum is needed (scripts/setup installs it)";
  EXPECT_GE(n, 16u) << buf;
  // A 64-bit hash is 16 hex digits; the cut drops the file name that follows them.
  return std::strtoull(std::string(buf, 16).c_str(), nullptr, 16);
}

TEST(MemoryCache, ShardsAgreeWithXxhsum) {
  vt::core::FakeClock clock;
  for (const char* shards : {"0", "1", "-3"}) {
    auto c = Make(std::string(R"({"shards":)") + shards + "}", clock);
    EXPECT_EQ(c->ShardCount(), 1u) << shards;
  }
  auto c = Make(R"({"shards":4})", clock);
  ASSERT_EQ(c->ShardCount(), 4u);
  const std::vector<std::string> keys = {"a",       "foo",   "key-17",    "",
                                         "ünïcode", "x y z", "1234567890"};
  std::vector<size_t> held(4, 0);
  for (const std::string& k : keys) {
    // With 4 shards, the shard is the hash modulo 4: a hash ending in hex digit 7 belongs to shard
    // 3.
    size_t want = Xxhsum(k) % 4;
    EXPECT_EQ(c->ShardOf(k), want) << k;
    EXPECT_EQ(Put(*c, k, "v"), "");
    ++held[want];
  }
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(c->ItemsHeld(i), held[i]) << i;
}

TEST(MemoryCache, ExpiresOnReadsAndCompactsOnWritesOnly) {
  vt::core::FakeClock clock;
  auto c = Make("{}", clock);  // 5m TTL, 60s compaction
  ASSERT_EQ(Put(*c, "k", "v"), "");
  // The Put set the expiry at 5 minutes. An item is still good at that very instant and gone one
  // nanosecond later.
  clock.Advance(5min);
  EXPECT_EQ(Got(*c, "k"), "v");
  clock.Advance(1ns);
  EXPECT_EQ(Got(*c, "k"), kMissing);
  // Still in memory: the Add sees it, the Get does not.
  EXPECT_EQ(Added(*c, "k", "w"), kExists);
  EXPECT_EQ(c->ItemsHeld(0), 1u);
  // A write to the shard after the interval compacts it; then the Add succeeds.
  ASSERT_EQ(Put(*c, "other", "o"), "");
  // Still one item, but a different one: "other" came in and the expired "k" went out.
  EXPECT_EQ(c->ItemsHeld(0), 1u);
  EXPECT_EQ(Added(*c, "k", "w"), "");
  EXPECT_EQ(Got(*c, "k"), "w");
  EXPECT_EQ(Deleted(*c, "never-written"), "");
}

// Each row writes one item, waits, and reads it. The read fails once the clock is past the write
// time plus the TTL: with 1s, a wait of 1s still returns the value and 1001ms does not. By the
// same rule a TTL of -1s has ended before the first read, while an empty interval switches the
// rule off.
TEST(MemoryCache, ExpiryRules) {
  struct Case {
    const char* name;
    const char* conf;
    std::optional<vt::core::Duration> ttl;
    vt::core::Duration wait;
    const char* want;
  } cases[] = {
      {"no compaction means no expiry", R"({"compaction_interval":""})", 1s, 1h, "v"},
      {"per-call TTL", "{}", 1s, 1001ms, kMissing},
      {"per-call TTL not yet over", "{}", 1s, 1s, "v"},
      {"zero TTL lasts until the clock moves", "{}", 0s, 1ns, kMissing},
      {"zero TTL at the same instant", "{}", 0s, 0s, "v"},
      {"negative TTL is expired at once", "{}", -1s, 0s, kMissing},
      {"zero default TTL", R"({"default_ttl":"0s"})", std::nullopt, 1ns, kMissing},
      {"negative interval keeps expiry", R"({"compaction_interval":"-1s"})", 1s, 2s, kMissing},
  };
  for (const Case& tc : cases) {
    vt::core::FakeClock clock;
    auto c = Make(tc.conf, clock);
    ASSERT_EQ(Put(*c, "k", "v", tc.ttl), "") << tc.name;
    clock.Advance(tc.wait);
    EXPECT_EQ(Got(*c, "k"), tc.want) << tc.name;
  }
}

TEST(MemoryCache, InitialValuesNeverExpireUntilOverwritten) {
  vt::core::FakeClock clock;
  auto c = Make(R"({"init_values":{"a":"1","b":"2"}})", clock);
  clock.Advance(24h);
  EXPECT_EQ(Got(*c, "a"), "1");
  EXPECT_EQ(Added(*c, "a", "x"), kExists);
  // The overwrite swaps the endless expiry for a 1s one, so "b" is gone after 2s while the
  // untouched "a" stays.
  ASSERT_EQ(Put(*c, "b", "3", 1s), "");
  clock.Advance(2s);
  EXPECT_EQ(Got(*c, "b"), kMissing);
  EXPECT_EQ(Got(*c, "a"), "1");
}

TEST(MemoryCache, NegativeIntervalCompactsOnEveryWriteOfTheKeysShardOnly) {
  vt::core::FakeClock clock;
  auto c = Make(R"({"compaction_interval":"-1s","shards":4})", clock);
  // Two keys in different shards.
  std::string a = "a", b;
  // Tries k0, k1 and so on until one lands outside the shard of "a"; b stays empty until then,
  // which keeps the loop going.
  for (int i = 0; b.empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (c->ShardOf(k) != c->ShardOf(a)) b = k;
  }
  ASSERT_EQ(Put(*c, a, "1", 1s), "");
  ASSERT_EQ(Put(*c, b, "2", 1s), "");
  clock.Advance(2s);
  // Both items have expired by now, but this write compacts just the shard of "a".
  ASSERT_EQ(Put(*c, a, "fresh"), "");
  EXPECT_EQ(c->ItemsHeld(c->ShardOf(b)), 1u) << "b's shard saw no write";
  ASSERT_EQ(Deleted(*c, b), "");
  EXPECT_EQ(c->ItemsHeld(c->ShardOf(b)), 0u);
  EXPECT_EQ(Got(*c, a), "fresh");
}

TEST(MemoryCache, ConfigurationErrors) {
  vt::core::FakeClock clock;
  for (const char* conf : {R"({"default_ttl":"soon"})", R"({"compaction_interval":"5 parsecs"})"}) {
    auto c = NewMemCacheFromConfig(Conf(MemoryCacheSpec(), conf), clock);
    EXPECT_FALSE(c.ok()) << conf;
  }
}

// Keys and values longer than fit in an item's slot live on the heap; overwriting moves them in
// and out of the slot.
TEST(MemoryCache, LongAndShortBytesSurviveOverwrites) {
  vt::core::FakeClock clock;
  auto c = Make(R"({"shards":3})", clock);
  // A slot has 16 bytes for key and value together. The 15-byte key fits with "z" (16) and moves
  // to the heap with "zz" (17); the 40-byte key is on the heap with any value.
  const std::string long_key(40, 'k'), long_value(1000, 'v'), edge_key(15, 'e');
  struct Step {
    std::string key, value;
  } steps[] = {
      {"k", "short"},         {"k", long_value}, {"k", ""},       {long_key, "x"},
      {long_key, long_value}, {long_key, "y"},   {edge_key, "z"}, {edge_key, "zz"},
      {"", long_value},       {"", ""},
  };
  for (const Step& st : steps) {
    ASSERT_EQ(Put(*c, st.key, st.value), "") << st.key;
    EXPECT_EQ(Got(*c, st.key), st.value) << st.key;
  }
  EXPECT_EQ(Got(*c, long_key), "y");
  EXPECT_EQ(Got(*c, edge_key), "zz");
  EXPECT_EQ(Added(*c, long_key, "again"), kExists);
  EXPECT_EQ(Added(*c, long_key + "!", long_value), "");
  EXPECT_EQ(Got(*c, long_key + "!"), long_value);
  ASSERT_EQ(Deleted(*c, long_key), "");
  EXPECT_EQ(Got(*c, long_key), kMissing);
  size_t total = 0;
  for (size_t i = 0; i < c->ShardCount(); ++i) total += c->ItemsHeld(i);
  EXPECT_EQ(total, 4u);  // k, the 15-byte key, "" and the long key with "!"
}

// AddMulti answers every item as Add one by one would: a twin cache on the same clock takes the
// same keys one at a time, through repeats within a call, expiry, compaction, overwrites and
// deletes, and both agree on every answer and on what each shard holds.
TEST(MemoryCache, AddMultiAnswersAsAddsOneByOne) {
  for (const char* conf : {R"({"default_ttl":"2s","compaction_interval":"3s"})",
                           R"({"default_ttl":"2s","compaction_interval":"-1s","shards":5})",
                           R"({"compaction_interval":"","shards":2})"}) {
    SCOPED_TRACE(conf);
    vt::core::FakeClock clock;
    auto many = Make(conf, clock);
    auto one = Make(conf, clock);
    std::vector<std::string> keys;
    // Keys 0, 3, 6 and 9 have 20 letters, too long for a slot; the others have one and fit when
    // the value is at most 15 bytes.
    for (int i = 0; i < 12; ++i) keys.push_back(std::string(i % 3 == 0 ? 20 : 1, 'a' + i));
    uint64_t rnd = 42;
    auto next = [&rnd](uint64_t n) {
      // The fixed seed makes each run repeat the same calls. The shift takes high bits, since the
      // low bits of a generator of this kind repeat after short cycles.
      rnd = rnd * 6364136223846793005ULL + 1442695040888963407ULL;
      return (rnd >> 33) % n;
    };
    for (int round = 0; round < 200; ++round) {
      std::vector<pub::service::CacheItem> items;
      // Zero to seven items, so an empty call is tried too, and draws from twelve keys bring
      // repeats within one call.
      for (uint64_t n = next(8); n > 0; --n) {
        std::optional<vt::core::Duration> ttl;
        if (next(3) == 0) ttl = std::chrono::seconds(next(3));
        items.push_back({keys[next(keys.size())], std::string(next(30), 'v'), ttl});
      }
      std::vector<std::string> want;
      for (const pub::service::CacheItem& it : items)
        want.push_back(Added(*one, it.Key, it.Value, it.TTL));
      std::vector<vt::core::Error> got =
          vt::core::RunSync(many->AddMulti(vt::core::Context::Background(), items));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i] ? got[i].message() : "", want[i]) << "round " << round << " item " << i;
      }
      if (next(4) == 0) {
        const std::string& k = keys[next(keys.size())];
        ASSERT_EQ(Put(*many, k, "set"), "");
        ASSERT_EQ(Put(*one, k, "set"), "");
      }
      if (next(5) == 0) {
        const std::string& k = keys[next(keys.size())];
        ASSERT_EQ(Deleted(*many, k), "");
        ASSERT_EQ(Deleted(*one, k), "");
      }
      clock.Advance(std::chrono::milliseconds(next(1500)));
      for (const std::string& k : keys) ASSERT_EQ(Got(*many, k), Got(*one, k)) << k;
      // Get hides expired items, so equal reads could cover a compaction that ran in one cache
      // only; the held counts would differ.
      for (size_t i = 0; i < many->ShardCount(); ++i) {
        ASSERT_EQ(many->ItemsHeld(i), one->ItemsHeld(i)) << "round " << round << " shard " << i;
      }
    }
  }
}

// Writers and readers on many shards at once (run under the thread sanitizer too).
TEST(MemoryCache, ConcurrentCallsOnShards) {
  vt::core::FakeClock clock;
  auto c = Make(R"({"shards":8,"compaction_interval":"-1s"})", clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 500; ++i) {
        // The thread's number starts the key, so threads never share a key and meet only in the
        // shards.
        std::string k = std::to_string(t) + "-" + std::to_string(i % 50);
        (void)Put(*c, k, "v");
        (void)Got(*c, k);
        (void)Added(*c, k + "x", "v");
        if (i % 7 == 0) (void)Deleted(*c, k);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Four threads times 50 keys, plain and with "x", make at most 400 items. The "x" keys are never
  // deleted and the clock stands still, so the total cannot be zero.
  size_t total = 0;
  for (size_t i = 0; i < c->ShardCount(); ++i) total += c->ItemsHeld(i);
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, 400u);
}

}  // namespace
}  // namespace morva::impl::pure
