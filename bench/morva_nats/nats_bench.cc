// 128-byte messages through the NATS components of a stream, against nats-server on loopback:
//   nats input → drop (its messages counted by the stream's own counter of messages sent, on a
//   metrics exporter that keeps nothing else), nats input → a test collector, the same behind the
//   input broker's batching, generate → the same collector, generate → nats output,
// generate → nats_jetstream output; beside them a raw libnats publisher and subscriber loop
// doing the same work, and the npm NATS client doing it from node. The generate streams run with
// one message per transaction (generate's default) and with batch_size 100. Reports messages per
// second and the ratios to the raw loops.
//
//   cmake --build --preset default --target morva_nats_bench
//   build/default/bench/morva_nats/morva_nats_bench
//
// GOMAXPROCS=N runs the streams on N executor threads, as it does for the agent: with 1, every
// batch's write resumes on the thread that made the batch, which shows what resuming on
// whichever thread is free costs the generate → nats row.

#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "bench/process_cpu.h"
#include "bench/ratio_reporter.h"
#include "morva/internal/impl/nats/testing.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/metrics_exporter.h"
#include "morva/public/service/testplugins/plugins.h"
#include "pkg/runtime/cpu.h"

namespace {

using namespace std::chrono_literals;
namespace nt = morva::impl::nats::testing;
namespace tp = morva::pub::service::testplugins;

constexpr int kMessages = 100000;
// Rounds of the JetStream streams: one round's figure moves by half of itself on a busy
// machine, and a fixed count keeps the benchmark's name known to the reporter.
constexpr int kJetStreamRounds = 3;
const std::string kBody(128, 'm');

nt::NatsServer& Server() {
  static nt::NatsServer s;
  return s;
}

// Sets the benchmark's items and its "cpu_ns/msg": the process's CPU time since start for each
// message, which shows what a message costs beside the rate when the server bounds the rate.
// libnats spins on its contended locks before it sleeps, so the figure also moves with the
// machine's load: compare it only within alternated runs.
void Finish(benchmark::State& state, double start) {
  double msgs = static_cast<double>(state.iterations()) * kMessages;
  state.SetItemsProcessed(static_cast<int64_t>(msgs));
  state.counters["cpu_ns/msg"] =
      msgs > 0 ? (vt::bench::ProcessCpuSeconds() - start) * 1e9 / msgs : 0;
}

// What a counting subscriber has received; whoever waits is woken once want have arrived, so
// a figure is not rounded up to a polling step.
struct Counter {
  explicit Counter(int n) : want(n) {}
  const int want;
  std::atomic<int> got{0};
  std::mutex mu;
  std::condition_variable all;

  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return all.wait_for(lock, limit, [this] { return got.load() >= want; });
  }
};

void Count(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* c = static_cast<Counter*>(closure);
  natsMsg_Destroy(m);
  if (c->got.fetch_add(1) + 1 == c->want) {
    std::lock_guard lock(c->mu);
    c->all.notify_all();
  }
}

// Subscribes, runs send, and waits until n messages have arrived; false on a time-out, with
// what arrived on stderr.
template <class F>
bool Receive(const std::string& subject, int n, F send) {
  auto nc = nt::Client(Server().URL());
  Counter got(n);
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, nc.get(), subject.c_str(), Count, &got);
  natsSubscription_SetPendingLimits(sub, -1, -1);
  natsConnection_Flush(nc.get());
  send();
  bool ok = got.Wait(120s);
  if (!ok) {
    std::fprintf(stderr, "%s: %d of %d messages arrived; the server's log:\n%s\n%s\n",
                 subject.c_str(), got.got.load(), n, Server().Log().c_str(),
                 Server().Monitor("/varz").c_str());
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return ok;
}

void Publish(const std::string& subject, int n) {
  auto nc = nt::Client(Server().URL());
  for (int i = 0; i < n; ++i) {
    natsConnection_Publish(nc.get(), subject.c_str(), kBody.data(), static_cast<int>(kBody.size()));
  }
  natsConnection_Flush(nc.get());
}

void BM_RawLibnatsPubSub(benchmark::State& state) {
  double cpu = vt::bench::ProcessCpuSeconds();
  for (auto _ : state) {
    if (!Receive("raw", kMessages, [] { Publish("raw", kMessages); })) state.SkipWithError("lost");
  }
  Finish(state, cpu);
}

