// The runtime's `mapping` processor beside a plug-in copy of it (plugin_mapping.*, written
// against morva/public/ alone) in the same stream: `generate` (seeded documents of about 1 KiB)
// → the processor → an output, `threads` 1, built by the public stream builder. One run prints
// every figure:
//
// 1. Outputs first: MORVA_BENCH_COMPARE (10,000) documents through each processor into a
//    collecting output; both must write the same bytes in the same order, else the run stops
//    with the first difference.
// 2. Throughput on MORVA_BENCH_MESSAGES (1,000,000) documents through each into `drop` (built as
//    the runtime builds it, stamping its first and last message), in MORVA_BENCH_ROUNDS (100)
//    pairs of rounds after a round of each not counted. Pairs alternate which goes first; each
//    round is timed from its first message out to its last, so a stream's start, stop and
//    teardown fall outside. The plug-in's rate as a share of the runtime's is taken pair by pair
//    and printed as the median of the pairs, their middle half and their range (aim 0.95), from
//    the CPU time of the round (a loaded machine stretches it less) and from the wall time.
//
// Short rounds in many pairs, not a few long ones: the speed of this machine's CPUs jumps
// between two levels almost 2x apart several times a second, with nothing to see in the
// guest (no steal, faults, migrations or extra switches); a long round takes in a different mix
// of both on each side, while two adjacent short rounds mostly share one level.
// MORVA_BENCH_EACH=1 prints every pair.
//
// MORVA_BENCH_ONLY=mapping (or plugin_mapping) runs only that processor's rounds, to profile one
// road alone; the share is then not printed.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/median.h"
#include "bench/morva_plugin/bench_util.h"
#include "bench/morva_plugin/plugin_mapping.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/stream.h"
#include "pkg/core/executor.h"
#include "pkg/core/shutdown.h"

namespace {

namespace service = morva::pub::service;
using vt::core::Context;
using vt::core::Error;

using bench::EnvCount;
using bench::Fail;
using vt::bench::Median;

// About 1 KiB per document: an order number from the run's own counter (so every run makes the
// same documents from 1), a customer, prices and a fixed note of 900 bytes.
std::string Generating(const std::string& counter) {
  std::string note;
  while (note.size() < 900) note += "abcdefghij";
  return "root.order = count(\"" + counter +
         "\")\n"
         "root.customer = {\"first\": \"ann\", \"last\": \"buyer \" + root.order.string()}\n"
         "root.price = root.order % 97\n"
         "root.qty = root.order % 7 + 1\n"
         "root.note = \"" +
         note + "\"\n";
}

constexpr const char* kMapping =
    "root.order_id = this.order\n"
    "root.customer = (this.customer.first + \" \" + this.customer.last).uppercase()\n"
    "root.total = this.price * this.qty + 5\n"
    "root.note = this.note\n";

// YAML block scalar lines, indented by n.
std::string Indented(const std::string& text, int n) {
  std::string out, pad(static_cast<size_t>(n), ' ');
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out += pad + text.substr(at, nl - at) + "\n";
    at = nl + 1;
  }
  return out;
}

std::string Config(const std::string& processor, const std::string& counter, int64_t n,
                   const std::string& output) {
  return "logger:\n"
         "  level: NONE\n"
         "input:\n"
         "  generate:\n"
         "    interval: ''\n"
         "    count: " +
         std::to_string(n) +
         "\n"
         "    mapping: |\n" +
         Indented(Generating(counter), 6) +
         "pipeline:\n"
         "  threads: 1\n"
         "  processors:\n"
         "    - " +
         processor + ": |\n" + Indented(kMapping, 8) + "output:\n" + output;
}

// Keeps every message written, in order (one write in flight).
class Collect final : public service::Output {
 public:
  vt::core::Task<Error> Connect(Context) override { co_return Error(); }
  vt::core::Task<Error> Write(Context, service::Message m) override {
    std::lock_guard lock(mu);
    got.emplace_back(m.AsBytes());
    co_return Error();
  }
  vt::core::Task<Error> Close(Context) override { co_return Error(); }
  std::mutex mu;
  std::vector<std::string> got;
};

std::shared_ptr<Collect> collecting;

// When a round's output saw a message: the wall clock and the CPU time of the process, which
// during a round is the stream's own (nothing else runs then).
struct Stamp {
  std::chrono::steady_clock::time_point wall;
  double cpu = 0;
};

Stamp Now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return {std::chrono::steady_clock::now(),
          static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9};
}

