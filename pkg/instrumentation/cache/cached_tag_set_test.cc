/*
 * Checks that a memoised tag set is created once per key, returned again while it is cached and
 * rebuilt after eviction. Counting calls of the create function shows whether a lookup hit; SameAs
 * tells a reused set from a new one with equal tags.
 */
#include "pkg/instrumentation/cache/cached_tag_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>

namespace vt::instrumentation::cache {
namespace {

using types::NewTagSet;
using types::TagSet;

TEST(CachedTagSetTest, MemoisesPerKey) {
  std::atomic<int> calls{0};
  auto memo = NewCachedTagSet<std::string>(10, [&](const std::string& topic) {
    ++calls;
    return NewTagSet({logging::StringAttr("topic", topic)});
  });
  TagSet a = memo->GetOrCreate("orders");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(a.ConcatTags(), "topic:orders");
  TagSet again = memo->GetOrCreate("orders");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(again.SameAs(a));
}

TEST(CachedTagSetTest, EvictsTheLeastRecentlyUsed) {
  int calls = 0;
  auto memo = NewCachedTagSet<std::string>(2, [&](const std::string& k) {
    ++calls;
    return NewTagSet({logging::StringAttr("k", k)});
  });
  TagSet a = memo->GetOrCreate("a");
  TagSet b = memo->GetOrCreate("b");
  // This read makes "a" more recent than "b", so "b" is the one to go when "c" arrives.
  EXPECT_TRUE(memo->GetOrCreate("a").SameAs(a));
  memo->GetOrCreate("c");  // evicts b, the least recently used
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(memo->GetOrCreate("a").SameAs(a));
  TagSet b2 = memo->GetOrCreate("b");
  EXPECT_EQ(calls, 4);
  // The rebuilt set has the same text but is a different set, which proves that "b" was created
  // anew.
  EXPECT_FALSE(b2.SameAs(b));
  EXPECT_EQ(b2.ConcatTags(), b.ConcatTags());
}

TEST(CachedTagSetTest, CompositeKeys) {
  using Key = std::tuple<int16_t, bool, bool>;
  // All three tuple members form the key, so outcomes of one API number are cached separately. The
  // canceled flag matters only when ok is false.
  auto memo = NewCachedTagSet<Key>(240, [](const Key& k) {
    auto [api, ok, canceled] = k;
    const char* outcome = ok ? "success" : canceled ? "canceled" : "error";
    return NewTagSet({logging::StringAttr("kafka_key", std::to_string(api)),
                      logging::StringAttr("outcome", outcome)});
  });
  EXPECT_EQ(memo->GetOrCreate({3, false, true}).ConcatTags(), "kafka_key:3outcome:canceled");
  EXPECT_EQ(memo->GetOrCreate({3, true, false}).ConcatTags(), "kafka_key:3outcome:success");
}

TEST(CachedTagSetTest, ConcurrentFirstCallsAgree) {
  auto memo = NewCachedTagSet<std::string>(
      10, [](const std::string& k) { return NewTagSet({logging::StringAttr("name", k)}); });
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own element, and the results are read after the joins. The
    // number of create calls is not asserted, since several first calls may each run the function.
    threads.emplace_back([&, i] { got[i] = memo->GetOrCreate("breaker").ConcatTags(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "name:breaker");
}

TEST(CachedTagSetDeathTest, ZeroCapacityStops) {
  // A capacity of 0 ends the process, so this has to be a death test.
  EXPECT_DEATH(NewCachedTagSet<std::string>(0, [](const std::string&) { return TagSet(); }),
               "error creating lru cache: ");
}

}  // namespace
}  // namespace vt::instrumentation::cache