// A JetStream context on a connection of its own, after adding a stream in memory for subject.
jsCtx* StreamFor(const std::shared_ptr<natsConnection>& nc, const char* name, const char* subject) {
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, nc.get(), nullptr);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name;
  const char* subjects[] = {subject};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  js_AddStream(nullptr, js, &cfg, nullptr, nullptr);
  return js;
}

void BM_RawLibnatsJetStream(benchmark::State& state) {
  double cpu = vt::bench::ProcessCpuSeconds();
  auto nc = nt::Client(Server().URL());
  jsCtx* js = StreamFor(nc, "RAW", "rawjs");
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      js_PublishAsync(js, "rawjs", kBody.data(), static_cast<int>(kBody.size()), nullptr);
    }
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 60000;
    if (js_PublishAsyncComplete(js, &po) != NATS_OK) state.SkipWithError("not acknowledged");
  }
  jsCtx_Destroy(js);
  Finish(state, cpu);
}

// generate with batch_size messages per transaction: 1 is the default, 100 what a user who
// cares for throughput sets.
std::string Generate(const std::string& output, int64_t batch_size) {
  return "input:\n  generate:\n    count: " + std::to_string(kMessages) +
         "\n    batch_size: " + std::to_string(batch_size) +
         "\n    interval: ''\n    mapping: 'root = \"" + kBody + "\"'\noutput:\n" + output +
         "logger:\n  level: none\n";
}

// A metrics exporter that keeps one figure: the messages the stream's outputs have sent
// ("output_sent"), in an atomic count. Every other counter, gauge and timer does nothing, as
// under `metrics: none`. It lets a round see its end without a layer of its own on the messages'
// way (a processor, or the collector's output adapter).
std::atomic<int64_t> g_sent{0};

class SentCounter final : public morva::pub::service::MetricsExporterCounter,
                          public morva::pub::service::MetricsExporterGauge,
                          public morva::pub::service::MetricsExporterTimer {
 public:
  explicit SentCounter(bool counts) : counts_(counts) {}
  void Incr(int64_t n) override {
    if (counts_) g_sent.fetch_add(n, std::memory_order_relaxed);
  }
  void Set(int64_t) override {}
  void Timing(int64_t) override {}

 private:
  const bool counts_;
};

class SentExporter final : public morva::pub::service::MetricsExporter {
 public:
  morva::pub::service::MetricsExporterCounterCtor NewCounterCtor(
      const std::string& name, const std::vector<std::string>&) override {
    const bool counts = name == "output_sent";
    return
        [counts](const std::vector<std::string>&) { return std::make_shared<SentCounter>(counts); };
  }
  morva::pub::service::MetricsExporterGaugeCtor NewGaugeCtor(
      const std::string&, const std::vector<std::string>&) override {
    return [](const std::vector<std::string>&) { return std::make_shared<SentCounter>(false); };
  }
  morva::pub::service::MetricsExporterTimerCtor NewTimerCtor(
      const std::string&, const std::vector<std::string>&) override {
    return [](const std::vector<std::string>&) { return std::make_shared<SentCounter>(false); };
  }
  vt::core::Error Close(vt::core::Context) override { return vt::core::Error(); }
};

// The NATS test environment with that exporter registered as `bench_sent`.
morva::pub::service::EnvironmentPtr SentEnv() {
  static const morva::pub::service::EnvironmentPtr env = [] {
    morva::pub::service::EnvironmentPtr e = nt::TestEnv()->Clone();
    vt::core::Error err = e->RegisterMetricsExporter(
        "bench_sent", morva::pub::service::ConfigSpec(),
        [](const morva::pub::service::ParsedConfig&, morva::pub::service::Logger)
            -> vt::core::Result<std::shared_ptr<morva::pub::service::MetricsExporter>> {
          return std::shared_ptr<morva::pub::service::MetricsExporter>(
              std::make_shared<SentExporter>());
        });
    if (err) std::fprintf(stderr, "bench_sent: %s\n", err.message().c_str());
    return e;
  }();
  return env;
}

// One round's stream, the environment it is built in, and the test that all of the round's
// messages have arrived.
struct Round {
  std::string yaml;
  std::function<bool()> all_arrived;
  morva::pub::service::EnvironmentPtr env = nt::TestEnv();
};

