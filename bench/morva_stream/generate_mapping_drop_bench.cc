// generate → mapping → drop through the real layers (the async reader over the generate input,
// a pool of processing pipelines, the async writer over the drop output), beside a bare loop that
// makes each document with the same generating mapping, maps it with MapPart and serialises it
// with AsBytes. Each run streams MORVA_BENCH_MESSAGES (default 1,000,000) seeded documents of
// about 1 KiB; the mapping renames fields, calls a string method and does arithmetic. The stream
// runs at `threads` 1 and at the default (one per CPU). The table at the end gives messages per
// second and the ratio of each stream run to the bare loop. Each stream run is repeated with
// `batch_size` 1 and 100, which shows what the hand-overs between the layers cost per batch, and
// with `auto_replay_nacks` on (the default) and off, which shows what the nack-replay layer costs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/ratio_reporter.h"
#include "morva/internal/component/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/input_generate.h"
#include "morva/internal/impl/pure/output_reject.h"
#include "morva/internal/impl/pure/processor_mapping.h"
#include "morva/internal/pipeline/pool.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "pkg/core/executor.h"

namespace {

using morva::docs::ParsedConfig;
using morva::value::Value;

int64_t Messages() {
  const char* n = std::getenv("MORVA_BENCH_MESSAGES");
  return n != nullptr ? std::atoll(n) : 1'000'000;
}

// About 1 KiB per document: a counter-seeded id and score, and a fixed text body.
std::string GeneratingMapping() {
  std::string body;
  for (int i = 0; body.size() < 900; ++i)
    body += "lorem ipsum dolor sit amet " + std::to_string(i) + " ";
  return "root.id = count(\"bench_docs\")\n"
         "root.name = \"user \" + root.id.string()\n"
         "root.score = root.id % 1000\n"
         "root.tags = [\"alpha\", \"beta\", \"gamma\"]\n"
         "root.body = \"" +
         body + "\"\n";
}

constexpr const char* kMapping =
    "root.user_id = this.id\n"
    "root.full_name = this.name.uppercase()\n"
    "root.score = this.score * 2 + 1\n"
    "root.tags = this.tags\n"
    "root.text = this.body\n";

const morva::tarquish::Environment& Env() {
  static const vt::core::Error started = morva::tarquish::Start(morva::tarquish::DefaultSteps());
  if (started) {
    std::fprintf(stderr, "start-up: %s\n", started.message().c_str());
    std::exit(1);
  }
  static const morva::tarquish::EnvironmentPtr env =
      morva::tarquish::Environment::GlobalEnvironment();
  return *env;
}

void BM_BareMapPartLoop(benchmark::State& state) {
  auto gen = Env().NewMapping(GeneratingMapping());
  auto map = Env().NewMapping(kMapping);
  if (!gen.ok() || !map.ok()) {
    state.SkipWithError("mappings do not parse");
    return;
  }
  const int64_t n = Messages();
  size_t bytes = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      morva::message::Batch empty;
      auto doc = (*gen)->MapPart(0, empty);
      morva::message::Batch one;
      one.Append(std::move(**doc));
      auto out = (*map)->MapPart(0, one);
      bytes += (*out)->AsBytes().size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Stream(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int64_t batch_size = state.range(1);
  const bool replay = state.range(2) != 0;
  const int64_t n = Messages();
  auto obs = morva::component::NoopObservability();
  for (auto _ : state) {
    auto with_mapping = morva::value::DecodeJSON(
        "{\"mapping\":" + *morva::value::EncodeJSON(Value::String(GeneratingMapping())) +
        ",\"interval\":\"\",\"count\":" + std::to_string(n) + ",\"batch_size\":" +
        std::to_string(batch_size) + ",\"auto_replay_nacks\":" + (replay ? "true" : "false") + "}");
    ParsedConfig conf = morva::docs::ParsedConfigFromAny(
                            morva::impl::pure::GenerateInputSpec().Config, *with_mapping)
                            .first;
    auto in = morva::impl::pure::NewGenerateInput(conf, obs, Env());
    auto proc =
        morva::impl::pure::NewMappingProcessor(ParsedConfig(Value::String(kMapping)), obs, Env());
    auto out = morva::impl::pure::NewDropOutput(ParsedConfig(Value::MakeObject()), obs);
    if (!in.ok() || !proc.ok() || !out.ok()) {
      state.SkipWithError("components do not build");
      return;
    }
    auto pool = morva::pipeline::NewPool(threads, obs->Logger(), {*proc});
    (void)pool->Consume((*in)->TransactionChan());
    (void)(*out)->Consume(pool->TransactionChan());
    (void)vt::core::RunSync((*out)->WaitForClose(vt::core::Context()));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_BareMapPartLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Stream)
    ->ArgsProduct({{1, 0}, {1, 100}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

class Reporter final : public vt::bench::RatioReporter {
  void PrintRatios() override {
    const double n = static_cast<double>(Messages());
    const double bare = Time("BM_BareMapPartLoop/iterations:1/real_time");
    auto rate = [n](double ms) { return ms > 0 ? n / (ms / 1000.0) : 0; };
    std::printf("\n%-76s %14s %10s\n", "", "messages/s", "x bare");
    std::printf("%-76s %14.0f %10s\n", "bare MapPart + AsBytes loop", rate(bare), "1.00");
    for (const char* threads : {"1", "0"}) {
      for (const char* batch : {"1", "100"}) {
        for (const char* replay : {"1", "0"}) {
          const double t = Time(std::string("BM_Stream/") + threads + "/" + batch + "/" + replay +
                                "/iterations:1/real_time");
          if (t <= 0) continue;
          std::printf(
              "%-76s %14.0f %10.2f\n",
              (std::string("generate -> mapping -> drop, threads ") + threads + ", batch_size " +
               batch + ", auto_replay_nacks " + (replay[0] == '1' ? "true" : "false"))
                  .c_str(),
              rate(t), bare / t);
        }
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
