// Counter increments of the in-memory metrics back end: one shared counter updated from 1 and 8
// threads (a single atomic add each), and the cost of fetching a labelled family member, which
// builds the path and looks it up under the back end's mutex.

#include <benchmark/benchmark.h>

#include "morva/internal/component/metrics/local.h"

namespace {

namespace metrics = morva::component::metrics;

metrics::Local& Shared() {
  static metrics::Local local;
  return local;
}

void BM_LocalCounterIncr(benchmark::State& state) {
  metrics::StatCounterPtr c = Shared().GetCounter("input_received");
  for (auto _ : state) c->Incr(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalCounterIncr)->Threads(1)->Threads(8)->UseRealTime();

void BM_LocalGaugeSet(benchmark::State& state) {
  metrics::StatGaugePtr g = Shared().GetGauge("buffer_size");
  int64_t i = 0;
  for (auto _ : state) g->Set(++i);
}
BENCHMARK(BM_LocalGaugeSet)->Threads(1)->Threads(8)->UseRealTime();

void BM_LocalTimerTiming(benchmark::State& state) {
  metrics::StatTimerPtr t = Shared().GetTimer("output_latency_ns");
  int64_t i = 0;
  for (auto _ : state) t->Timing(++i % 100000);
}
BENCHMARK(BM_LocalTimerTiming)->Threads(1)->Threads(8)->UseRealTime();

void BM_LocalFamilyWith(benchmark::State& state) {
  metrics::StatCounterVecPtr v = Shared().GetCounterVec("output_sent", {"label", "path"});
  for (auto _ : state) benchmark::DoNotOptimize(v->With({"kafka_out", "root.output"}));
}
BENCHMARK(BM_LocalFamilyWith);

}  // namespace

BENCHMARK_MAIN();