// What a round's output saw: the first message out and the last one, so the round is timed over
// the messages alone, without the stream's start, its stop or the teardown of an earlier round.
struct Window {
  int64_t expect = 0;
  int64_t seen = 0;
  int64_t first_batch = 0;
  Stamp first, last;
};

// `drop` built as the runtime builds it (the same writer, one write in flight, answered at once)
// that also stamps the window; the writer calls it from one write at a time.
class StampingDrop final : public morva::component::output::AsyncSink {
 public:
  explicit StampingDrop(std::shared_ptr<Window> w) : w_(std::move(w)) {}
  vt::core::Task<Error> Connect(Context) override { co_return Error(); }
  vt::core::Task<Error> WriteBatch(Context ctx, morva::message::Batch batch) override {
    co_return *WriteBatchNow(ctx, batch);
  }
  std::optional<Error> WriteBatchNow(const Context&, const morva::message::Batch& b) override {
    const int64_t n = static_cast<int64_t>(b.Len());
    if (w_->seen == 0) {
      w_->first = Now();
      w_->first_batch = n;
    }
    w_->seen += n;
    if (w_->seen == w_->expect) w_->last = Now();
    return Error();
  }
  vt::core::Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::shared_ptr<Window> w_;
};

std::shared_ptr<Window> timing;

struct Took {
  double wall = 0, cpu = 0;  // seconds a message
};

void RunStream(const std::string& yaml) {
  service::StreamBuilder b;
  if (Error e = b.SetYAML(yaml)) Fail("SetYAML: " + e.message());
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) Fail("Build: " + s.error().message());
  if (Error e = vt::core::RunSync((*s)->Run(Context::Background()))) Fail("Run: " + e.message());
}

// One round of n messages through the processor into the stamping drop; the time a message took
// between the first message out and the last (n - 1 messages when they come one a batch).
Took Round(const std::string& processor, const std::string& counter, int64_t n) {
  timing = std::make_shared<Window>();
  timing->expect = n;
  RunStream(Config(processor, counter, n, "  bench_drop: {}\n"));
  const Window& w = *timing;
  const int64_t timed = w.expect - w.first_batch;
  if (w.seen != n || timed < 1)
    Fail(processor + " wrote " + std::to_string(w.seen) + " of " + std::to_string(n));
  return {std::chrono::duration<double>(w.last.wall - w.first.wall).count() / timed,
          (w.last.cpu - w.first.cpu) / timed};
}

std::vector<std::string> Collected(const std::string& processor, int64_t n) {
  collecting = std::make_shared<Collect>();
  RunStream(Config(processor, "compare_" + processor, n, "  bench_collect: {}\n"));
  return std::move(collecting->got);
}

void CompareOutputs(int64_t n) {
  const std::vector<std::string> inner = Collected("mapping", n);
  const std::vector<std::string> plugin = Collected("plugin_mapping", n);
  if (inner.size() != static_cast<size_t>(n) || plugin.size() != inner.size())
    Fail("wrote " + std::to_string(inner.size()) + " and " + std::to_string(plugin.size()) +
         " of " + std::to_string(n));
  // The mapping ran (a failed one would pass its input on unchanged on both sides).
  if (inner[0].find("\"order_id\":1") == std::string::npos ||
      inner[0].find("ANN BUYER 1") == std::string::npos)
    Fail("the first message was not mapped: " + inner[0]);
  for (size_t i = 0; i < inner.size(); i++) {
    if (inner[i] != plugin[i])
      Fail("message " + std::to_string(i) + ": " + inner[i] + " against " + plugin[i]);
  }
  std::printf("outputs: %lld messages, the same bytes from both processors\n",
              static_cast<long long>(n));
}

// The q-quantile of the values, between the nearest two.
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// The plug-in's rate as a share of the runtime's, pair by pair: the median, the middle half and
// the range.
void PrintShares(const char* what, const std::vector<Took>& inner, const std::vector<Took>& plugin,
                 double Took::*field) {
  std::vector<double> shares, inner_rates, plugin_rates;
  for (size_t i = 0; i < inner.size(); i++) {
    shares.push_back(inner[i].*field / (plugin[i].*field));
    inner_rates.push_back(1 / (inner[i].*field));
    plugin_rates.push_back(1 / (plugin[i].*field));
  }
  std::printf(
      "%s: mapping %.0f/s, plugin_mapping %.0f/s (medians); plugin ÷ mapping %.3f x, middle "
      "half %.3f-%.3f x, pairs %.3f-%.3f x\n",
      what, Median(inner_rates), Median(plugin_rates), Median(shares), Quantile(shares, 0.25),
      Quantile(shares, 0.75), Quantile(shares, 0), Quantile(shares, 1));
}

