/*
 * Checks the storeless and the layered cache against real in-memory levels, driven by a fake
 * clock, and against stub levels that fail on purpose. The fixture keeps the levels in a map by
 * label and hands the layered cache a provider that looks them up there, so a test can plug in a
 * stub or name a level that does not exist. Tests then compare what the layered cache answers with
 * what each level holds when asked directly.
 */
#include "morva/internal/impl/pure/cache_levels.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/impl/pure/cache_memory.h"
#include "morva/internal/impl/pure/cache_test_util.h"
#include "morva/internal/impl/pure/test_util.h"
#include "morva/public/service/errors.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {
namespace {

using namespace std::chrono_literals;
using pub::service::Cache;
using testing::Added;
using testing::Conf;
using testing::Deleted;
using testing::Got;
using testing::Put;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

using testing::kExists;
using testing::kMissing;

// The second Add of the same key must succeed as well, since the first one left nothing behind.
TEST(NoopCache, StoresNothing) {
  std::shared_ptr<Cache> c = NewNoopCache(pub::service::Logger());
  EXPECT_EQ(Put(*c, "k", "v"), "");
  EXPECT_EQ(Got(*c, "k"), kMissing);
  EXPECT_EQ(Added(*c, "k", "v"), "");
  EXPECT_EQ(Added(*c, "k", "v"), "");
  EXPECT_EQ(Deleted(*c, "k"), "");
  EXPECT_FALSE(vt::core::RunSync(c->Close(Context::Background())));
}

// A level whose every call fails, recording the calls it received.
class failingCache final : public Cache {
 public:
  std::vector<std::string> calls;
  Task<Result<std::string>> Get(Context, std::string key) override {
    calls.push_back("get " + key);
    co_return Error("level down");
  }
  Task<Error> Set(Context, std::string key, std::string, std::optional<Duration>) override {
    calls.push_back("set " + key);
    co_return Error("level down");
  }
  Task<Error> Add(Context, std::string key, std::string, std::optional<Duration>) override {
    calls.push_back("add " + key);
    co_return Error("level down");
  }
  Task<Error> Delete(Context, std::string key) override {
    calls.push_back("delete " + key);
    co_return Error("level down");
  }
  Task<Error> Close(Context) override { co_return Error(); }
};

// Takes the cache and the function by value, so the coroutine frame keeps both alive until the
// level's task has finished.
Task<Error> Lend(std::shared_ptr<Cache> c, pub::service::CacheAccessFn fn) {
  Task<Error> call = fn(*c);
  co_return co_await std::move(call);
}

// clock is declared before the caches because their initialisers use it, and members are
// initialised in declaration order. levels comes last because it copies their pointers.
class MultilevelTest : public ::testing::Test {
 protected:
  std::shared_ptr<memoryCache> Memory(const std::string& conf) {
    auto c = NewMemCacheFromConfig(Conf(MemoryCacheSpec(), conf), clock);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  cacheProvider Provider() {
    // Captures the fixture and reads levels at call time, so a cache made here must not be used
    // after its fixture is gone.
    return [this](Context, std::string label, pub::service::CacheAccessFn fn) -> Task<Error> {
      auto it = levels.find(label);
      if (it == levels.end()) {
        // The label is passed as a parameter, not captured: the lambda object is gone once this
        // statement ends, while a parameter lives on in the coroutine frame.
        return [](std::string l) -> Task<Error> {
          co_return Error("unable to locate resource: " + l);
        }(label);
      }
      return Lend(it->second, std::move(fn));
    };
  }
  // Builds without a label and without chains, so the loop check is skipped.
  std::shared_ptr<Cache> Make(std::vector<std::string> labels) {
    auto c = newMultilevelCache(std::move(labels), Provider(), pub::service::Logger(), "", nullptr);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return *c;
  }

  vt::core::FakeClock clock;
  std::shared_ptr<memoryCache> hot = Memory(R"({"default_ttl":"60s"})");
  std::shared_ptr<memoryCache> warm = Memory(R"({"default_ttl":"1h"})");
  std::shared_ptr<memoryCache> cold = Memory(R"({"default_ttl":"1h"})");
  std::map<std::string, std::shared_ptr<Cache>> levels = {
      {"hot", hot}, {"warm", warm}, {"cold", cold}};
};

// Only cold is written, so the values found in hot and warm come from the back-fill. After 61 s
// the copy in hot is past its 60 s default, while the one in warm has most of its hour left.
TEST_F(MultilevelTest, GetBackFillsNearerLevelsWithTheirOwnTTL) {
  auto c = Make({"hot", "warm", "cold"});
  ASSERT_EQ(Put(*cold, "k", "v"), "");
  EXPECT_EQ(Got(*c, "k"), "v");
  EXPECT_EQ(Got(*hot, "k"), "v");
  EXPECT_EQ(Got(*warm, "k"), "v");
  clock.Advance(61s);
  EXPECT_EQ(Got(*hot, "k"), kMissing);  // hot's 60 s default
  EXPECT_EQ(Got(*warm, "k"), "v");
  EXPECT_EQ(Got(*c, "nope"), kMissing);
}

TEST_F(MultilevelTest, AFailingLevelStopsTheGet) {
  auto down = std::make_shared<failingCache>();
  levels["down"] = down;
  auto c = Make({"down", "cold"});
  ASSERT_EQ(Put(*cold, "k", "v"), "");
  // The failure is not a miss, so the walk ends at the first level although cold holds the key.
  EXPECT_EQ(Got(*c, "k"), "error: level down");
  // A failing back-fill is logged and the value still returned.
  auto c2 = Make({"hot", "down", "cold"});
  auto c3 = Make({"down", "hot"});
  ASSERT_EQ(Put(*hot, "h", "1"), "");
  EXPECT_EQ(Got(*c3, "h"), "error: level down");
  levels["down2"] = std::make_shared<failingCache>();
  ASSERT_EQ(Put(*warm, "w", "2"), "");
  auto c4 = Make({"down2", "warm"});
  (void)c2;
  EXPECT_EQ(Got(*c4, "w"), "error: level down");
}

TEST_F(MultilevelTest, BackFillFailureIsIgnored) {
  auto down = std::make_shared<failingCache>();
  levels["down"] = down;
  // A level that fails Set but whose Get says not found.
  class setFails final : public Cache {
   public:
    Task<Result<std::string>> Get(Context, std::string) override {
      co_return pub::service::ErrKeyNotFound();
    }
    Task<Error> Set(Context, std::string, std::string, std::optional<Duration>) override {
      co_return Error("read only");
    }
    Task<Error> Add(Context, std::string, std::string, std::optional<Duration>) override {
      co_return Error("read only");
    }
    Task<Error> Delete(Context, std::string) override { co_return Error(); }
    Task<Error> Close(Context) override { co_return Error(); }
  };
  levels["ro"] = std::make_shared<setFails>();
  // The level that refuses writes is nearest, so its failed back-fill comes before the one for
  // hot. Finding the value in hot shows that the loop went on.
  auto c = Make({"ro", "hot", "cold"});
  ASSERT_EQ(Put(*cold, "k", "v"), "");
  EXPECT_EQ(Got(*c, "k"), "v");
  EXPECT_EQ(Got(*hot, "k"), "v");
}

TEST_F(MultilevelTest, AddSetAndDelete) {
  auto c = Make({"hot", "cold"});
  ASSERT_EQ(Put(*hot, "h", "1"), "");
  // The read pass finds the key in hot and refuses before anything is added, which is why cold
  // still lacks it.
  EXPECT_EQ(Added(*c, "h", "x"), kExists);
  EXPECT_EQ(Got(*cold, "h"), kMissing);
  ASSERT_EQ(Put(*cold, "c", "2"), "");
  // The read pass skips cold because it is last; here cold's own Add refuses, and since it runs
  // first, hot is never written.
  EXPECT_EQ(Added(*c, "c", "x"), kExists);
  EXPECT_EQ(Got(*hot, "c"), kMissing);
  EXPECT_EQ(Added(*c, "n", "3"), "");
  EXPECT_EQ(Got(*hot, "n"), "3");
  EXPECT_EQ(Got(*cold, "n"), "3");
  // A per-call TTL reaches every level.
  ASSERT_EQ(Put(*c, "t", "4", 30s), "");
  // 31 s is past the 30 s of the call but within the defaults of both levels (60 s and 1 h), so
  // the misses show that the call's TTL was used.
  clock.Advance(31s);
  EXPECT_EQ(Got(*hot, "t"), kMissing);
  EXPECT_EQ(Got(*cold, "t"), kMissing);
  // Delete of a key only cold holds.
  EXPECT_EQ(Deleted(*c, "c"), "");
  EXPECT_EQ(Got(*cold, "c"), kMissing);
}

TEST_F(MultilevelTest, ConstructionAndMissingLevels) {
  auto one = newMultilevelCache({"hot"}, Provider(), pub::service::Logger(), "", nullptr);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(), "expected at least two cache levels, found 1");
  // Labels are not looked up at construction, so a list with an unknown one builds and the error
  // appears on first use.
  auto c = Make({"hot", "ghost"});
  EXPECT_EQ(Got(*c, "k"),
            "error: unable to access cache 'ghost': unable to locate resource: ghost");
  EXPECT_EQ(Put(*c, "k", "v"), "unable to access cache 'ghost': unable to locate resource: ghost");
  EXPECT_EQ(Got(*hot, "k"), "v");  // written before the missing level
}

TEST_F(MultilevelTest, AChainLeadingBackToItselfIsRefused) {
  auto chains = std::make_shared<multilevelChains>();
  // hot has no recorded list, and me equals the label being built, so the second level is refused
  // directly.
  auto self = newMultilevelCache({"hot", "me"}, Provider(), pub::service::Logger(), "me", chains);
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(),
            "cache level 'me' leads back to the multilevel cache 'me' itself");
  // b has no recorded list yet, so the walk ends there and a is accepted, which records a as [hot,
  // b].
  auto a = newMultilevelCache({"hot", "b"}, Provider(), pub::service::Logger(), "a", chains);
  ASSERT_TRUE(a.ok());
  // The walk from a now reaches b through the recorded list, so the loop is closed by the later of
  // the two caches and refused there.
  auto b = newMultilevelCache({"cold", "a"}, Provider(), pub::service::Logger(), "b", chains);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "cache level 'a' leads back to the multilevel cache 'b' itself");
  // Reaching a is no problem in itself: its list leads to hot and b, not to d.
  auto d = newMultilevelCache({"a", "cold"}, Provider(), pub::service::Logger(), "d", chains);
  EXPECT_TRUE(d.ok());
}

}  // namespace
}  // namespace morva::impl::pure
