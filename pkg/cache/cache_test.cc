/*
 * Pins down how the two caches behave behind the shared Cache interface and where they differ. The
 * MapCache tests follow tokens through Put, Replace and DeleteToken; the LRUCache tests follow
 * eviction order, weight accounting and refused arguments. One test runs both through the base
 * class, and the last one drives a MapCache from several threads.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/cache/lru_cache.h"
#include "pkg/cache/map_cache.h"

namespace vt::cache {
namespace {

// A composite key meeting the two needs of a cache key, equality and absl hashing. The hash
// combines the same three fields that equality compares, so equal keys hash alike.
struct RecordKey {
  std::string name;
  int id = 0;
  bool flag = false;
  bool operator==(const RecordKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const RecordKey& k) {
    return H::combine(std::move(h), k.name, k.id, k.flag);
  }
};

TEST(MapCacheTest, TokensCountUpAcrossKeysAndNeverReturn) {
  MapCache<std::string, std::string> c;
  EXPECT_EQ(c.Put("a", "1"), 0);
  EXPECT_EQ(c.Put("b", "2"), 1);
  c.Delete("a");
  // The token is 2, not the freed 0: deleting an entry does not give its token back, which is what
  // lets a stale token be told from a current one.
  EXPECT_EQ(c.Put("a", "3"), 2);
  auto [e, ok] = c.Get("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(e.token, 2);
  EXPECT_EQ(e.value, "3");
}

TEST(MapCacheTest, ReplaceKeepsTokenAndLeavesAbsentKeysAbsent) {
  MapCache<std::string, std::string> c;
  c.Replace("absent", "x");
  // Replace on an absent key must not insert; an LRUCache differs, as
  // ReplaceInsertsAndDeleteTokenIgnoresToken shows.
  EXPECT_EQ(c.Size(), 0U);

  Token t = c.Put("k", "old");
  c.Replace("k", "new");
  auto [e, ok] = c.Get("k");
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.token, t);
  EXPECT_EQ(e.value, "new");
  // The key argument of DeleteToken is not consulted.
  c.DeleteToken("", t);
  EXPECT_FALSE(c.Get("k").second);
}

TEST(MapCacheTest, StaleTokenDoesNotRemoveNewerEntry) {
  MapCache<std::string, std::string> c;
  Token t1 = c.Put("k", "v1");
  c.Delete("k");
  Token t2 = c.Put("k", "v2");
  // t1 belonged to the deleted entry, so this must leave the entry stored under t2 alone although
  // the key is the same.
  c.DeleteToken("k", t1);
  auto [e, ok] = c.Get("k");
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.token, t2);
  c.DeleteToken("k", 12345);  // never handed out
  EXPECT_TRUE(c.Get("k").second);

  // A Put over a present key retires its old token as well.
  Token t3 = c.Put("k", "v3");
  c.DeleteToken("k", t2);
  EXPECT_EQ(c.Get("k").first.token, t3);
}

TEST(CacheTest, GetOfAbsentKeyYieldsZeroEntry) {
  MapCache<int, std::string> m;
  auto lru = NewLRUCache<int, std::string>(4);
  ASSERT_TRUE(lru.ok());
  // The casts to the base pointer give the list one element type, so both caches run through the
  // same checks.
  for (Cache<int, std::string>* c : {static_cast<Cache<int, std::string>*>(&m), lru->get()}) {
    auto [e, ok] = c->Get("nope");
    EXPECT_FALSE(ok);
    EXPECT_EQ(e.token, 0);
    EXPECT_EQ(e.value, 0);
  }
}

TEST(LRUCacheTest, EvictsLeastRecentlyUsed) {
  struct Case {
    const char* name;
    std::vector<std::string> ops;  // "p:x" puts x, "g:x" gets x
    std::vector<std::string> present, gone;
  };
  // Capacity is 2. In the first case g:a makes b the oldest entry, so p:c evicts b; in the last
  // case nothing touches a again, so a goes.
  const Case cases[] = {
      {"get refreshes", {"p:a", "p:b", "g:a", "p:c"}, {"a", "c"}, {"b"}},
      {"put refreshes", {"p:a", "p:b", "p:a", "p:c"}, {"a", "c"}, {"b"}},
      {"plain order", {"p:a", "p:b", "p:c"}, {"b", "c"}, {"a"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewLRUCache<int, std::string>(2);
    ASSERT_TRUE(c.ok());
    for (const std::string& op : tc.ops) {
      if (op[0] == 'p') {
        EXPECT_EQ((*c)->Put(op.substr(2), 1), -1);
      } else {
        auto [e, ok] = (*c)->Get(op.substr(2));
        EXPECT_TRUE(ok);
        // Put answers -1, yet a found entry carries the default token 0, so the two cannot be
        // compared for an LRUCache.
        EXPECT_EQ(e.token, 0);
      }
    }
    // These Gets change the recency order too, but no Put follows, so they cannot cause an
    // eviction.
    for (const auto& k : tc.present) EXPECT_TRUE((*c)->Get(k).second) << k;
    for (const auto& k : tc.gone) EXPECT_FALSE((*c)->Get(k).second) << k;
  }
}

TEST(LRUCacheTest, WeightedBoundEvictsOldestUntilTheRestFit) {
  // Each entry weighs its key's length plus its value.
  auto weigh = [](const std::string& k, const int& v) { return int64_t(k.size()) + v; };
  auto made = NewWeightedLRUCache<int, std::string>(20, weigh);
  ASSERT_TRUE(made.ok());
  // Weight and Size are not part of the Cache interface, hence the cast to the concrete type.
  auto* c = static_cast<LRUCache<int, std::string>*>(made->get());

  c->Put("a", 5);                   // 6
  c->Put("b", 5);                   // 12
  c->Put("c", 5);                   // 18
  EXPECT_TRUE(c->Get("a").second);  // a is now the most recent
  c->Put("d", 9);                   // 28 > 20: b, then c leave
  EXPECT_FALSE(c->Get("b").second);
  EXPECT_FALSE(c->Get("c").second);
  EXPECT_TRUE(c->Get("a").second);
  EXPECT_TRUE(c->Get("d").second);
  // What remains is a with 1 + 5 = 6 and d with 1 + 9 = 10.
  EXPECT_EQ(c->Weight(), 16);

  // An entry heavier than the whole bound is not kept, and flushes nothing.
  c->Put("huge", 100);
  // "huge" weighs 4 + 100 = 104 against a bound of 20; evicting others could not make it fit.
  EXPECT_FALSE(c->Get("huge").second);
  EXPECT_EQ(c->Weight(), 16);

  // Updating a key charges its new weight, not both.
  c->Put("a", 1);
  // a now weighs 1 + 1 = 2, which with d's 10 makes 12; adding to the old charge of 6 would give
  // 18.
  EXPECT_EQ(c->Weight(), 12);
  EXPECT_EQ(c->Size(), 2U);

  auto bad = NewWeightedLRUCache<int, std::string>(0, weigh);
  EXPECT_FALSE(bad.ok());
}

TEST(LRUCacheTest, ReweighChargesAValueThatGrewInPlace) {
  // The value is shared, as a pending load's future is: it grows after it is stored.
  using V = std::shared_ptr<std::string>;
  auto made = NewWeightedLRUCache<V, int>(
      100, [](const int&, const V& v) { return int64_t(8 + v->size()); });
  ASSERT_TRUE(made.ok());
  auto* c = static_cast<LRUCache<V, int>*>(made->get());
  auto old = std::make_shared<std::string>();
  auto grows = std::make_shared<std::string>();
  c->Put(1, old);
  c->Put(2, grows);
  EXPECT_EQ(c->Weight(), 16);
  // The string grows through the shared pointer without a call to the cache, so the charge of 8
  // for this entry stands until Reweigh.
  grows->assign(85, 'x');
  c->Reweigh(2);  // 8 + 93 > 100: the older entry leaves
  // Only key 2 is left, at 8 + 85 = 93.
  EXPECT_EQ(c->Weight(), 93);
  EXPECT_FALSE(c->Get(1).second);
  EXPECT_TRUE(c->Get(2).second);
}

TEST(LRUCacheTest, ReplaceInsertsAndDeleteTokenIgnoresToken) {
  auto c = NewLRUCache<int, RecordKey>(8);
  ASSERT_TRUE(c.ok());
  RecordKey k{"t", 3, true};
  (*c)->Replace(k, 7);
  EXPECT_EQ((*c)->Get(k).first.value, 7);
  (*c)->DeleteToken(k, 999);
  EXPECT_FALSE((*c)->Get(k).second);
}

TEST(LRUCacheTest, RefusesNonPositiveCapacity) {
  for (int64_t n : {0, -1}) {
    auto c = NewLRUCache<int, std::string>(n);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              "error trying to create new LRU cache: must provide a positive size");
  }
}

TEST(LRUCacheDeathTest, DeleteTokenOfZeroKeyStopsProcess) {
  auto c = NewLRUCache<int, std::string>(2);
  ASSERT_TRUE(c.ok());
  (*c)->Put("", 1);
  (*c)->Delete("");  // plain Delete of the empty key is fine
  EXPECT_FALSE((*c)->Get("").second);
  // The death check runs the statement in a child process, so this process continues. A string
  // counts as zero when empty, and the record key below when all its fields are defaults.
  EXPECT_DEATH((*c)->DeleteToken("", 0), "key cannot be empty");
  auto r = NewLRUCache<int, RecordKey>(2);
  ASSERT_TRUE(r.ok());
  EXPECT_DEATH((*r)->DeleteToken(RecordKey{}, 0), "key cannot be empty");
}

TEST(CacheTest, ConcurrentUseKeepsTokenIndexInStep) {
  MapCache<int, int> c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        // With i below 2000, the ranges of the threads do not overlap, so each key has a single
        // writer and the final count is exact.
        int key = t * 10000 + i;
        Token tok = c.Put(key, i);
        c.Replace(key, i + 1);
        // Deletes by token alone; the key 0 passed here is not the entry's key. Every second entry
        // goes, leaving 1000 per thread.
        if (i % 2 == 0) c.DeleteToken(0, tok);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Size(), 8U * 1000U);
  // Key 1 comes from t = 0 and i = 1: odd, so it was kept, and Replace raised its value from 1 to
  // 2.
  auto [e, ok] = c.Get(1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.value, 2);
}

}  // namespace
}  // namespace vt::cache