// Rounds of a stream whose nats input (labelled `label`, reading `subject`) `make` gives for
// each round (by its number). Timed from the first publish until all_arrived holds; the streams
// give no event of their own for it, so it is looked at every 100 µs, as 50 ms steps would round
// a 300 ms run up by a sixth.
void PublishedRounds(benchmark::State& state, const std::string& label, const std::string& subject,
                     const std::function<Round(int)>& make) {
  double cpu = vt::bench::ProcessCpuSeconds();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Round r = make(round++);
    nt::RunningStream stream(r.yaml, r.env);
    if (!vt::e2e::WaitUntil([&] { return nt::Subscribed(Server(), label, subject); }, 10s)) {
      state.SkipWithError("the stream did not subscribe");
      break;
    }
    state.ResumeTiming();
    Publish(subject, kMessages);
    bool ok = vt::e2e::WaitUntil(r.all_arrived, 120s, 100us);
    state.PauseTiming();
    stream.Stop();
    if (!ok) {
      // Core NATS delivers at most once: a subscriber the server finds too slow loses messages,
      // which its log and /connz show. Timing stays paused, as a skipped run may not resume it.
      std::fprintf(stderr, "%s: not every message arrived; the server's log:\n%s\n",
                   subject.c_str(), Server().Log().c_str());
      state.SkipWithError("lost");
      break;
    }
    state.ResumeTiming();
  }
  Finish(state, cpu);
}

// The nats input → drop, until the stream's outputs have sent every message.
void BM_MorvaNatsInputToDrop(benchmark::State& state) {
  PublishedRounds(state, "bench_drop", "bench.drop", [](int) {
    g_sent.store(0);
    return Round{"input:\n  label: bench_drop\n  nats:\n    urls: [" + Server().URL() +
                     "]\n    subject: bench.drop\noutput:\n  drop: {}\nmetrics:\n  bench_sent: {}\n"
                     "logger:\n  level: none\n",
                 [] { return g_sent.load() >= kMessages; }, SentEnv()};
  });
}

// generate → drop under the same exporter: what the stream costs without NATS, with the same
// metrics.
void BM_MorvaGenerateToDropSent(benchmark::State& state) {
  double cpu = vt::bench::ProcessCpuSeconds();
  for (auto _ : state) {
    nt::RunningStream stream(Generate("  drop: {}\nmetrics:\n  bench_sent: {}\n", 1), SentEnv());
    if (stream.EndError(120s) != "") state.SkipWithError("stream failed");
  }
  Finish(state, cpu);
}

// The test collector a round's stream writes into, under a name of its own (the records of
// earlier rounds dropped), and the output that does.
struct Collector {
  std::shared_ptr<tp::Record> record;
  std::string output;
};
Collector FreshCollector(const std::string& name) {
  tp::ResetRecords();
  return {tp::RecordFor(name),
          "  test_collect:\n    record: " + name + "\n    max_in_flight: 64\n"};
}

// Rounds of a stream whose nats input (labelled `label`, reading `subject`) writes into a fresh
// collector; `input` gives the stream's input block for the collector's output block.
void InputRounds(benchmark::State& state, const std::string& label, const std::string& subject,
                 const std::function<std::string(const std::string&)>& input) {
  PublishedRounds(state, label, subject, [&](int round) {
    Collector c = FreshCollector(label + std::to_string(round));
    return Round{input(Server().URL()) + "output:\n" + c.output + "logger:\n  level: none\n",
                 [r = c.record] {
                   std::lock_guard lock(r->mu);
                   return r->written.size() >= static_cast<size_t>(kMessages);
                 }};
  });
}

void BM_MorvaNatsInputToCollect(benchmark::State& state) {
  InputRounds(state, "bench_in", "bench.in", [](const std::string& url) {
    return "input:\n  label: bench_in\n  nats:\n    urls: [" + url + "]\n    subject: bench.in\n";
  });
}

// The same input behind the input broker's batching (count 100, period 1ms), as a user who
// cares for throughput sets it, into the same collector: a single-message output, so the
// adapter in front of it breaks every batch into one transaction a message again and gathers
// their answers.
void BM_MorvaNatsInputBatchedToCollect(benchmark::State& state) {
  InputRounds(state, "bench_inb", "bench.inb", [](const std::string& url) {
    return "input:\n  broker:\n    inputs:\n      - label: bench_inb\n        nats:\n"
           "          urls: [" +
           url +
           "]\n          subject: bench.inb\n    batching:\n      count: 100\n"
           "      period: 1ms\n";
  });
}

