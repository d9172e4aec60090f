// generate → mapping → drop through the real layers (the async reader over the generate input
// behind the nack-replay layer, a pool of processing pipelines, the async writer over the drop
// output), beside a bare loop doing the same work and beside jq's two-process pipeline
// (`jq -nc GENERATE | jq -c PROCESS`). One run prints every figure:
//
// 1. Outputs first: MORVA_BENCH_COMPARE (10,000) documents go through generate → mapping → the
//    test host's `recorder` output (a line per message, synced before the acknowledgement) with
//    `threads` 1, and jq's pipeline writes its twins to a file; every line must equal jq's,
//    both parsed as JSON, else the run stops with the first difference.
// 2. Throughput on MORVA_BENCH_MESSAGES (1,000,000) seeded documents of about 1 KiB (the mapping
//    renames fields, calls a string method and does arithmetic): the bare loop (the generating
//    mapping's MapPart, the mapping's MapPart, AsBytes), jq's pipeline to /dev/null, and the
//    stream at `threads` 1 and the default (one per CPU), each with `batch_size` 1 and 100 and
//    with `auto_replay_nacks` on (the default) and off. Messages/s and the ratios to the bare
//    loop and to jq.
// 3. Acknowledgement latency of every stream run: the generate reader is wrapped (here only) so
//    that a batch's time from its read to its acknowledgement reaching the reader is kept; p50
//    and p99 per run. One batch in MORVA_BENCH_ACK_SAMPLE (8), picked at random, is timed: a
//    timed acknowledgement reads the clock twice and is one the layers must wait for (the
//    generated ones answer nothing), so timing every batch would add to the rate the cost of
//    measuring it. MORVA_BENCH_ACK_SAMPLE=1 times every batch.
// 4. Memory per in-flight message behind a stalled output: the benchmark runs itself under
//    heaptrack twice, each time with a drop-like output whose writes never complete and a
//    `max_in_flight` of MORVA_BENCH_STALL_SMALL (2,000) and MORVA_BENCH_STALL_LARGE (20,000);
//    each child waits until the stream holds that many messages, then reports how many it read.
//    The difference of the two heap peaks over the difference of the messages held is the heap
//    each held message costs (the constant part of the process drops out); minus the payload
//    (the mapped document's JSON bytes) it is the overhead per message. Each child also reports
//    the same from glibc's heap counters (mallinfo2) taken before the stream starts and while
//    it holds them. Both with `auto_replay_nacks` on and off.
//    held_by_site.sh beside this file splits the same figure by allocation site.
//
// MORVA_BENCH_INPUT=REPLAY (0 or 1) runs only the input's layers at batch_size 1: the generate
// reader (behind the nack-replay layer with 1) under the async reader, its transactions taken
// and acknowledged one by one by a bare loop, beside the generating mapping's MapPart alone, for
// the input side's own cost per message.
//
// MORVA_BENCH_STREAM=THREADS,BATCH_SIZE,REPLAY (e.g. 1,1,1) runs only that stream configuration
// on MORVA_BENCH_MESSAGES documents and prints its row, for profiling one side; MORVA_BENCH_BARE=1
// runs only the bare loop, so that a script can alternate the two sides run by run.
//
// With alloc_count.cc's library preloaded (LD_PRELOAD=.../libmorva_alloc_count.so), every row
// also gives the heap allocations and the mutex locks a message, counted over the whole run.

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/input/async_preserver.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/input_generate.h"
#include "morva/internal/impl/pure/output_reject.h"
#include "morva/internal/impl/pure/processor_mapping.h"
#include "morva/internal/pipeline/pool.h"
#include "morva/internal/pipeline/processor.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/value/json.h"
#include "morva/tools/morva/recorder.h"
#include "pkg/core/executor.h"

extern char** environ;