Error RegisterBenchOutputs(service::Environment& env) {
  VT_RETURN_IF_ERROR(env.RegisterOutput("bench_collect", service::NewConfigSpec(),
                                        [](const service::ParsedConfig&, service::Resources)
                                            -> vt::core::Result<service::OutputWithMaxInFlight> {
                                          return service::OutputWithMaxInFlight{collecting, 1};
                                        }));
  return env.RegisterBatchOutput(
      "bench_drop", service::NewConfigSpec(),
      [](const service::ParsedConfig&,
         service::Resources res) -> vt::core::Result<service::BatchOutputWithPolicy> {
        service::BatchOutputWithPolicy o;
        o.output = service::UnwrapInternalOutput(morva::component::output::NewAsyncWriter(
            "drop", 1, std::make_shared<StampingDrop>(timing), service::InternalManagement(res)));
        return o;
      });
}

}  // namespace

int main() {
  if (Error e = morva::tarquish::Start(morva::tarquish::DefaultSteps())) Fail(e.message());
  const service::EnvironmentPtr& env = service::GlobalEnvironment();
  if (Error e = morva::impl::pure::RegisterPure(*env)) Fail(e.message());
  if (Error e = bench::RegisterPluginMapping(*env)) Fail(e.message());
  if (Error e = RegisterBenchOutputs(*env)) Fail(e.message());
  const int64_t n = EnvCount("MORVA_BENCH_MESSAGES", 1'000'000);
  const int64_t compare_n = EnvCount("MORVA_BENCH_COMPARE", 10'000);

  CompareOutputs(compare_n);

  const int64_t pairs = std::max<int64_t>(1, EnvCount("MORVA_BENCH_ROUNDS", 100));
  const int64_t per_round = std::max<int64_t>(2, n / pairs);
  const char* only_env = std::getenv("MORVA_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  if (!only.empty() && only != "mapping" && only != "plugin_mapping")
    Fail("MORVA_BENCH_ONLY names mapping or plugin_mapping, not " + only);
  const bool run_inner = only != "plugin_mapping", run_plugin = only != "mapping";

  // A round of each first, not counted: the first long run of a road pays for its caches, its
  // heap and its branch history.
  const int64_t warm = std::max<int64_t>(per_round, 50'000);
  if (run_inner) Round("mapping", "warm_mapping", warm);
  if (run_plugin) Round("plugin_mapping", "warm_plugin", warm);

  // Pairs alternate which processor goes first (AB BA AB ...), so that neither always runs
  // after the other's teardown nor always meets a change of the machine's speed first.
  std::vector<Took> inner, plugin;
  for (int64_t r = 0; r < pairs; r++) {
    const std::string tag = std::to_string(r);
    auto one = [&](bool is_plugin) {
      if (is_plugin) {
        if (run_plugin) plugin.push_back(Round("plugin_mapping", "run_plugin_" + tag, per_round));
      } else if (run_inner) {
        inner.push_back(Round("mapping", "run_mapping_" + tag, per_round));
      }
    };
    one(r % 2 == 1);
    one(r % 2 == 0);
  }
  std::printf(
      "%lld %s of %lld messages a round, threads 1, timed from each round's first "
      "message out to its last\n",
      static_cast<long long>(pairs), only.empty() ? "pairs" : "rounds",
      static_cast<long long>(per_round));
  if (!only.empty()) {
    std::vector<double> rates, cpu_rates;
    for (const Took& t : run_inner ? inner : plugin) {
      rates.push_back(1 / t.wall);
      cpu_rates.push_back(1 / t.cpu);
    }
    std::printf("%s %.0f/s, %.0f/CPU-s (medians)\n", only.c_str(), Median(rates),
                Median(cpu_rates));
    vt::core::ShutdownProcessRuntime();
    return 0;
  }
  if (std::getenv("MORVA_BENCH_EACH")) {
    for (size_t i = 0; i < inner.size(); i++)
      std::printf("pair %zu: mapping %.0f/CPU-s, plugin_mapping %.0f/CPU-s, %.3f x\n", i,
                  1 / inner[i].cpu, 1 / plugin[i].cpu, inner[i].cpu / plugin[i].cpu);
  }
  // Messages a CPU-second: a loaded machine stretches wall time more than CPU time.
  PrintShares("CPU time", inner, plugin, &Took::cpu);
  PrintShares("wall time", inner, plugin, &Took::wall);
  vt::core::ShutdownProcessRuntime();
  return 0;
}
