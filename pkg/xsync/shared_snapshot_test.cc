#include "pkg/xsync/shared_snapshot.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vt::xsync {
namespace {

struct Pair {
  int64_t a = 0;
  int64_t b = 0;
};

TEST(SharedSnapshotTest, CompareExchangeStoresOnlyOverTheExpectedObject) {
  auto first = std::make_shared<const Pair>(Pair{1, 1});
  SharedSnapshot<const Pair> s(first);
  // An equal value that is another object is not the expected one.
  std::shared_ptr<const Pair> stale = std::make_shared<const Pair>(Pair{1, 1});
  auto second = std::make_shared<const Pair>(Pair{2, 2});
  EXPECT_FALSE(s.compare_exchange_strong(stale, second));
  EXPECT_EQ(stale, first);  // the failed exchange gave the current value
  EXPECT_EQ(s.load(), first);
  EXPECT_TRUE(s.compare_exchange_strong(stale, second));
  EXPECT_EQ(s.load(), second);
  s.store(nullptr);
  EXPECT_EQ(s.load(), nullptr);
}

// A replaced value's destructor may read the snapshot again: it runs after the lock is let go
// (under it, the read would deadlock).
struct ReadsOnDestroy {
  SharedSnapshot<ReadsOnDestroy>* s = nullptr;
  std::atomic<int>* destroyed = nullptr;
  ~ReadsOnDestroy() {
    if (s == nullptr) return;
    (void)s->load();
    destroyed->fetch_add(1);
  }
};

TEST(SharedSnapshotTest, ReplacedValuesAreDestroyedUnlocked) {
  std::atomic<int> destroyed{0};
  SharedSnapshot<ReadsOnDestroy> s;
  auto make = [&] {
    auto v = std::make_shared<ReadsOnDestroy>();
    v->s = &s;
    v->destroyed = &destroyed;
    return v;
  };
  s.store(make());
  s.store(make());  // the first goes
  EXPECT_EQ(destroyed.load(), 1);
  std::shared_ptr<ReadsOnDestroy> cur = s.load();
  EXPECT_TRUE(s.compare_exchange_strong(cur, make()));
  cur.reset();  // the second, replaced by the exchange and no longer held here
  EXPECT_EQ(destroyed.load(), 2);
  std::shared_ptr<ReadsOnDestroy> other = make();
  EXPECT_FALSE(s.compare_exchange_strong(other, make()));  // other's old value and desired go
  EXPECT_EQ(destroyed.load(), 4);
  s.store(nullptr);
  EXPECT_EQ(destroyed.load(), 4);  // other still holds the third
  other.reset();
  EXPECT_EQ(destroyed.load(), 5);
}

// Readers on several threads see whole values only, and each writer's values in its order.
TEST(SharedSnapshotTest, ReadersSeeWholeValuesWhileWritersReplaceThem) {
  constexpr int kWriters = 2;
  constexpr int64_t kStores = 5000;
  SharedSnapshot<const Pair> s(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const Pair> p = s.load();
        if (p->a != -p->b) torn.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&s] {
      for (int64_t i = 1; i <= kStores; ++i) {
        std::shared_ptr<const Pair> cur = s.load();
        auto next = std::make_shared<const Pair>(Pair{cur->a + 1, -(cur->a + 1)});
        while (!s.compare_exchange_strong(cur, next)) {
          next = std::make_shared<const Pair>(Pair{cur->a + 1, -(cur->a + 1)});
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Every exchange counted once: none was lost to a racing writer.
  EXPECT_EQ(s.load()->a, kWriters * kStores);
}

}  // namespace
}  // namespace vt::xsync