// The input rows again into `drop`, the messages counted on their way by test_count (a batch
// processor that passes batches on as they are): what the input costs in front of an output
// that takes whole batches, which the collector, a single-message output, does not.
void CountedRounds(benchmark::State& state, const std::string& label, const std::string& subject,
                   const std::string& input_block) {
  PublishedRounds(state, label, subject, [&](int round) {
    tp::ResetRecords();
    const std::string record = label + std::to_string(round);
    return Round{input_block +
                     "pipeline:\n  processors:\n    - test_count:\n"
                     "        record: " +
                     record + "\noutput:\n  drop: {}\nlogger:\n  level: none\n",
                 [r = tp::RecordFor(record)] { return r->counted.load() >= kMessages; }};
  });
}

void BM_MorvaNatsInputCountedToDrop(benchmark::State& state) {
  CountedRounds(state, "bench_cin", "bench.cin",
                "input:\n  label: bench_cin\n  nats:\n    urls: [" + Server().URL() +
                    "]\n    subject: bench.cin\n");
}

void BM_MorvaNatsInputBatchedCountedToDrop(benchmark::State& state) {
  CountedRounds(state, "bench_cinb", "bench.cinb",
                "input:\n  broker:\n    inputs:\n      - label: bench_cinb\n        nats:\n"
                "          urls: [" +
                    Server().URL() +
                    "]\n          subject: bench.cinb\n    batching:\n      count: 100\n"
                    "      period: 1ms\n");
}


void BM_MorvaGenerateToNats(benchmark::State& state) {
  double cpu = vt::bench::ProcessCpuSeconds();
  for (auto _ : state) {
    bool ok = Receive("bench.out", kMessages, [&state] {
      nt::RunningStream stream(Generate(
          "  nats:\n    urls: [" + Server().URL() + "]\n    subject: bench.out\n", state.range(0)));
      stream.WaitEnded(120s);
    });
    if (!ok) state.SkipWithError("lost");
  }
  Finish(state, cpu);
}

// The same stream writing to drop: what the stream costs without NATS.
void BM_MorvaGenerateToDrop(benchmark::State& state) {
  double cpu = vt::bench::ProcessCpuSeconds();
  for (auto _ : state) {
    nt::RunningStream stream(Generate("  drop: {}\n", state.range(0)));
    if (stream.EndError(120s) != "") state.SkipWithError("stream failed");
  }
  Finish(state, cpu);
}

// The input row's stream with generate in place of the nats input (one message a transaction,
// into the same collector): what the input adds is the difference between the two rows.
void BM_MorvaGenerateToCollect(benchmark::State& state) {
  double cpu = vt::bench::ProcessCpuSeconds();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Collector c = FreshCollector("gen" + std::to_string(round++));
    const std::shared_ptr<tp::Record>& r = c.record;
    state.ResumeTiming();
    nt::RunningStream stream(Generate(c.output, 1));
    bool ok = stream.EndError(120s) == "";
    {
      std::lock_guard lock(r->mu);
      ok = ok && r->written.size() == static_cast<size_t>(kMessages);
    }
    if (!ok) state.SkipWithError("lost");
  }
  Finish(state, cpu);
}

void BM_MorvaGenerateToJetStream(benchmark::State& state) {
  double cpu = vt::bench::ProcessCpuSeconds();
  auto nc = nt::Client(Server().URL());
  jsCtx_Destroy(StreamFor(nc, "MORVA", "morvajs"));
  for (auto _ : state) {
    nt::RunningStream stream(
        Generate("  nats_jetstream:\n    urls: [" + Server().URL() + "]\n    subject: morvajs\n",
                 state.range(0)));
    if (stream.EndError(300s) != "") state.SkipWithError("stream failed");
  }
  Finish(state, cpu);
}

// The npm client publishing to its own subscription: messages per second as node reports them.
double NpmPubSub() {
  std::string out = nt::Node(
      "const { connect } = require('nats');\n(async () => {\n"
      "  const nc = await connect({ servers: '" +
      Server().URL() +
      "' });\n"
      "  const n = " +
      std::to_string(kMessages) +
      ";\n"
      "  const body = new Uint8Array(128).fill(109);\n"
      "  const sub = nc.subscribe('npm');\n"
      "  const start = process.hrtime.bigint();\n"
      "  const done = (async () => { let i = 0; for await (const m of sub) "
      "{ if (++i >= n) break; } })();\n"
      "  for (let i = 0; i < n; i++) nc.publish('npm', body);\n"
      "  await done;\n"
      "  const secs = Number(process.hrtime.bigint() - start) / 1e9;\n"
      "  console.log((n / secs).toFixed(0));\n"
      "  await nc.close();\n})();\n");
  return out.empty() ? 0 : std::stod(out);
}

