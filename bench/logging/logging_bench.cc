// The cost of one log line: formatting with the process attributes bound, and the disabled-level
// path that must stay a level comparison.

#include <benchmark/benchmark.h>

#include "pkg/instrumentation/types/span_context.h"
#include "pkg/logging/logger.h"

namespace {

using vt::core::Context;
namespace logging = vt::logging;

// Times the logger's own work with no output device behind it. Each benchmark hands ProcessLogger
// a CountingWriter, which drops the text and adds up its length, and keeps a shared pointer to it.
// The total gives one benchmark its throughput and mean line size, and shows in the disabled-level
// one that nothing was written.
class CountingWriter : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override { bytes += line.size(); }
  size_t bytes = 0;
};

// Fixed stamps and a fixed address keep these inputs the same on every host. The handler's
// threshold is LevelInfo, so Info lines are formatted and Debug lines are dropped.
logging::Logger ProcessLogger(std::shared_ptr<CountingWriter> w) {
  logging::SetBuildStamps({"3f2a9c1d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a39",
                           vt::core::WallTime(std::chrono::seconds(1700000000)), false, "linux",
                           "amd64"});
  logging::SetPrivateIPs(std::vector<std::string>{"10.0.12.34"});
  return logging::NewContextLogger(logging::ConfigureDefaultLoggerWithHandler(
      logging::NewJSONHandler(w, logging::JSONHandlerOptions{logging::LevelInfo})));
}

void BM_InfoLine(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  logging::Logger log = ProcessLogger(w).With(logging::Module("fetch"));
  Context ctx;
  for (auto _ : state) {
    log.Info(ctx, "fetched partition", "topic", "orders", "partition", 7, "bytes", int64_t{65536},
             logging::Duration(std::chrono::microseconds(1830)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(w->bytes));
  // Mean length of a line: 3000 bytes over 10 iterations give 300.
  state.counters["line_bytes"] = static_cast<double>(w->bytes) / state.iterations();
}
BENCHMARK(BM_InfoLine);

void BM_InfoLineInSpan(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  logging::Logger log = ProcessLogger(w);
  Context ctx = vt::instrumentation::types::WithActiveSpan(Context(), {123456789, 987654321});
  for (auto _ : state) log.Info(ctx, "request done", "api", "Produce", "error_code", 0);
}
BENCHMARK(BM_InfoLineInSpan);

void BM_DebugLineDisabled(benchmark::State& state) {
  auto w = std::make_shared<CountingWriter>();
  logging::Logger log = ProcessLogger(w);
  Context ctx;
  for (auto _ : state) log.Debug(ctx, "not written", "topic", "orders", "partition", 7);
  // Checked after the loop, so the test adds nothing to the timed path.
  if (w->bytes != 0) state.SkipWithError("a disabled line was written");
}
BENCHMARK(BM_DebugLineDisabled);

}  // namespace

BENCHMARK_MAIN();