namespace {

using morva::component::input::AsyncPtr;
using morva::component::input::ReadResult;
using morva::docs::ParsedConfig;
using morva::value::Value;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Clock = std::chrono::steady_clock;

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* n = std::getenv(name);
  return n != nullptr && std::atoll(n) > 0 ? std::atoll(n) : fallback;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The preloaded allocation and lock counts, or nullptr without the library.
using AllocCountFn = uint64_t (*)();
AllocCountFn AllocCounter() {
  static const auto fn = reinterpret_cast<AllocCountFn>(dlsym(RTLD_DEFAULT, "vt_alloc_count"));
  return fn;
}
AllocCountFn LockCounter() {
  static const auto fn = reinterpret_cast<AllocCountFn>(dlsym(RTLD_DEFAULT, "vt_lock_count"));
  return fn;
}
uint64_t AllocsNow() { return AllocCounter() != nullptr ? AllocCounter()() : 0; }
uint64_t LocksNow() { return LockCounter() != nullptr ? LockCounter()() : 0; }
// The table's columns " 12.3 4.0" (allocations and locks a message) with the counting library,
// else nothing.
std::string AllocsText(uint64_t allocs, uint64_t locks, int64_t messages) {
  if (AllocCounter() == nullptr || messages <= 0) return "";
  char buf[64];
  std::snprintf(buf, sizeof(buf), " %10.1f %9.1f", static_cast<double>(allocs) / messages,
                static_cast<double>(locks) / messages);
  return buf;
}
// ", allocs/msg 12.3, locks/msg 4.0" with the counting library, else nothing.
std::string AllocsLine(uint64_t allocs, uint64_t locks, int64_t messages) {
  if (AllocCounter() == nullptr || messages <= 0) return "";
  char buf[96];
  std::snprintf(buf, sizeof(buf), ", allocs/msg %.1f, locks/msg %.1f",
                static_cast<double>(allocs) / messages, static_cast<double>(locks) / messages);
  return buf;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// The document text: about 900 bytes, the same in the mapping and in jq's program.
std::string Body() {
  std::string body;
  for (int i = 0; body.size() < 900; ++i)
    body += "lorem ipsum dolor sit amet " + std::to_string(i) + " ";
  return body;
}

// About 1 KiB per document: a counter-seeded id and score, and a fixed text body. Each run
// counts with its own counter, so that every run makes the same documents from id 1.
std::string GeneratingMapping(const std::string& counter) {
  return "root.id = count(\"" + counter +
         "\")\n"
         "root.name = \"user \" + root.id.string()\n"
         "root.score = root.id % 1000\n"
         "root.tags = [\"alpha\", \"beta\", \"gamma\"]\n"
         "root.body = \"" +
         Body() + "\"\n";
}

constexpr const char* kMapping =
    "root.user_id = this.id\n"
    "root.full_name = this.name.uppercase()\n"
    "root.score = this.score * 2 + 1\n"
    "root.tags = this.tags\n"
    "root.text = this.body\n";

// jq's twins of the two mappings.
std::string JqGenerating(int64_t n) {
  return "range(1;" + std::to_string(n + 1) +
         ") | {id: ., name: (\"user \" + tostring), score: (. % 1000), "
         "tags: [\"alpha\", \"beta\", \"gamma\"], body: \"" +
         Body() + "\"}";
}
constexpr const char* kJqMapping =
    "{user_id: .id, full_name: (.name | ascii_upcase), score: (.score * 2 + 1), tags: .tags, "
    "text: .body}";

const morva::tarquish::Environment& Env() {
  static const Error started = morva::tarquish::Start(morva::tarquish::DefaultSteps());
  if (started) Fail("start-up: " + started.message());
  static const morva::tarquish::EnvironmentPtr env =
      morva::tarquish::Environment::GlobalEnvironment();
  return *env;
}

// Read-to-acknowledgement times of one run, one per batch, from any thread.
class Latencies {
 public:
  explicit Latencies(size_t capacity) : ns_(capacity) {}
  void Record(Clock::duration d) {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < ns_.size()) ns_[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // The q-quantile in microseconds (0 without samples).
  double QuantileMicros(double q) {
    const size_t n = std::min(next_.load(), ns_.size());
    if (n == 0) return 0;
    std::vector<int64_t> v(ns_.begin(), ns_.begin() + static_cast<ptrdiff_t>(n));
    const size_t k = std::min(n - 1, static_cast<size_t>(q * static_cast<double>(n)));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
  }

 private:
  std::vector<int64_t> ns_;
  std::atomic<size_t> next_{0};
};

// The generate reader with each batch's read time kept until its acknowledgement arrives, and
// the number of messages read.
class TimedReader final : public morva::component::input::Async {
 public:
  TimedReader(AsyncPtr inner, Latencies* latencies)
      : inner_(std::move(inner)),
        lat_(latencies),
        sample_every_(static_cast<uint64_t>(EnvCount("MORVA_BENCH_ACK_SAMPLE", 8))) {}

  Task<Error> Connect(Context ctx) override { co_return co_await inner_->Connect(ctx); }
  Task<Error> Close(Context ctx) override { co_return co_await inner_->Close(ctx); }
  Task<Result<ReadResult>> ReadBatch(Context ctx) override {
    Result<ReadResult> r = co_await inner_->ReadBatch(ctx);
    Count(r);
    co_return r;
  }
  // Generate's reads are there at once: passed on as they are, so that the layers above take
  // them as they take the input's own.
  std::optional<Result<ReadResult>> ReadBatchNow(const Context& ctx) override {
    std::optional<Result<ReadResult>> r = inner_->ReadBatchNow(ctx);
    if (r) Count(*r);
    return r;
  }

  int64_t Read() const { return read_.load(); }

 private:
  void Count(Result<ReadResult>& r) {
    if (!r.ok()) return;
    read_.fetch_add(static_cast<int64_t>(r->batch.Len()), std::memory_order_relaxed);
    // Untimed (the stalled runs): the acknowledgement stays as the input made it, so that the
    // memory figure holds no bytes of this wrapper.
    if (lat_ != nullptr && Sampled()) r->ack = Timed(std::move(r->ack), Clock::now(), lat_);
  }

  static morva::message::AckFunc Timed(morva::message::AckFunc inner, Clock::time_point read,
                                       Latencies* lat) {
    // Generate answers nothing: without an inner acknowledgement to keep, the timing one fits the
    // acknowledgement's own storage, so that the figures hold no allocation of this wrapper's.
    if (inner.IsNoop()) {
      return morva::message::ForwardingAck([read, lat](Context ctx, Error err) -> Task<Error> {
        lat->Record(Clock::now() - read);
        return morva::message::NoopAck(std::move(ctx), std::move(err));
      });
    }
    const bool forwards = inner.Forwards();
    auto timed = [inner = std::move(inner), read, lat](Context ctx, Error err) -> Task<Error> {
      lat->Record(Clock::now() - read);
      return inner(std::move(ctx), std::move(err));
    };
    // Forwarding only when the inner acknowledgement is: its task may refer to the copy kept
    // here.
    if (forwards) return morva::message::ForwardingAck(std::move(timed));
    return timed;
  }

  // Whether this batch is timed: one in sample_every_, at random (xorshift), so that the sample
  // follows no period of the stream's own. Reads come one at a time.
  bool Sampled() {
    if (sample_every_ <= 1) return true;
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return rng_ % sample_every_ == 0;
  }

  AsyncPtr inner_;
  Latencies* lat_;
  const uint64_t sample_every_;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
  std::atomic<int64_t> read_{0};
};

// An output whose writes never complete: each is parked until the writer's context ends, as a
// network output's writes wait on their peer. A parked write keeps its coroutine frame and one
// small record of its resumption, no event, wait or registration of its own: what the figure
// measures is the runtime's bytes, not this stand-in's (one registration on the connection's
// context releases every parked write).
class StalledSink final : public morva::component::output::AsyncSink {
 public:
  Task<Error> Connect(Context ctx) override {
    // Registered once: Connect runs before any write and again only after a failed one.
    if (!registered_.exchange(true)) release_ = ctx.OnDone([this] { ReleaseAll(); });
    co_return Error();
  }
  Task<Error> Close(Context) override {
    ReleaseAll();
    co_return Error();
  }
  Task<Error> WriteBatch(Context, morva::message::Batch) override {
    writes_.fetch_add(1);
    auto park = [this](auto handler) { Park(std::move(handler)); };
    (void)co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        park, boost::asio::use_awaitable);
    co_return morva::component::ErrTypeClosed();
  }
  int64_t Writes() const { return writes_.load(); }

 private:
  struct Parked {
    virtual ~Parked() = default;
    virtual void Resume() = 0;
  };
  template <class H>
  struct ParkedWrite final : Parked {
    explicit ParkedWrite(H h) : handler(std::move(h)) {}
    void Resume() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    H handler;
  };

  template <class H>
  void Park(H handler) {
    std::unique_lock lock(mu_);
    if (!released_) {
      parked_.push_back(std::make_unique<ParkedWrite<H>>(std::move(handler)));
      return;
    }
    lock.unlock();
    ParkedWrite<H>(std::move(handler)).Resume();
  }

  void ReleaseAll() {
    std::vector<std::unique_ptr<Parked>> parked;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      parked.swap(parked_);
    }
    for (auto& p : parked) p->Resume();
  }

  std::atomic<int64_t> writes_{0};
  std::atomic<bool> registered_{false};
  std::mutex mu_;
  bool released_ = false;
  std::vector<std::unique_ptr<Parked>> parked_;
  vt::core::Registration release_;
};

struct StreamOptions {
  std::string counter;
  int64_t count = 0;  // 0: without end
  int threads = 1;
  int64_t batch_size = 1;
  bool replay = true;
};

// The generate input exactly as the stream builds it, with the timed reader inside.
morva::component::input::StreamedPtr NewInput(const StreamOptions& o,
                                              const morva::component::ObservabilityPtr& obs,
                                              std::shared_ptr<TimedReader>* timed,
                                              Latencies* latencies) {
  auto conf_value = morva::value::DecodeJSON(
      "{\"mapping\":" + *morva::value::EncodeJSON(Value::String(GeneratingMapping(o.counter))) +
      ",\"interval\":\"\",\"count\":" + std::to_string(o.count) +
      ",\"batch_size\":" + std::to_string(o.batch_size) + "}");
  std::pair<ParsedConfig, Error> conf =
      morva::docs::ParsedConfigFromAny(morva::impl::pure::GenerateInputSpec().Config, *conf_value);
  if (conf.second) Fail("generate's configuration: " + conf.second.message());
  auto reader = morva::impl::pure::newGenerateReaderFromParsed(conf.first, Env());
  if (!reader.ok()) Fail("generate does not build: " + reader.error().message());
  *timed = std::make_shared<TimedReader>(*reader, latencies);
  AsyncPtr async = *timed;
  if (o.replay) async = morva::component::input::AsyncPreserver::New(async, obs->Metrics());
  return morva::component::input::AsyncReader::New("generate", std::move(async), obs);
}

morva::component::processor::PipelinePtr NewMappingPool(
    int threads, const morva::component::ObservabilityPtr& obs) {
  auto proc =
      morva::impl::pure::NewMappingProcessor(ParsedConfig(Value::String(kMapping)), obs, Env());
  if (!proc.ok()) Fail("mapping does not build: " + proc.error().message());
  // As the `pipeline` section builds it: one thread is a single processing pipeline, not a pool
  // of one.
  if (threads == 1) {
    return morva::component::processor::PipelinePtr(morva::pipeline::NewProcessor({*proc}));
  }
  return morva::pipeline::NewPool(threads, obs->Logger(), {*proc});
}

struct StreamRun {
  double seconds = 0;
  uint64_t allocs = 0;  // with the counting library
  uint64_t locks = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Runs the stream until the input's end and the output's close.
StreamRun RunStream(const StreamOptions& o, morva::component::output::StreamedPtr out) {
  auto obs = morva::component::NoopObservability();
  Latencies latencies(static_cast<size_t>(o.count / o.batch_size + 16));
  std::shared_ptr<TimedReader> timed;
  const uint64_t allocs_before = AllocsNow(), locks_before = LocksNow();
  const auto start = Clock::now();
  auto in = NewInput(o, obs, &timed, &latencies);
  auto pool = NewMappingPool(o.threads, obs);
  if (Error e = pool->Consume(in->TransactionChan())) Fail("pool: " + e.message());
  if (Error e = out->Consume(pool->TransactionChan())) Fail("output: " + e.message());
  if (Error e = vt::core::RunSync(out->WaitForClose(Context()))) Fail("close: " + e.message());
  StreamRun run;
  run.seconds = Seconds(Clock::now() - start);
  run.allocs = AllocsNow() - allocs_before;
  run.locks = LocksNow() - locks_before;
  (void)vt::core::RunSync(pool->WaitForClose(Context()));
  (void)vt::core::RunSync(in->WaitForClose(Context()));
  if (timed->Read() != o.count)
    Fail("the stream read " + std::to_string(timed->Read()) + " of " + std::to_string(o.count));
  run.p50_us = latencies.QuantileMicros(0.50);
  run.p99_us = latencies.QuantileMicros(0.99);
  return run;
}

// The input's transactions taken and acknowledged one by one until the queue closes; the
// messages taken.
Task<int64_t> TakeAndAck(morva::component::TransactionQueuePtr q) {
  int64_t taken = 0;
  for (;;) {
    auto r = co_await q->Receive(Context());
    if (!r.ok()) co_return taken;
    taken += static_cast<int64_t>(r->Payload.Len());
    (void)co_await std::move(*r).Ack(Context(), Error());
  }
}

// The input's layers alone against the generating mapping alone: seconds of each.
std::pair<double, double> RunInputOnly(int64_t n, bool replay) {
  auto gen = Env().NewMapping(GeneratingMapping("input_bare"));
  if (!gen.ok()) Fail("the generating mapping does not parse");
  auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    morva::message::Batch empty;
    auto doc = (*gen)->MapPart(0, empty);
    if (!doc.ok() || !doc->has_value()) Fail("the generating mapping failed");
  }
  const double bare = Seconds(Clock::now() - start);
  auto obs = morva::component::NoopObservability();
  std::shared_ptr<TimedReader> timed;
  start = Clock::now();
  auto in = NewInput({.counter = "input_only", .count = n, .threads = 1, .batch_size = 1,
                      .replay = replay},
                     obs, &timed, nullptr);
  const int64_t taken = vt::core::RunSync(TakeAndAck(in->TransactionChan()));
  (void)vt::core::RunSync(in->WaitForClose(Context()));
  const double layered = Seconds(Clock::now() - start);
  if (taken != n) Fail("the input gave " + std::to_string(taken) + " of " + std::to_string(n));
  return {bare, layered};
}

morva::component::output::StreamedPtr NewDrop() {
  auto out = morva::impl::pure::NewDropOutput(ParsedConfig(Value::MakeObject()),
                                              morva::component::NoopObservability());
  if (!out.ok()) Fail("drop does not build: " + out.error().message());
  return *out;
}

struct BareRun {
  double seconds = 0;
  uint64_t allocs = 0;
  uint64_t locks = 0;
  double payload_bytes = 0;  // mean JSON bytes of a mapped document
};

BareRun RunBare(int64_t n) {
  auto gen = Env().NewMapping(GeneratingMapping("bare"));
  auto map = Env().NewMapping(kMapping);
  if (!gen.ok() || !map.ok()) Fail("the mappings do not parse");
  size_t bytes = 0;
  const uint64_t allocs_before = AllocsNow(), locks_before = LocksNow();
  const auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    morva::message::Batch empty;
    auto doc = (*gen)->MapPart(0, empty);
    if (!doc.ok() || !doc->has_value()) Fail("the generating mapping failed");
    morva::message::Batch one;
    one.Append(std::move(**doc));
    auto out = (*map)->MapPart(0, one);
    if (!out.ok() || !out->has_value()) Fail("the mapping failed");
    bytes += (*out)->AsBytes().size();
  }
  BareRun run;
  run.seconds = Seconds(Clock::now() - start);
  run.allocs = AllocsNow() - allocs_before;
  run.locks = LocksNow() - locks_before;
  run.payload_bytes = static_cast<double>(bytes) / static_cast<double>(n);
  return run;
}

