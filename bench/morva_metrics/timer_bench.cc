// One observation of a timer's sample (the summaries of the latency metrics take one for every
// transaction at every layer), once its reservoir is full, on the system clock.

#include "benchmark/benchmark.h"
#include "morva/internal/component/metrics/timer.h"

namespace {

void TimerUpdate(benchmark::State& state) {
  morva::component::metrics::Timer t;
  int64_t ns = 1000;
  for (int i = 0; i < 100000; ++i) t.Update(ns + i % 977);
  for (auto _ : state) {
    t.Update(ns);
    ns = ns * 7 % 100003 + 1000;
  }
  benchmark::DoNotOptimize(t.Snapshot().Count());
}
BENCHMARK(TimerUpdate);

}  // namespace

BENCHMARK_MAIN();
