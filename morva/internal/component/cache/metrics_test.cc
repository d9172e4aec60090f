/*
 * Drives the cache and rate limit metrics wrappers over mocks, or over a cache whose operations
 * fail, and reads the counters and timings back from a local metrics store. The cache cases are a
 * table: each names an operation, the counters it must leave non-zero and the timing that must
 * hold its one sample. Each case builds its own store, inner component and wrapper, so no count
 * carries over to the next. The remaining checks cover what must stay unchanged: results returned
 * through the wrapper, and counters across a Close.
 */
#include "morva/internal/component/cache/metrics.h"

#include <gtest/gtest.h>

#include "morva/internal/component/component.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/ratelimit/metrics.h"
#include "morva/internal/manager/mock/manager.h"

namespace morva::component {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::RunSync;
using vt::core::Task;

// A cache whose every write fails with a plain error, over the mock's get semantics.
class Failing final : public cache::V1 {
 public:
  Task<Error> Add(Context, std::string, std::string, std::optional<vt::core::Duration>) override {
    co_return Error("disk on fire");
  }
  // Close succeeds even here. AddMulti has no override, so the one V1 supplies is used.
  Task<Error> Close(Context) override { co_return Error(); }
  Task<Error> Delete(Context, std::string) override { co_return Error("disk on fire"); }
  Task<vt::core::Result<std::string>> Get(Context, std::string) override {
    co_return Error("disk on fire");
  }
  Task<Error> Set(Context, std::string, std::string, std::optional<vt::core::Duration>) override {
    co_return Error("disk on fire");
  }
  Task<Error> SetMulti(Context, std::map<std::string, cache::TTLItem>) override {
    co_return Error("disk on fire");
  }
};

// Builds n distinct keys, "k0" up to "k" followed by n - 1, so Items(3) holds k0, k1 and k2.
// Items(0) is an empty map, the input for the empty SetMulti case.
std::map<std::string, cache::TTLItem> Items(int n) {
  std::map<std::string, cache::TTLItem> out;
  for (int i = 0; i < n; ++i) out["k" + std::to_string(i)] = cache::TTLItem{"v", std::nullopt};
  return out;
}

// Counters go by item and latency goes by call. SetMulti of three keys on the failing cache must
// add 3 to the error row but only one timing sample, and an empty SetMulti must add no count yet
// still leave one sample.
TEST(CacheMetricsTest, EachOperationCountsOneRowAndOneLatencySample) {
  struct Case {
    std::string name;
    bool failing;
    std::function<Task<Error>(cache::V1&)> op;
    std::map<std::string, int64_t> counters;  // only these are non-zero
    // Key of the one timing that must hold a sample; the others reported must hold none.
    std::string latency;
  };
  auto get = [](std::string key) {
    return [key](cache::V1& c) -> Task<Error> {
      // The coroutine is a captureless lambda that takes the cache and key as parameters.
      // Parameters are kept in the coroutine frame, while captures would live in the closure
      // object and dangle if it were destroyed before the coroutine finished.
      return [](cache::V1& c, std::string k) -> Task<Error> {
        vt::core::Result<std::string> r = co_await c.Get(Context(), k);
        // The value is dropped and a failure is handed on, so a missing key makes this operation
        // return an error too.
        co_return r.ok() ? Error() : r.error();
      }(c, key);
    };
  };
  // "present" is seeded in the mock, so this is a duplicate there; the failing cache answers with
  // its plain error instead.
  auto add = [](cache::V1& c) { return c.Add(Context(), "present", "x", std::nullopt); };
  auto set = [](cache::V1& c) { return c.Set(Context(), "k", "x", std::nullopt); };
  auto del = [](cache::V1& c) { return c.Delete(Context(), "present"); };
  auto multi3 = [](cache::V1& c) { return c.SetMulti(Context(), Items(3)); };
  auto multi0 = [](cache::V1& c) { return c.SetMulti(Context(), Items(0)); };
  // A present key, a new one and the new one again: two duplicates and one success.
  auto add_multi = [](cache::V1& c) -> Task<Error> {
    return [](cache::V1& c) -> Task<Error> {
      std::vector<cache::KeyedItem> items = {{"present", "x", std::nullopt},
                                             {"fresh", "x", std::nullopt},
                                             {"fresh", "y", std::nullopt}};
      std::vector<Error> errs = co_await c.AddMulti(Context(), std::move(items));
      // Only the number of results is checked here. How each item ended is checked through the
      // counters: 2 duplicates and 1 success on the mock, 3 errors on the failing cache.
      co_return errs.size() == 3 ? Error() : Error("wrong number of results");
    }(c);
  };
  const std::string get_l = "cache_latency_ns{operation=\"get\"}";
  const std::string set_l = "cache_latency_ns{operation=\"set\"}";
  std::vector<Case> cases = {
      {"get hit", false, get("present"), {{"cache_success{operation=\"get\"}", 1}}, get_l},
      {"get missing", false, get("absent"), {{"cache_not_found{operation=\"get\"}", 1}}, get_l},
      {"get failing", true, get("absent"), {{"cache_error{operation=\"get\"}", 1}}, get_l},
      {"add duplicate",
       false,
       add,
       {{"cache_duplicate{operation=\"add\"}", 1}},
       "cache_latency_ns{operation=\"add\"}"},
      {"add failing",
       true,
       add,
       {{"cache_error{operation=\"add\"}", 1}},
       "cache_latency_ns{operation=\"add\"}"},
      {"add multi",
       false,
       add_multi,
       {{"cache_duplicate{operation=\"add\"}", 2}, {"cache_success{operation=\"add\"}", 1}},
       "cache_latency_ns{operation=\"add\"}"},
      {"add multi failing",
       true,
       add_multi,
       {{"cache_error{operation=\"add\"}", 3}},
       "cache_latency_ns{operation=\"add\"}"},
      {"set", false, set, {{"cache_success{operation=\"set\"}", 1}}, set_l},
      {"set multi failing", true, multi3, {{"cache_error{operation=\"set\"}", 3}}, set_l},
      {"set multi empty", false, multi0, {}, set_l},
      {"delete",
       false,
       del,
       {{"cache_success{operation=\"delete\"}", 1}},
       "cache_latency_ns{operation=\"delete\"}"},
      {"delete failing",
       true,
       del,
       {{"cache_error{operation=\"delete\"}", 1}},
       "cache_latency_ns{operation=\"delete\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = metrics::NewLocal();
    manager::mock::CacheItems items{{"present", {"v", std::nullopt}}};
    // The first arm is converted explicitly because shared pointers to two unrelated classes have
    // no common type for the conditional operator.
    cache::V1Ptr inner = c.failing ? cache::V1Ptr(std::make_shared<Failing>())
                                   : std::make_shared<manager::mock::Cache>(items);
    cache::V1Ptr wrapped = cache::MetricsForCache(inner, local);
    Error opErr = RunSync(c.op(*wrapped));
    // The prefix matches both AddMulti cases, whose operation fails only on a wrong result count.
    // Other cases may return an error by design, such as a duplicate or a missing key, so theirs
    // is not checked.
    if (c.name.starts_with("add multi")) EXPECT_FALSE(opErr) << opErr.message();
    std::map<std::string, int64_t> nonzero;
    for (const auto& [k, v] : local->GetCounters()) {
      // Rows at zero are dropped, so the map comparison below catches an unexpected count as well
      // as a missing one.
      if (v != 0) nonzero[k] = v;
    }
    EXPECT_EQ(nonzero, c.counters);
    auto timings = local->GetTimings();
    // Checked before the loop, which would pass without ever meeting the expected key if that
    // timing were absent.
    ASSERT_EQ(timings.count(c.latency), 1u);
    for (const auto& [k, t] : timings) EXPECT_EQ(t.Count(), k == c.latency ? 1 : 0) << k;
  }
}

TEST(CacheMetricsTest, ResultsPassThroughAndCloseRecordsNothing) {
  auto local = metrics::NewLocal();
  manager::mock::CacheItems items{{"present", {"v", std::nullopt}}};
  cache::V1Ptr wrapped =
      cache::MetricsForCache(std::make_shared<manager::mock::Cache>(items), local);
  // The wrapper must hand back an error that still matches the sentinel, since callers branch on
  // it with Is.
  EXPECT_TRUE(vt::core::Is(RunSync(wrapped->Add(Context(), "present", "x", std::nullopt)),
                           ErrKeyAlreadyExists()));
  // Still the seeded value: the refused Add did not replace it with "x".
  EXPECT_EQ(*RunSync(wrapped->Get(Context(), "present")), "v");
  // Taken after the Add and the Get, so a difference later can only come from Close.
  auto before = local->GetCounters();
  EXPECT_FALSE(RunSync(wrapped->Close(Context())));
  EXPECT_EQ(local->GetCounters(), before);
}

TEST(RateLimitMetricsTest, CheckedTriggeredAndErrorRows) {
  struct Case {
    std::string name;
    // What the mock limiter returns: zero grants the access, a positive duration is the wait, an
    // error means the check itself failed.
    vt::core::Result<vt::core::Duration> answer;
    // An access is counted as checked whatever its outcome; a refusal or an error adds one more
    // row beside it.
    int64_t checked, triggered, errors;
  };
  std::vector<Case> cases = {
      {"granted", vt::core::Duration::zero(), 1, 0, 0},
      {"refused", std::chrono::milliseconds(5), 1, 1, 0},
      {"failed", Error("limiter down"), 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = metrics::NewLocal();
    auto answer = c.answer;
    ratelimit::V1Ptr wrapped = ratelimit::MetricsForRateLimit(
        std::make_shared<manager::mock::RateLimit>([answer](const Context&) { return answer; }),
        local);
    vt::core::Result<vt::core::Duration> got = RunSync(wrapped->Access(Context()));
    EXPECT_EQ(got.ok(), c.answer.ok());
    // The duration may be read only from a successful result, so the failed case stops at
    // comparing ok().
    if (got.ok()) {
      EXPECT_EQ(*got, *c.answer);
    }
    auto counters = local->GetCounters();
    EXPECT_EQ(counters["rate_limit_checked"], c.checked);
    EXPECT_EQ(counters["rate_limit_triggered"], c.triggered);
    EXPECT_EQ(counters["rate_limit_error"], c.errors);
    // Close must succeed and leave the checked count as it was.
    EXPECT_FALSE(RunSync(wrapped->Close(Context())));
    EXPECT_EQ(local->GetCounters()["rate_limit_checked"], c.checked);
  }
}

}  // namespace
}  // namespace morva::component