pid_t Spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions,
            char** env = environ) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), env) != 0)
    Fail(args[0] + " could not be started (the " + args[0] + " command is needed)");
  return pid;
}

void Reap(pid_t pid, const char* what) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(std::string(what) + " failed");
}

// `jq -nc GENERATE | jq -c PROCESS > out`, timed from the start until both have exited.
double RunJq(int64_t n, const std::string& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe failed");
  posix_spawn_file_actions_t gen_actions, map_actions;
  posix_spawn_file_actions_init(&gen_actions);
  posix_spawn_file_actions_adddup2(&gen_actions, fds[1], 1);
  posix_spawn_file_actions_init(&map_actions);
  posix_spawn_file_actions_adddup2(&map_actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&map_actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const auto start = Clock::now();
  const pid_t gen = Spawn({"jq", "-nc", JqGenerating(n)}, &gen_actions);
  const pid_t map = Spawn({"jq", "-c", kJqMapping}, &map_actions);
  close(fds[0]);
  close(fds[1]);
  Reap(gen, "jq -nc (generating)");
  Reap(map, "jq -c (mapping)");
  const double s = Seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&gen_actions);
  posix_spawn_file_actions_destroy(&map_actions);
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Numbers as float64s, since jq keeps no other kind; keys in one order.
std::string Canonical(const std::string& json) {
  auto v = morva::value::DecodeJSON(json, {.use_number = false});
  if (!v.ok()) return "<invalid: " + v.error().message() + ">";
  auto e = morva::value::EncodeJSON(*v);
  return e.ok() ? *e : "<unencodable>";
}

// The stream into the recorder beside jq's pipeline; stops the run at the first difference.
void CompareOutputs(int64_t n, const std::string& dir) {
  const std::string ours = dir + "/recorded.jsonl", theirs = dir + "/jq.jsonl";
  auto conf_value =
      morva::value::DecodeJSON("{\"path\":" + *morva::value::EncodeJSON(Value::String(ours)) + "}");
  std::pair<ParsedConfig, Error> conf =
      morva::docs::ParsedConfigFromAny(morva::tools::RecorderOutputSpec().Config, *conf_value);
  if (conf.second) Fail("the recorder's configuration: " + conf.second.message());
  auto recorder =
      morva::tools::NewRecorderOutput(conf.first, morva::component::NoopObservability());
  if (!recorder.ok()) Fail("recorder does not build: " + recorder.error().message());
  // Batches of 100, so that the comparison waits for 100 syncs rather than 10,000.
  RunStream({.counter = "compare", .count = n, .threads = 1, .batch_size = 100, .replay = true},
            *recorder);
  RunJq(n, theirs);
  const std::vector<std::string> a = Lines(ReadFile(ours)), b = Lines(ReadFile(theirs));
  if (a.size() != b.size() || static_cast<int64_t>(a.size()) != n)
    Fail(std::to_string(a.size()) + " lines recorded, " + std::to_string(b.size()) + " of jq");
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string x = Canonical(a[i]), y = Canonical(b[i]);
    if (x != y) Fail("line " + std::to_string(i + 1) + " differs\n  ours: " + x + "\n  jq:   " + y);
  }
  std::printf("outputs: %lld recorded lines equal to jq's as parsed JSON, in order\n",
              static_cast<long long>(n));
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
}

