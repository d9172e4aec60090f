// The runtime's `mapping` processor beside a plug-in copy of it (plugin_mapping.*, written
// against morva/public/ alone) in the same stream: `generate` (seeded documents of about 1 KiB)
// → the processor → an output, `threads` 1, built by the public stream builder. One run prints
// every figure:
//
// 1. Outputs first: MORVA_BENCH_COMPARE (10,000) documents through each processor into a
//    collecting output; both must write the same bytes in the same order, else the run stops
//    with the first difference.
// 2. Throughput on MORVA_BENCH_MESSAGES (1,000,000) documents through each into `drop`, in
//    MORVA_BENCH_ROUNDS (4) rounds that alternate which goes first: messages/s, and the
//    plug-in's as a share of the runtime's (aim 0.95), and the same from the CPU time each took,
//    which a loaded machine stretches less than the wall time.
//
// MORVA_BENCH_ONLY=mapping (or plugin_mapping) runs only that processor's rounds, to profile one
// road alone; the share is then not printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench/morva_plugin/bench_util.h"
#include "bench/morva_plugin/plugin_mapping.h"
#include "morva/internal/impl/pure/register.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/public/service/stream.h"
#include "pkg/core/executor.h"
#include "pkg/core/shutdown.h"

namespace {

namespace service = morva::pub::service;
using vt::core::Context;
using vt::core::Error;

using bench::EnvCount;
using bench::Fail;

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

// The process's CPU time so far, every thread's, user and system.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Took {
  double wall = 0, cpu = 0;
  Took& operator+=(const Took& o) {
    wall += o.wall;
    cpu += o.cpu;
    return *this;
  }
};

// The run's wall time and the CPU time the process spent in it (only this stream runs then).
Took RunSeconds(const std::string& yaml) {
  service::StreamBuilder b;
  if (Error e = b.SetYAML(yaml)) Fail("SetYAML: " + e.message());
  auto s = vt::core::RunSync(b.Build());
  if (!s.ok()) Fail("Build: " + s.error().message());
  const double c0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (Error e = vt::core::RunSync((*s)->Run(Context::Background()))) Fail("Run: " + e.message());
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          CPUSeconds() - c0};
}

std::vector<std::string> Collected(const std::string& processor, int64_t n) {
  collecting = std::make_shared<Collect>();
  RunSeconds(Config(processor, "compare_" + processor, n, "  bench_collect: {}\n"));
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

}  // namespace

int main() {
  if (Error e = morva::tarquish::Start(morva::tarquish::DefaultSteps())) Fail(e.message());
  const service::EnvironmentPtr& env = service::GlobalEnvironment();
  if (Error e = morva::impl::pure::RegisterPure(*env)) Fail(e.message());
  if (Error e = bench::RegisterPluginMapping(*env)) Fail(e.message());
  Error reg = env->RegisterOutput(
      "bench_collect", service::NewConfigSpec(),
      [](const service::ParsedConfig&,
         service::Resources) -> vt::core::Result<service::OutputWithMaxInFlight> {
        return service::OutputWithMaxInFlight{collecting, 1};
      });
  if (reg) Fail(reg.message());
  const int64_t n = EnvCount("MORVA_BENCH_MESSAGES", 1'000'000);
  const int64_t compare_n = EnvCount("MORVA_BENCH_COMPARE", 10'000);

  CompareOutputs(compare_n);

  // Rounds alternate which processor goes first, so a change of the machine's load during the
  // run falls on both alike.
  const int64_t rounds = std::max<int64_t>(1, EnvCount("MORVA_BENCH_ROUNDS", 4));
  const int64_t per_round = n / rounds;
  const char* only_env = std::getenv("MORVA_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  if (!only.empty() && only != "mapping" && only != "plugin_mapping")
    Fail("MORVA_BENCH_ONLY names mapping or plugin_mapping, not " + only);
  Took inner, plugin;
  for (int64_t r = 0; r < rounds; r++) {
    const std::string tag = std::to_string(r);
    auto run_inner = [&] {
      inner += RunSeconds(Config("mapping", "run_mapping_" + tag, per_round, "  drop: {}\n"));
    };
    auto run_plugin = [&] {
      plugin +=
          RunSeconds(Config("plugin_mapping", "run_plugin_" + tag, per_round, "  drop: {}\n"));
    };
    if (only == "mapping") {
      run_inner();
    } else if (only == "plugin_mapping") {
      run_plugin();
    } else if (r % 2 == 0) {
      run_inner();
      run_plugin();
    } else {
      run_plugin();
      run_inner();
    }
  }
  const double total = static_cast<double>(per_round * rounds);
  if (!only.empty()) {
    const Took& t = only == "mapping" ? inner : plugin;
    std::printf("%lld messages in %lld rounds, threads 1: %s %.0f/s, %.0f/CPU-s\n",
                static_cast<long long>(per_round * rounds), static_cast<long long>(rounds),
                only.c_str(), total / t.wall, total / t.cpu);
    vt::core::ShutdownProcessRuntime();
    return 0;
  }
  const double inner_rate = total / inner.wall;
  const double plugin_rate = total / plugin.wall;
  // Messages a CPU-second: a loaded machine stretches wall time more than CPU time.
  std::printf("CPU time: mapping %.0f/CPU-s, plugin_mapping %.0f/CPU-s (%.3f x)\n",
              total / inner.cpu, total / plugin.cpu, inner.cpu / plugin.cpu);
  std::printf(
      "%lld messages in %lld rounds, threads 1: mapping %.0f/s, plugin_mapping %.0f/s "
      "(%.2f x)\n",
      static_cast<long long>(per_round * rounds), static_cast<long long>(rounds), inner_rate,
      plugin_rate, plugin_rate / inner_rate);
  vt::core::ShutdownProcessRuntime();
  return 0;
}
