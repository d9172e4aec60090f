/*
 * Exercises the loading cache from the outside: loads shared by concurrent lookups, what stays
 * cached after an error or a missing key, background refresh, cancellation, preloading and the
 * load limit. Lookups run as coroutines on a real executor, while the age of an entry follows a
 * fake clock that moves only when a test advances it. The fixture's loader is steered by flags and
 * can be held at an event, so a test can freeze a load, start other lookups against it and then
 * release it. Results are judged by returned entries, loader call counts, counter series and
 * captured log lines. A flag has to be set before the lookup whose load should see it.
 */
#include "pkg/cache/loading_cache.h"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <future>
#include <map>
#include <thread>

#include "gtest/gtest.h"
#include "pkg/cache/lru_cache.h"
#include "pkg/cache/map_cache.h"
#include "pkg/instrumentation/test_util.h"

namespace vt::cache {
namespace {

using core::Context;
using core::Error;
using core::Task;
using instrumentation::BucketSet;
using instrumentation::TagSet;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace asio = core::asio;

// Polls about once a millisecond, so a condition gets at least five seconds to come true on
// another thread. The check after the loop gives the last sleep its chance too.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return cond();
}

// Metrics client that remembers only what IncCounter and IncCounterRaw receive; the other
// recording calls are dropped. Its methods are const, hence the mutable lock and map.
class Counters final : public instrumentation::InternalMetricsClient {
 public:
  double Get(const std::string& series) const {
    std::lock_guard lock(mu_);
    auto it = v_.find(series);
    // A series that was never counted reads as 0, so a misspelt series name looks the same as no
    // events.
    return it == v_.end() ? 0 : it->second;
  }
  TagSet Tags() const override { return TagSet(); }
  instrumentation::MetricsClientPtr With(std::vector<logging::Attr>) const override {
    return nullptr;
  }
  instrumentation::MetricsClientPtr WithoutTags() const override { return nullptr; }
  void Distribution(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void DistributionLowCard(std::string_view, const TagSet&, double,
                           const BucketSet&) const override {}
  void DistributionRaw(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override { Add(n, t, c); }
  void IncCounterLowCard(std::string_view, const TagSet&, int64_t) const override {}
  void IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const override {
    Add(n, t, c);
  }
  void Latency(std::string_view, const TagSet&, core::Duration, const BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const TagSet&, core::Duration,
                      const BucketSet&) const override {}
  void LatencyRaw(std::string_view, const TagSet&, core::Duration,
                  const BucketSet&) const override {}
  void SetGauge(std::string_view, const TagSet&, double) const override {}
  void SetGaugeLowCard(std::string_view, const TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const TagSet&, double) const override {}

 private:
  void Add(std::string_view n, const TagSet& t, int64_t c) const {
    std::lock_guard lock(mu_);
    // The key is the name plus the joined tags in braces. The tags run together without a
    // separator, which is why tests look up strings such as "{cache_name:coutcome:error}" for
    // cache "c", and "{}" when there are no tags.
    v_[std::string(n) + "{" + t.ConcatTags() + "}"] += static_cast<double>(c);
  }
  mutable std::mutex mu_;
  mutable std::map<std::string, double> v_;
};

LoadingCacheOptions Named(std::string name) {
  LoadingCacheOptions o;
  o.Name = std::move(name);
  return o;
}

using LC = LoadingCache<std::string, std::string>;
using LCKey = Key<std::string>;

// Starts a Get on the executor.
template <class Cache, class KeyT>
std::future<typename Cache::Lookup> StartGet(core::Executor& ex, std::shared_ptr<Cache> c,
                                             Context ctx, KeyT key) {
  // Shared, because the closure below is copied and a promise cannot be.
  auto p = std::make_shared<std::promise<typename Cache::Lookup>>();
  auto f = p->get_future();
  // The closure captures by value, so the cache, context and key stay alive after this function
  // has returned and the lookup is still running.
  asio::co_spawn(
      ex.executor(), [=]() -> Task<void> { p->set_value(co_await c->Get(ctx, key)); },
      asio::detached);
  return f;
}

// Waits up to ten seconds of real time for a lookup. get() empties the future, so call this once
// per future.
template <class T>
T Ready(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  return f.get();
}

// Fixture whose loader, metrics, log sink and clock are shared by every cache a test makes. Tests
// that loop over several caches must therefore reset calls_ and gate_ themselves, and expect
// counters and log lines to add up across passes.
class LoadingCacheTest : public ::testing::Test {
 protected:
  // A loader answering from `answers_` (missing keys: does not exist); it waits for `gate_`
  // when `gated_` is set.
  LC::Loader TestLoader() {
    // The closure reads the fixture's flags on each run, so a test can change the loader's
    // behaviour after the cache has been made.
    return [this](Context ctx, const LCKey& k) -> Task<Loaded<std::string>> {
      // Counted before the gate, so a test can see that a load has begun while it is still being
      // held.
      calls_.fetch_add(1);
      {
        std::lock_guard lock(mu_);
        load_ctx_done_ = ctx.IsDone();
        load_ctx_has_deadline_ = ctx.Deadline().has_value();
      }
      // With `read_before_gate_`, the answer is the one there when the load began.
      std::optional<Loaded<std::string>> early;
      if (read_before_gate_) {
        std::lock_guard lock(mu_);
        auto it = answers_.find(k.key);
        if (it != answers_.end()) early = Loaded<std::string>{it->second, true, Error()};
      }
      // Waits with a fresh Context, so cancelling the caller never opens the gate; only gate_
      // does.
      if (gated_) co_await xsync::AwaitEvent(gate_, Context());
      // An early answer wins over throw_ and fail_, which are looked at only after the gate.
      if (early) co_return *early;
      if (throw_) throw std::runtime_error("boom");
      // Taken after the last co_await, so the mutex is never held while the coroutine is
      // suspended.
      std::lock_guard lock(mu_);
      // A failure text takes precedence over any stored answer; Fail("") switches failures off
      // again.
      if (!fail_.empty()) co_return Loaded<std::string>{"", false, Error(fail_)};
      auto it = answers_.find(k.key);
      // A missing key is reported as not found with no error, which the cache treats differently
      // from a failed load.
      if (it == answers_.end()) co_return Loaded<std::string>{"", false, Error()};
      co_return Loaded<std::string>{it->second, true, Error()};
    };
  }
  std::shared_ptr<LC> Make(LoadingCacheOptions opts = {}, bool lru = false) {
    std::unique_ptr<LC::Underlying> c;
    if (lru) {
      // Room for 16 entries is more than any test stores, so eviction plays no part here.
      c = std::move(*NewLRUCache<LC::FutureT, std::string>(16));
    } else {
      c = NewMapCache<LC::FutureT, std::string>();
    }
    // Debug level lets every log line reach lines_, where tests search for it.
    logging::Logger logger(std::make_shared<logging::StructuredLogger>(
        logging::NewJSONHandler(lines_, {logging::LevelDebug})));
    return LC::New(std::move(c), TestLoader(), instrumentation::Scope(logger, metrics_, nullptr),
                   std::move(opts), clock_, ex_);
  }
  void Set(const std::string& k, const std::string& v) {
    std::lock_guard lock(mu_);
    answers_[k] = v;
  }
  void Fail(const std::string& text) {
    std::lock_guard lock(mu_);
    fail_ = text;
  }
  // Runs the lookup on the executor and blocks the test thread until it answers.
  LC::Lookup Get(std::shared_ptr<LC> c, const std::string& k, Context ctx = Context()) {
    auto f = StartGet(ex_, c, ctx, LCKey{k});
    return Ready(f);
  }
  double M(const std::string& s) const { return metrics_->Get(s); }

  core::FakeClock clock_;
  core::Executor ex_{4, 1};
  std::shared_ptr<Counters> metrics_ = std::make_shared<Counters>();
  std::shared_ptr<instrumentation::testing::CaptureWriter> lines_ =
      std::make_shared<instrumentation::testing::CaptureWriter>();
  std::atomic<int> calls_{0};
  std::atomic<bool> gated_{false};
  std::atomic<bool> throw_{false};
  std::atomic<bool> read_before_gate_{false};
  // Once set it stays set, so later gated loads pass straight through; a test that needs to hold
  // loads again assigns a new Event.
  core::Event gate_;
  // Guards answers_, fail_ and the two load_ctx_ fields, which the loader touches on executor
  // threads.
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::string fail_;
  bool load_ctx_done_ = false, load_ctx_has_deadline_ = false;
};

TEST_F(LoadingCacheTest, OptionValidation) {
  EXPECT_FALSE(LoadingCacheOptions{}.Validate());
  LoadingCacheOptions zero_refresh;
  zero_refresh.RefreshPolicy.Enabled = true;
  // Both refresh settings are still zero here; the message shows that RefreshAfter is checked
  // before MaxConcurrency.
  EXPECT_EQ(zero_refresh.Validate().message(),
            "error validating RefreshPolicy: RefreshAfter must be >0");
  zero_refresh.RefreshPolicy.RefreshAfter = seconds(1);
  EXPECT_EQ(zero_refresh.Validate().message(),
            "error validating RefreshPolicy: MaxConcurrency must be >0");
  LoadingCacheOptions negative;
  negative.MaxLoadConcurrency = -1;
  EXPECT_EQ(negative.Validate().message(), "MaxLoadConcurrency must be >= 0");
  // The death test runs Make in a child process, so the fatal stop on invalid options does not end
  // this one.
  EXPECT_DEATH(Make(negative), "MaxLoadConcurrency must be >= 0");

  // An empty name counts under "UNKNOWN".
  Set("a", "1");
  auto c = Make();
  auto [e, found, err] = Get(c, "a");
  EXPECT_TRUE(found);
  EXPECT_EQ(M("loading_cache_loader_outcome{cache_name:UNKNOWNoutcome:success}"), 1);
}

TEST_F(LoadingCacheTest, ConcurrentGetsShareOneLoad) {
  Set("k", "v");
  gated_ = true;
  auto c = Make(Named("stream_meta"));
  std::vector<std::future<LC::Lookup>> gets;
  for (int i = 0; i < 10; ++i) gets.push_back(StartGet(ex_, c, Context(), LCKey{"k"}));
  // The gate is shut, so the first load cannot finish while the other lookups arrive; any that did
  // not join it would push the count past 1.
  ASSERT_TRUE(Eventually([&] { return calls_ == 1; }));
  gate_.Set();
  for (auto& f : gets) {
    auto [e, found, err] = Ready(f);
    EXPECT_FALSE(err);
    EXPECT_TRUE(found);
    EXPECT_EQ(e.value, "v");
    EXPECT_EQ(e.token, 0);  // the token that Put handed out
  }
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(M("loading_cache_loader_outcome{cache_name:stream_metaoutcome:success}"), 1);
}

TEST_F(LoadingCacheTest, FailuresAreNeverKept) {
  // Both underlying caches are tried because they remove entries differently: MapCache goes by
  // token, LRUCache by key.
  for (bool lru : {false, true}) {
    SCOPED_TRACE(lru ? "lru" : "map");
    calls_ = 0;
    // The previous pass left its event set; without a new one the load would not be held.
    gate_ = core::Event();
    gated_ = true;
    Fail("control plane down");
    auto c = Make(Named("c"), lru);
    // The empty key too: over an LRUCache its removal must not stop the process.
    auto first = StartGet(ex_, c, Context(), LCKey{""});
    ASSERT_TRUE(Eventually([&] { return calls_ == 1; }));
    auto waiter = StartGet(ex_, c, Context(), LCKey{""});
    // Still pending after 20 ms, so the second lookup is waiting on the first one's load. The
    // calls_ check at the end confirms that it started none of its own.
    EXPECT_EQ(waiter.wait_for(milliseconds(20)), std::future_status::timeout);
    gate_.Set();
    auto [e1, found1, err1] = Ready(first);
    EXPECT_EQ(err1.message(), "control plane down");
    auto [e2, found2, err2] = Ready(waiter);
    // A waiter gets the loader's error with a prefix, while the caller that ran the load gets it
    // bare.
    EXPECT_EQ(err2.message(), "error waiting for value from cache: control plane down");
    EXPECT_FALSE(found1 || found2);

    // gated_ is still true, but gate_ is already set, so the next load runs through.
    Fail("");
    Set("", "recovered");
    auto [e3, found3, err3] = Get(c, "");
    EXPECT_FALSE(err3);
    EXPECT_EQ(e3.value, "recovered");
    // One failed load plus one that recovered; the waiter added none.
    EXPECT_EQ(calls_, 2);
    gated_ = false;
  }
  // One error for each of the two passes: the count is per load, not per lookup that saw the
  // failure.
  EXPECT_EQ(M("loading_cache_loader_outcome{cache_name:coutcome:error}"), 2);
}

TEST_F(LoadingCacheTest, ThrowingLoaderLeavesNoKeyStuck) {
  for (bool lru : {false, true}) {
    SCOPED_TRACE(lru ? "lru" : "map");
    calls_ = 0;
    gate_ = core::Event();
    gated_ = true;
    throw_ = true;
    auto c = Make(Named("c"), lru);
    auto first = StartGet(ex_, c, Context(), LCKey{"k"});
    ASSERT_TRUE(Eventually([&] { return calls_ == 1; }));
    auto waiter = StartGet(ex_, c, Context(), LCKey{"k"});
    EXPECT_EQ(waiter.wait_for(milliseconds(20)), std::future_status::timeout);
    gate_.Set();
    auto [e1, found1, err1] = Ready(first);
    // An exception from the loader comes back as an ordinary error carrying its what() text,
    // instead of escaping from Get.
    EXPECT_EQ(err1.message(), "loading cache loader failed: boom");
    auto [e2, found2, err2] = Ready(waiter);
    EXPECT_EQ(err2.message(),
              "error waiting for value from cache: loading cache loader failed: boom");
    EXPECT_FALSE(found1 || found2);

    // The key was not left behind: the next Get loads it again.
    throw_ = false;
    gated_ = false;
    Set("k", "v");
    auto [e3, found3, err3] = Get(c, "k");
    EXPECT_FALSE(err3) << err3.message();
    EXPECT_EQ(e3.value, "v");
    EXPECT_EQ(calls_, 2);
  }
}

TEST_F(LoadingCacheTest, ThrowingRefreshGivesItsSlotBack) {
  Set("k", "old");
  // A single refresh slot makes a leak visible: if the throwing refresh kept it, no later refresh
  // could start.
  auto c = Make({"c", {true, seconds(10), 1}, 0});
  ASSERT_EQ(std::get<0>(Get(c, "k")).value, "old");
  clock_.Advance(seconds(10));
  throw_ = true;
  // The lookup that finds the entry due still answers with the old value; the exception strikes
  // only the background refresh.
  EXPECT_EQ(std::get<0>(Get(c, "k")).value, "old");
  ASSERT_TRUE(Eventually(
      [&] { return M("loading_cache.refresh.completed{cache_name:coutcome:error}") == 1; }));
  // The metric alone does not show that the slot is back. Looking up again before the in-flight
  // count drops could be throttled and spoil the last check.
  ASSERT_TRUE(Eventually([&] { return c->RefreshesInFlight() == 0; }));
  // The one refresh slot is free again: the next due lookup refreshes instead of being throttled.
  throw_ = false;
  Set("k", "new");
  // The clock has not moved since the failed refresh, so this lookup also shows that a failure
  // leaves the entry due.
  EXPECT_EQ(std::get<0>(Get(c, "k")).value, "old");
  ASSERT_TRUE(Eventually(
      [&] { return M("loading_cache.refresh.completed{cache_name:coutcome:success}") == 1; }));
  ASSERT_TRUE(Eventually([&] { return c->RefreshesInFlight() == 0; }));
  EXPECT_EQ(std::get<0>(Get(c, "k")).value, "new");
  EXPECT_EQ(M("loading_cache.refresh.throttled{}"), 0);
}

TEST_F(LoadingCacheTest, DoesNotExistIsKept) {
  auto c = Make(Named("c"));
  for (int i = 0; i < 2; ++i) {
    auto [e, found, err] = Get(c, "missing");
    EXPECT_FALSE(found);
    EXPECT_FALSE(err);
  }
  // Two lookups, one load: the second is answered from the stored "does not exist".
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(M("loading_cache_loader_outcome{cache_name:coutcome:not_exist}"), 1);
}

TEST_F(LoadingCacheTest, CallerCancellationDoesNotAbortTheLoad) {
  Set("k", "v");
  auto c = Make(Named("c"));
  auto [ctx, cancel] = core::WithCancel(Context());
  // Cancelled before the lookup starts, yet this caller runs the load itself and still gets the
  // value.
  cancel();
  auto [e, found, err] = Get(c, "k", ctx);
  EXPECT_FALSE(err);
  EXPECT_EQ(e.value, "v");
  {
    std::lock_guard lock(mu_);
    // The loader received a context that ignores the caller's cancellation but carries a deadline,
    // although the caller's own context had none.
    EXPECT_FALSE(load_ctx_done_);
    EXPECT_TRUE(load_ctx_has_deadline_);
  }

  // A waiter whose context ends gives up alone; the loading caller still gets the value.
  gated_ = true;
  Set("slow", "s");
  auto loader_caller = StartGet(ex_, c, Context(), LCKey{"slow"});
  // The count includes the earlier load of "k". Waiting for it makes sure that the first lookup
  // owns the load and the next one can only wait.
  ASSERT_TRUE(Eventually([&] { return calls_ == 2; }));
  auto [wctx, wcancel] = core::WithCancel(Context());
  auto waiter = StartGet(ex_, c, wctx, LCKey{"slow"});
  EXPECT_EQ(waiter.wait_for(milliseconds(20)), std::future_status::timeout);
  wcancel();
  // The waiter returns while the gate is still shut, so its own context ended the wait and not the
  // load.
  auto [we, wfound, werr] = Ready(waiter);
  EXPECT_EQ(werr.message(), "error waiting for value from cache: context canceled");
  EXPECT_TRUE(core::Is(werr, core::ErrCanceled()));
  gate_.Set();
  auto [le, lfound, lerr] = Ready(loader_caller);
  EXPECT_EQ(le.value, "s");
}

TEST_F(LoadingCacheTest, RefreshesInTheBackgroundOnTheClock) {
  // The order matters: lines_ keeps its lines across passes, so the pass that expects no warning
  // has to run before the one that causes it.
  for (int64_t concurrency : {2, 1}) {
    SCOPED_TRACE(concurrency);
    calls_ = 0;
    gated_ = false;
    gate_ = core::Event();
    Set("k", "old");
    LoadingCacheOptions opts{"agent_discovery", {true, seconds(10), concurrency}, 0};
    auto c = Make(opts);
    auto [e0, f0, err0] = Get(c, "k");
    ASSERT_EQ(e0.value, "old");
    // One second short of RefreshAfter, so the next lookup must not start a refresh.
    clock_.Advance(seconds(9));
    EXPECT_EQ(std::get<0>(Get(c, "k")).value, "old");
    EXPECT_EQ(c->RefreshesInFlight(), 0U);

    // Holds the coming refresh at the gate, so that the lookups below meet it in flight.
    gated_ = true;
    Set("k", "new");
    clock_.Advance(seconds(1));                        // exactly RefreshAfter old: due
    EXPECT_EQ(std::get<0>(Get(c, "k")).value, "old");  // answered at once
    // The initial load plus one refresh.
    ASSERT_TRUE(Eventually([&] { return calls_ == 2; }));
    EXPECT_EQ(c->RefreshesInFlight(), 1U);
    double throttled_before = M("loading_cache.refresh.throttled{}");
    // With two slots each lookup gets the spare slot, finds "k" already in flight and starts
    // nothing; with one slot it is turned away. Either way the old value is served and calls_
    // stays at 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<0>(Get(c, "k")).value, "old");
    EXPECT_EQ(calls_, 2);
    // With one slot, the slot is tried before the in-flight set: these count as throttled.
    EXPECT_EQ(M("loading_cache.refresh.throttled{}") - throttled_before, concurrency == 1 ? 3 : 0);
    std::string warning = lines_->First("skipping refresh for key due to concurrency limit");
    if (concurrency == 1) {
      EXPECT_NE(warning.find(R"("cache_key":{"Key":"k")"), std::string::npos) << warning;
    } else {
      EXPECT_EQ(warning, "");
    }
    gate_.Set();
    ASSERT_TRUE(Eventually([&] { return c->RefreshesInFlight() == 0; }));
    auto [e1, f1, err1] = Get(c, "k");
    EXPECT_EQ(e1.value, "new");
    EXPECT_EQ(e1.token, 0);  // Replace keeps the entry's token
  }
  // One successful refresh in each pass.
  EXPECT_EQ(M("loading_cache.refresh.completed{cache_name:agent_discoveryoutcome:success}"), 2);
}

// A refresh that began before its entry was dropped and loaded again does not overwrite the
// new entry with what it read: a topic deleted and made again would be served the old one.
TEST_F(LoadingCacheTest, RefreshOfADroppedEntryLeavesItsSuccessorAlone) {
  Set("k", "old");
  auto c = Make(LoadingCacheOptions{"c", {true, seconds(10), 2}, 0});
  auto [e0, f0, err0] = Get(c, "k");
  ASSERT_EQ(e0.value, "old");
  clock_.Advance(seconds(10));
  // Set only after the first load, so that it applies to the refresh.
  read_before_gate_ = true;
  gated_ = true;
  EXPECT_EQ(std::get<0>(Get(c, "k")).value, "old");  // its refresh reads "old" and waits
  ASSERT_TRUE(Eventually([&] { return calls_ == 2; }));
  // Clearing the flag lets the reload of "k" through; a load already waiting at the gate stays
  // there until gate_.Set().
  gated_ = false;
  read_before_gate_ = false;
  Set("k", "new");
  // Drops the entry while its refresh is pending, so the next lookup has to load again and stores
  // its result under a new token.
  c->DeleteToken(e0.token);
  auto [e1, f1, err1] = Get(c, "k");
  EXPECT_EQ(e1.value, "new");
  // The refresh now finishes with "old", but the entry it was started for is gone.
  // MapCache::ReplaceToken ignores a write whose token differs from the entry's.
  gate_.Set();
  ASSERT_TRUE(Eventually([&] { return c->RefreshesInFlight() == 0; }));
  auto [e2, f2, err2] = Get(c, "k");
  EXPECT_EQ(e2.value, "new");
  // The same token shows that the reloaded entry was left in place and not stored anew.
  EXPECT_EQ(e2.token, e1.token);
  // First load, refresh and reload; the last lookup came from the cache.
  EXPECT_EQ(calls_, 3);
}

TEST_F(LoadingCacheTest, FailedRefreshKeepsOldValueAndStaysDue) {
  Set("k", "old");
  auto c = Make({"c", {true, seconds(10), 2}, 0});
  ASSERT_EQ(std::get<0>(Get(c, "k")).value, "old");
  clock_.Advance(seconds(10));
  // From here on the loader fails, so the refresh started by the next lookup ends in an error.
  Fail("boom");
  EXPECT_EQ(std::get<0>(Get(c, "k")).value, "old");
  ASSERT_TRUE(Eventually(
      [&] { return M("loading_cache.refresh.completed{cache_name:coutcome:error}") == 1; }));
  ASSERT_TRUE(Eventually([&] { return c->RefreshesInFlight() == 0; }));
  std::string line = lines_->First("error refreshing cache value in background");
  EXPECT_NE(line.find("boom"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("Key":"k")"), std::string::npos) << line;
  // Still due: the next lookup starts another refresh, which answers "does not exist".
  Fail("");
  {
    std::lock_guard lock(mu_);
    answers_.clear();
  }
  // Due without any further clock advance, and still answered with the old value while the refresh
  // runs.
  EXPECT_EQ(std::get<0>(Get(c, "k")).value, "old");
  ASSERT_TRUE(Eventually(
      [&] { return M("loading_cache.refresh.completed{cache_name:coutcome:success}") == 1; }));
  ASSERT_TRUE(Eventually([&] { return c->RefreshesInFlight() == 0; }));
  // "Does not exist" is a valid refresh result: it counts as a success and replaces the old value.
  auto [e, found, err] = Get(c, "k");
  EXPECT_FALSE(found);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls_, 3);
}

TEST_F(LoadingCacheTest, PreloadManyBoundsConcurrencyAndReportsNoFailures) {
  auto c = Make(Named("c"));
  std::atomic<int> running{0}, peak{0};
  core::Event release;
  // A separate cache with its own loader, which records how many loads run at once; c serves only
  // the second half of the test.
  auto counting = LC::New(
      NewMapCache<LC::FutureT, std::string>(),
      [&](Context, const LCKey&) -> Task<Loaded<std::string>> {
        int now = running.fetch_add(1) + 1;
        int p = peak.load();
        // Raises peak to now unless another load has already stored more. A failed exchange
        // reloads p, so with now = 5 and another thread storing 6, p becomes 6 and the loop ends.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        co_await xsync::AwaitEvent(release, Context());
        running.fetch_sub(1);
        co_return Loaded<std::string>{"", false, Error("every load fails")};
      },
      instrumentation::Scope({}, metrics_, nullptr), Named("p"), clock_, ex_);
  std::vector<LCKey> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(LCKey{std::to_string(i)});
  std::promise<Error> p;
  auto f = p.get_future();
  // The closure refers to locals of this test, so the test must wait for f before they go out of
  // scope.
  asio::co_spawn(
      ex_.executor(),
      [&]() -> Task<void> { p.set_value(co_await counting->PreloadMany(Context(), keys)); },
      asio::detached);
  // Of 40 keys, 16 are loading and 24 wait for their turn, since no load can finish before release
  // is set.
  ASSERT_TRUE(Eventually([&] { return running == 16; }));
  EXPECT_EQ(f.wait_for(milliseconds(20)), std::future_status::timeout);
  release.Set();
  // Every load failed, yet the preload itself reports no error; the failures show only in the
  // outcome counter.
  EXPECT_FALSE(Ready(f));
  // Checked again after the other 24 loads have run, so the bound held throughout.
  EXPECT_EQ(peak.load(), 16);
  EXPECT_EQ(M("loading_cache_loader_outcome{cache_name:poutcome:error}"), 40);

  // Keys already held start nothing.
  Set("a", "1");
  Get(c, "a");
  int before = calls_;
  std::promise<Error> p2;
  auto f2 = p2.get_future();
  std::vector<LCKey> held = {LCKey{"a"}};
  asio::co_spawn(
      ex_.executor(),
      [&]() -> Task<void> { p2.set_value(co_await c->PreloadMany(Context(), held)); },
      asio::detached);
  EXPECT_FALSE(Ready(f2));
  EXPECT_EQ(calls_, before);
}

TEST_F(LoadingCacheTest, LoadLimitWaitEndsWithTheCallersContext) {
  LoadingCacheOptions opts = Named("limited");
  opts.MaxLoadConcurrency = 1;
  auto c = Make(opts);
  Set("a", "1");
  Set("b", "2");
  gated_ = true;
  auto first = StartGet(ex_, c, Context(), LCKey{"a"});
  // "a" must hold the only unit before "b" is looked up, or "b" could take it first.
  ASSERT_TRUE(Eventually([&] { return calls_ == 1; }));
  auto [ctx, cancel] = core::WithCancel(Context());
  auto blocked = StartGet(ex_, c, ctx, LCKey{"b"});
  EXPECT_EQ(blocked.wait_for(milliseconds(20)), std::future_status::timeout);
  cancel();
  auto [be, bfound, berr] = Ready(blocked);
  // Waiting for a unit obeys the caller's context, unlike a load that has already started.
  EXPECT_EQ(berr.message(), "error trying to acquire semaphore for LoadingCache: context canceled");
  // The loader was never entered for "b".
  EXPECT_EQ(calls_, 1);
  gate_.Set();
  EXPECT_EQ(std::get<0>(Ready(first)).value, "1");
  // Nothing was stored for b: it loads now that the unit is free.
  EXPECT_EQ(std::get<0>(Get(c, "b")).value, "2");
  EXPECT_EQ(calls_, 2);
}

TEST_F(LoadingCacheTest, DeleteTokenForcesReload) {
  Set("k", "v1");
  auto c = Make(Named("c"));
  auto [e, found, err] = Get(c, "k");
  ASSERT_TRUE(found);
  c->DeleteToken(12345);  // designates nothing
  // Deleting an unknown token leaves the entry alone, so this is a cache hit.
  EXPECT_EQ(std::get<0>(Get(c, "k")).value, "v1");
  EXPECT_EQ(calls_, 1);
  Set("k", "v2");
  c->DeleteToken(e.token);
  auto [e2, found2, err2] = Get(c, "k");
  EXPECT_EQ(e2.value, "v2");
  // MapCache numbers its Puts 0, 1, 2 and so on without reuse, so the reload gets 1 and the old
  // token 0 cannot remove it.
  EXPECT_EQ(e2.token, 1);
  EXPECT_EQ(calls_, 2);
}

}  // namespace
}  // namespace vt::cache