size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The child of the memory figure: the stream behind an output that never completes a write, with
// `max_in_flight` held writes; writes "<messages held> <heap before> <heap while held>" to the
// file MORVA_BENCH_STALL_OUT once they are all held, then stops.
int RunStalled(int64_t max_in_flight, bool replay) {
  Env();
  const size_t before = HeapInUse();
  auto obs = morva::component::NoopObservability();
  auto sink = std::make_shared<StalledSink>();
  auto out = morva::component::output::NewAsyncWriter("stalled", static_cast<int>(max_in_flight),
                                                      sink, obs);
  std::shared_ptr<TimedReader> timed;
  auto in =
      NewInput({.counter = "stall", .count = 0, .threads = 1, .batch_size = 1, .replay = replay},
               obs, &timed, nullptr);
  auto pool = NewMappingPool(1, obs);
  if (Error e = pool->Consume(in->TransactionChan())) Fail("pool: " + e.message());
  if (Error e = out->Consume(pool->TransactionChan())) Fail("output: " + e.message());
  // Every write slot taken, then the hand-overs before the output fill up and reading stops.
  while (sink->Writes() < max_in_flight) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int64_t read = -1; read != timed->Read();) {
    read = timed->Read();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const size_t held = HeapInUse();
  FILE* f = std::fopen(std::getenv("MORVA_BENCH_STALL_OUT"), "w");
  if (f == nullptr) Fail("cannot write the stall figures");
  std::fprintf(f, "%lld %zu %zu\n", static_cast<long long>(timed->Read()), before, held);
  std::fclose(f);
  in->TriggerCloseNow();
  pool->TriggerCloseNow();
  out->TriggerCloseNow();
  auto deadline = vt::core::WithTimeout(Context(), std::chrono::seconds(10));
  (void)vt::core::RunSync(out->WaitForClose(deadline.first));
  (void)vt::core::RunSync(pool->WaitForClose(deadline.first));
  (void)vt::core::RunSync(in->WaitForClose(deadline.first));
  return 0;
}

