#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/cache/lru_cache.h"
#include "pkg/cache/map_cache.h"

namespace vt::cache {
namespace {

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
  EXPECT_EQ(c.Put("a", "3"), 2);
  auto [e, ok] = c.Get("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(e.token, 2);
  EXPECT_EQ(e.value, "3");
}

TEST(MapCacheTest, ReplaceKeepsTokenAndLeavesAbsentKeysAbsent) {
  MapCache<std::string, std::string> c;
  c.Replace("absent", "x");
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
        EXPECT_EQ(e.token, 0);
      }
    }
    for (const auto& k : tc.present) EXPECT_TRUE((*c)->Get(k).second) << k;
    for (const auto& k : tc.gone) EXPECT_FALSE((*c)->Get(k).second) << k;
  }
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
        int key = t * 10000 + i;
        Token tok = c.Put(key, i);
        c.Replace(key, i + 1);
        if (i % 2 == 0) c.DeleteToken(0, tok);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.Size(), 8U * 1000U);
  auto [e, ok] = c.Get(1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.value, 2);
}

}  // namespace
}  // namespace vt::cache
