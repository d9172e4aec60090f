// Costs of the shared resilience helpers on hot paths: LRU look-ups and stores, and breaker
// permits with outcome records, from 1 to 8 threads at once.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pkg/cache/lru_cache.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/ratelimit/circuit_breaker.h"
#include "pkg/ratelimit/ratelimiter.h"

namespace {

using vt::cache::Cache;
// Both the capacity given to the shared cache and the number of distinct keys looked up. BM_LRUPut
// uses keys up to twice this value, so a change here moves both benchmarks together.
constexpr int kKeys = 4096;

std::shared_ptr<Cache<int, int>>& SharedLRU() {
  // The function-local static is built once, by whichever thread arrives first, and filled with
  // keys 0 to 4095 before any caller gets it.
  static std::shared_ptr<Cache<int, int>> c = [] {
    auto r = vt::cache::NewLRUCache<int, int>(kKeys);
    std::shared_ptr<Cache<int, int>> s = std::move(*r);
    for (int i = 0; i < kKeys; ++i) s->Put(i, i);
    return s;
  }();
  return c;
}

void BM_LRUGet(benchmark::State& state) {
  auto& c = SharedLRU();
  // Each thread starts at its own offset, so that the threads don't walk the same keys in step:
  // thread 5 starts at 4985, which is key 889 after the modulo.
  int i = static_cast<int>(state.thread_index()) * 997;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->Get(i++ % kKeys));
  }
  // Every thread reports its own iterations and the library adds them up. With UseRealTime the
  // rate is that total over wall time, so contention shows as poor scaling.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUGet)->ThreadRange(1, 8)->UseRealTime();

void BM_LRUPut(benchmark::State& state) {
  auto& c = SharedLRU();
  // Twice as many keys as the capacity, so that half the stores evict.
  int i = static_cast<int>(state.thread_index()) * 997;
  for (auto _ : state) {
    c->Put(i % (2 * kKeys), i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUPut)->ThreadRange(1, 8)->UseRealTime();

vt::ratelimit::CircuitBreakerPtr& SharedBreaker() {
  // One breaker serves all the threads, which puts contention on its state into the measured cost.
  static vt::ratelimit::CircuitBreakerPtr cb = vt::ratelimit::NewDefaultCircuitBreaker(
      vt::instrumentation::Scope(vt::logging::Logger(), nullptr, nullptr), "bench");
  return cb;
}

void BM_BreakerPermitAndSuccess(benchmark::State& state) {
  auto& cb = SharedBreaker();
  for (auto _ : state) {
    vt::core::Error e = cb->TryAcquirePermitOrError();
    benchmark::DoNotOptimize(e);
    cb->RecordSuccess();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BreakerPermitAndSuccess)->ThreadRange(1, 8)->UseRealTime();

void BM_BreakerPermitOnly(benchmark::State& state) {
  auto& cb = SharedBreaker();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cb->TryAcquirePermitOrError());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BreakerPermitOnly)->ThreadRange(1, 8)->UseRealTime();

void BM_RateLimiterTryAcquire(benchmark::State& state) {
  // Static, so that all threads draw on the same limiter, while each has its own context. Items
  // count calls, whether or not they were granted.
  static auto rl = vt::ratelimit::NewLocalRateLimiter(1e12, 1'000'000);
  vt::core::Context ctx;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rl->TryAcquire(ctx));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateLimiterTryAcquire)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
