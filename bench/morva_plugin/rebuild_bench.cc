// SetYAML → Build → Run → Stop cycles of one stream builder over a configuration of 50
// components (a `generate` input, 48 `mapping` processors, a `drop` output), as managed
// pipelines rebuild theirs. One run prints every figure:
//
// 1. Outputs first: one cycle runs the configuration with a counting output in place of `drop`
//    until the input ends, and every message must have gone through all 48 mappings.
// 2. Cycles per second over MORVA_BENCH_CYCLES (1,000) cycles after MORVA_BENCH_WARMUP (100).
// 3. Resident memory (/proc/self/stat) and the heap in use (mallinfo2) sampled every 100
//    cycles: every cycle closes what it made, so both stay flat.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/morva_plugin/bench_util.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/service/stream.h"
#include "pkg/core/executor.h"
#include "pkg/core/shutdown.h"
#include "pkg/instrumentation/prom/process_collector.h"

namespace {

using morva::pub::service::StreamBuilder;
using vt::core::Context;
using vt::core::Error;

constexpr int kMappings = 48;

using bench::EnvCount;
using bench::Fail;

// Each mapping adds one to `hops`, so a message that went through all of them carries 48.
std::string Config(const std::string& output) {
  std::string y =
      "logger:\n"
      "  level: NONE\n"
      "input:\n"
      "  generate:\n"
      "    mapping: 'root = {\"hops\": 0}'\n"
      "    interval: ''\n"
      "    count: 5\n"
      "pipeline:\n"
      "  threads: 1\n"
      "  processors:\n";
  for (int i = 0; i < kMappings; i++) y += "    - mapping: 'root.hops = this.hops + 1'\n";
  y += "output:\n" + output;
  return y;
}

int64_t ResidentBytes() {
  auto st = vt::instrumentation::prom::ReadProcStat("/proc/self/stat");
  return st ? static_cast<int64_t>(st->resident_bytes) : 0;
}

int64_t HeapInUse() { return static_cast<int64_t>(mallinfo2().uordblks); }

// One cycle: the text set, a stream built, started and stopped.
void Cycle(StreamBuilder& b, const std::string& text, const Context& started) {
  if (Error e = b.SetYAML(text)) Fail("SetYAML: " + e.message());
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) Fail("Build: " + s.error().message());
  // An ended context: Run starts the stream and returns at once.
  (void)vt::core::RunSync((*s)->Run(started));
  if (Error e = vt::core::RunSync((*s)->Stop(Context::Background()))) Fail("Stop: " + e.message());
}

// Counts what it is given and keeps the first message that is not the expected text.
class CheckOutput final : public morva::pub::service::Output {
 public:
  vt::core::Task<Error> Connect(Context) override { co_return Error(); }
  vt::core::Task<Error> Write(Context, morva::pub::service::Message m) override {
    if (m.AsBytes() != Expected() && wrong.empty()) wrong = std::string(m.AsBytes());
    written++;
    co_return Error();
  }
  vt::core::Task<Error> Close(Context) override { co_return Error(); }
  static std::string Expected() { return "{\"hops\":" + std::to_string(kMappings) + "}"; }

  std::atomic<int64_t> written{0};
  std::string wrong;  // written by the one write in flight
};

std::shared_ptr<CheckOutput> check;

// One run to the end of its input through the check output: every message went through all 48
// mappings.
void CompareOutputs() {
  check = std::make_shared<CheckOutput>();
  Error reg = morva::pub::service::GlobalEnvironment()->RegisterOutput(
      "bench_check", morva::pub::service::NewConfigSpec(),
      [](const morva::pub::service::ParsedConfig&, morva::pub::service::Resources)
          -> vt::core::Result<morva::pub::service::OutputWithMaxInFlight> {
        return morva::pub::service::OutputWithMaxInFlight{check, 1};
      });
  if (reg) Fail(reg.message());
  StreamBuilder b;
  if (Error e = b.SetYAML(Config("  bench_check: {}\n"))) Fail("SetYAML: " + e.message());
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) Fail("Build: " + s.error().message());
  if (Error e = vt::core::RunSync((*s)->Run(Context::Background()))) Fail("Run: " + e.message());
  if (check->written != 5) Fail("wrote " + std::to_string(check->written.load()) + " of 5");
  if (!check->wrong.empty()) Fail("wrote " + check->wrong + ", not " + CheckOutput::Expected());
  std::printf("outputs: 5 of 5 messages carry %s\n", CheckOutput::Expected().c_str());
}

}  // namespace

int main() {
  if (Error e = morva::tarquish::Start(morva::tarquish::DefaultSteps())) Fail(e.message());
  if (Error e = morva::impl::pure::RegisterPure(*morva::pub::service::GlobalEnvironment()))
    Fail(e.message());
  const int64_t cycles = EnvCount("MORVA_BENCH_CYCLES", 1000);
  const int64_t warmup = EnvCount("MORVA_BENCH_WARMUP", 100);

  CompareOutputs();

  const std::string text = Config("  drop: {}\n");
  std::pair<Context, vt::core::CancelFunc> ended = vt::core::WithCancel(Context::Background());
  ended.second();
  const Context& started = ended.first;
  StreamBuilder b;
  for (int64_t i = 0; i < warmup; i++) Cycle(b, text, started);

  std::vector<std::pair<int64_t, int64_t>> samples;  // resident, heap
  samples.emplace_back(ResidentBytes(), HeapInUse());
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 1; i <= cycles; i++) {
    Cycle(b, text, started);
    if (i % 100 == 0) samples.emplace_back(ResidentBytes(), HeapInUse());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf(
      "%d-component configuration, %lld cycles after %lld warm-up: %.1f cycles/s (%.2f ms each)\n",
      kMappings + 2, static_cast<long long>(cycles), static_cast<long long>(warmup),
      static_cast<double>(cycles) / secs, secs * 1000 / static_cast<double>(cycles));
  std::printf("cycle  resident MiB  heap in use MiB\n");
  for (size_t i = 0; i < samples.size(); i++) {
    std::printf("%5zu  %12.1f  %15.2f\n", i * 100,
                static_cast<double>(samples[i].first) / (1 << 20),
                static_cast<double>(samples[i].second) / (1 << 20));
  }
  const double per_cycle_heap =
      static_cast<double>(samples.back().second - samples.front().second) /
      static_cast<double>(cycles);
  const double per_cycle_rss = static_cast<double>(samples.back().first - samples.front().first) /
                               static_cast<double>(cycles);
  std::printf("growth per cycle: resident %.0f bytes, heap %.0f bytes\n", per_cycle_rss,
              per_cycle_heap);
  vt::core::ShutdownProcessRuntime();
  return 0;
}
