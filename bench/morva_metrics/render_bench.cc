// Renders the text exposition of a `prometheus` exporter holding 10,000 series: 100 counter
// families of 100 labelled series each (the `bytes` counter is the size of one render), and the
// same with summaries, whose quantiles are computed at each render.

#include <string>

#include "benchmark/benchmark.h"
#include "morva/internal/impl/prometheus/exporter.h"
#include "morva/internal/value/json.h"

namespace {

using namespace morva;

std::shared_ptr<pub::service::MetricsExporter> Exporter() {
  auto v = value::DecodeJSON("{}");
  auto c = docs::ParsedConfigFromAny(impl::prometheus::PrometheusMetricsSpec().Config, *v);
  return *impl::prometheus::FromParsed(c.first, pub::service::Logger());
}

// Renders the exposition once per iteration; `bytes` is the size of one render.
void Render(benchmark::State& state, pub::service::MetricsExporter& e) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = impl::prometheus::Exposition(e);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["series"] = 10000;
}

void BM_RenderCounters(benchmark::State& state) {
  auto e = Exporter();
  for (int f = 0; f < 100; ++f) {
    auto ctor = e->NewCounterCtor("family_" + std::to_string(f) + "_total", {"path", "label"});
    for (int s = 0; s < 100; ++s)
      ctor({"root.pipeline.processors." + std::to_string(s), "x"})->Incr(s);
  }
  Render(state, *e);
}
BENCHMARK(BM_RenderCounters)->Unit(benchmark::kMillisecond);

void BM_RenderSummaries(benchmark::State& state) {
  auto e = Exporter();
  for (int f = 0; f < 100; ++f) {
    auto ctor = e->NewTimerCtor("latency_" + std::to_string(f), {"path"});
    for (int s = 0; s < 100; ++s) {
      auto t = ctor({"p" + std::to_string(s)});
      for (int i = 0; i < 50; ++i) t->Timing(1000 * (i + 1));
    }
  }
  Render(state, *e);
}
BENCHMARK(BM_RenderSummaries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