struct StallFigures {
  int64_t held = 0;
  double heaptrack_peak = 0;
  double heap_before = 0;
  double heap_held = 0;
};

// The largest heap size in heaptrack's massif-format output.
double MassifPeak(const std::string& path) {
  double peak = 0;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("mem_heap_B=", 0) == 0) peak = std::max(peak, std::atof(line.c_str() + 11));
  }
  return peak;
}

StallFigures RunStalledUnderHeaptrack(int64_t max_in_flight, bool replay, const std::string& dir) {
  const std::string tag = dir + "/stall" + std::to_string(max_in_flight) + (replay ? "r" : "");
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("MORVA_BENCH_STALL=" + std::to_string(max_in_flight));
  env_text.push_back("MORVA_BENCH_STALL_OUT=" + tag + ".txt");
  if (!replay) env_text.push_back("MORVA_BENCH_STALL_NO_REPLAY=1");
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (len <= 0) Fail("cannot find this program");
  self[len] = '\0';
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (tag + ".log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Reap(Spawn({"heaptrack", "-o", tag, self}, &actions, env.data()),
       ("heaptrack (see " + tag + ".log)").c_str());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawn_file_actions_t print_actions;
  posix_spawn_file_actions_init(&print_actions);
  posix_spawn_file_actions_addopen(&print_actions, 1, "/dev/null", O_WRONLY, 0);
  Reap(Spawn({"heaptrack_print", "-f", tag + ".zst", "-M", tag + ".massif"}, &print_actions),
       "heaptrack_print");
  posix_spawn_file_actions_destroy(&print_actions);
  StallFigures s;
  s.heaptrack_peak = MassifPeak(tag + ".massif");
  long long held = 0;
  size_t before = 0, during = 0;
  if (std::sscanf(ReadFile(tag + ".txt").c_str(), "%lld %zu %zu", &held, &before, &during) != 3 ||
      s.heaptrack_peak <= 0)
    Fail("the stalled run under heaptrack reported nothing (see " + tag + ".log)");
  s.held = held;
  s.heap_before = static_cast<double>(before);
  s.heap_held = static_cast<double>(during);
  for (const char* ext : {".txt", ".log", ".zst", ".massif"}) std::remove((tag + ext).c_str());
  return s;
}

}  // namespace