class Reporter : public vt::bench::RatioReporter {
 protected:
  void PrintRatios() override {
    double raw = Time("BM_RawLibnatsPubSub/real_time");
    double rawJs = Time("BM_RawLibnatsJetStream/real_time");
    // Times are in the benchmarks' unit, milliseconds.
    auto rate = [](double ms) { return ms > 0 ? kMessages / (ms / 1e3) : 0; };
    std::printf("\nmsgs/s: raw libnats pub/sub %.0f, raw libnats JetStream %.0f\n", rate(raw),
                rate(rawJs));
    for (const char* batch : {"1", "100"}) {
      std::printf("generate batch_size %s:\n", batch);
      std::printf("  BM_MorvaGenerateToDrop (the stream alone): %.0f msgs/s\n",
                  rate(Time(std::string("BM_MorvaGenerateToDrop/") + batch + "/real_time")));
      double t = Time(std::string("BM_MorvaGenerateToNats/") + batch + "/real_time");
      std::printf("  BM_MorvaGenerateToNats: %.0f msgs/s, %.2fx the raw loop\n", rate(t),
                  t > 0 ? raw / t : 0.0);
      double js = Time(std::string("BM_MorvaGenerateToJetStream/") + batch +
                       "/iterations:" + std::to_string(kJetStreamRounds) + "/real_time");
      std::printf("  BM_MorvaGenerateToJetStream: %.0f msgs/s, %.2fx the raw JetStream loop\n",
                  rate(js), js > 0 ? rawJs / js : 0.0);
    }
    double drop = Time("BM_MorvaNatsInputToDrop/real_time");
    double genSent = Time("BM_MorvaGenerateToDropSent/real_time");
    std::printf(
        "BM_MorvaNatsInputToDrop (output_sent counted, no other metric): %.0f msgs/s, "
        "%.2fx the raw loop\n",
        rate(drop), drop > 0 ? raw / drop : 0.0);
    std::printf(
        "  BM_MorvaGenerateToDropSent (generate, the same metrics): %.0f msgs/s, "
        "%.2fx the raw loop\n",
        rate(genSent), genSent > 0 ? raw / genSent : 0.0);
    double in = Time("BM_MorvaNatsInputToCollect/real_time");
    double gen = Time("BM_MorvaGenerateToCollect/real_time");
    std::printf("BM_MorvaNatsInputToCollect: %.0f msgs/s, %.2fx the raw loop\n", rate(in),
                in > 0 ? raw / in : 0.0);
    std::printf(
        "  BM_MorvaGenerateToCollect (generate into the same collector): %.0f msgs/s, "
        "%.2fx the raw loop\n",
        rate(gen), gen > 0 ? raw / gen : 0.0);
    double batched = Time("BM_MorvaNatsInputBatchedToCollect/real_time");
    std::printf(
        "  BM_MorvaNatsInputBatchedToCollect (behind the input broker's batching of 100): %.0f "
        "msgs/s, %.2fx the raw loop\n",
        rate(batched), batched > 0 ? raw / batched : 0.0);
    for (const char* row :
         {"BM_MorvaNatsInputCountedToDrop", "BM_MorvaNatsInputBatchedCountedToDrop"}) {
      double t = Time(std::string(row) + "/real_time");
      std::printf("%s (nats -> test_count -> drop): %.0f msgs/s, %.2fx the raw loop\n", row,
                  rate(t), t > 0 ? raw / t : 0.0);
    }
    double npm = NpmPubSub();
    std::printf("npm nats pub/sub: %.0f msgs/s, %.2fx the raw loop\n", npm,
                raw > 0 ? npm / rate(raw) : 0.0);
  }
};

BENCHMARK(BM_RawLibnatsPubSub)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLibnatsJetStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaNatsInputToDrop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaGenerateToDropSent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaNatsInputToCollect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaNatsInputBatchedToCollect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaNatsInputCountedToDrop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaNatsInputBatchedCountedToDrop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaGenerateToCollect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaGenerateToDrop)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaGenerateToNats)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MorvaGenerateToJetStream)
    ->Arg(1)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kJetStreamRounds);

}  // namespace

int main(int argc, char** argv) {
  vt::runtime::AdjustMaxProcsOrStop();
  benchmark::Initialize(&argc, argv);
  if (!Server().Started()) {
    std::fprintf(stderr, "nats-server did not start\n");
    return 1;
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