int main() {
  if (const char* stall = std::getenv("MORVA_BENCH_STALL"))
    return RunStalled(std::atoll(stall), std::getenv("MORVA_BENCH_STALL_NO_REPLAY") == nullptr);
  const int64_t n = EnvCount("MORVA_BENCH_MESSAGES", 1'000'000);
  const int64_t compare_n = EnvCount("MORVA_BENCH_COMPARE", 10'000);
  const int64_t stall_small = EnvCount("MORVA_BENCH_STALL_SMALL", 2'000);
  const int64_t stall_large = EnvCount("MORVA_BENCH_STALL_LARGE", 20'000);
  Env();
  int threads_only = 0, replay_only = 0;
  long long batch_only = 0;
  if (std::getenv("MORVA_BENCH_BARE") != nullptr) {
    const BareRun bare = RunBare(n);
    std::printf("%.0f messages/s%s\n", static_cast<double>(n) / bare.seconds,
                AllocsLine(bare.allocs, bare.locks, n).c_str());
    return 0;
  }
  if (const char* input = std::getenv("MORVA_BENCH_INPUT")) {
    const std::pair<double, double> s = RunInputOnly(n, std::atoi(input) != 0);
    std::printf("generating MapPart %.0f messages/s, input layers %.0f messages/s (%.2f us a "
                "message over the MapPart)\n",
                static_cast<double>(n) / s.first, static_cast<double>(n) / s.second,
                (s.second - s.first) * 1e6 / static_cast<double>(n));
    return 0;
  }
  if (const char* only = std::getenv("MORVA_BENCH_STREAM")) {
    if (std::sscanf(only, "%d,%lld,%d", &threads_only, &batch_only, &replay_only) != 3 ||
        batch_only < 1)
      Fail("MORVA_BENCH_STREAM is THREADS,BATCH_SIZE,REPLAY, e.g. 1,1,1");
    const StreamRun s = RunStream({.counter = "only",
                                   .count = n,
                                   .threads = threads_only,
                                   .batch_size = batch_only,
                                   .replay = replay_only != 0},
                                  NewDrop());
    std::printf("%.0f messages/s, ack p50 %.0fus, p99 %.0fus%s\n",
                static_cast<double>(n) / s.seconds, s.p50_us, s.p99_us,
                AllocsLine(s.allocs, s.locks, n).c_str());
    return 0;
  }
  char dir_template[] = "/tmp/morva_stream_bench_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) Fail("mkdtemp failed");
  const std::string dir = dir_template;

  CompareOutputs(compare_n, dir);

  const BareRun bare = RunBare(n);
  const double jq = RunJq(n, "/dev/null");
  auto rate = [n](double s) { return static_cast<double>(n) / s; };
  std::printf("%lld documents of %.0f bytes after the mapping\n\n", static_cast<long long>(n),
              bare.payload_bytes);
  std::printf("%-84s %11s %7s %7s %9s %9s%s\n", "", "messages/s", "x bare", "x jq", "ack p50",
              "ack p99", AllocCounter() != nullptr ? " allocs/msg locks/msg" : "");
  std::printf("%-84s %11.0f %7.2f %7.2f %9s %9s%s\n", "bare MapPart + AsBytes loop",
              rate(bare.seconds), 1.0, jq / bare.seconds, "", "",
              AllocsText(bare.allocs, bare.locks, n).c_str());
  std::printf("%-84s %11.0f %7.2f %7.2f\n", "jq -nc ... | jq -c ...", rate(jq), bare.seconds / jq,
              1.0);
  std::fflush(stdout);
  int run_id = 0;
  for (int threads : {1, 0}) {
    for (int64_t batch : {1, 100}) {
      for (bool replay : {true, false}) {
        const StreamRun s = RunStream({.counter = "run" + std::to_string(++run_id),
                                       .count = n,
                                       .threads = threads,
                                       .batch_size = batch,
                                       .replay = replay},
                                      NewDrop());
        const std::string name = "generate -> mapping -> drop, threads " +
                                 (threads == 0 ? std::string("default") : "1") + ", batch_size " +
                                 std::to_string(batch) + ", auto_replay_nacks " +
                                 (replay ? "true" : "false");
        std::printf("%-84s %11.0f %7.2f %7.2f %7.0fus %7.0fus%s\n", name.c_str(), rate(s.seconds),
                    bare.seconds / s.seconds, jq / s.seconds, s.p50_us, s.p99_us,
                    AllocsText(s.allocs, s.locks, n).c_str());
        std::fflush(stdout);
      }
    }
  }

  for (bool replay : {true, false}) {
    const StallFigures small = RunStalledUnderHeaptrack(stall_small, replay, dir);
    const StallFigures large = RunStalledUnderHeaptrack(stall_large, replay, dir);
    const double held = static_cast<double>(large.held - small.held);
    const double per_heaptrack = (large.heaptrack_peak - small.heaptrack_peak) / held;
    const double per_mallinfo =
        ((large.heap_held - large.heap_before) - (small.heap_held - small.heap_before)) / held;
    std::printf(
        "\nbehind a stalled output (threads 1, batch_size 1, auto_replay_nacks %s): %lld and %lld "
        "messages held\n",
        replay ? "true" : "false", static_cast<long long>(small.held),
        static_cast<long long>(large.held));
    std::printf(
        "  heaptrack peaks %.1f and %.1f MiB: %.0f bytes per held message, %.0f over the "
        "payload of %.0f (aim <= 1024)\n",
        small.heaptrack_peak / 1048576.0, large.heaptrack_peak / 1048576.0, per_heaptrack,
        per_heaptrack - bare.payload_bytes, bare.payload_bytes);
    std::printf(
        "  mallinfo2, held minus before: %.1f and %.1f MiB: %.0f bytes per held message, "
        "%.0f over the payload\n",
        (small.heap_held - small.heap_before) / 1048576.0,
        (large.heap_held - large.heap_before) / 1048576.0, per_mallinfo,
        per_mallinfo - bare.payload_bytes);
    std::fflush(stdout);
  }
  rmdir(dir.c_str());
  return 0;
}
