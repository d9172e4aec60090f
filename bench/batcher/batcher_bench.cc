// The produce batcher end to end: many submitters, each waiting for its acknowledgement before
// the next batch (as a producer with one request in flight), at the default 250 ms batch
// time-out. BM_Batcher runs it against an in-memory store or a local directory and a stand-in
// control plane; BM_BatcherLocal against what the agent runs: the file:// bucket driver behind
// the agent's store adapter, and a real tavix-local process reached through the HTTP stream
// client. Reports records/s and MB/s of acknowledged records, the p50 and p99
// submit-to-acknowledgement latency, and the bytes the batcher copies per record byte.
//
//   vt_batcher_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/local_cluster.h"
#include "pkg/blob/store.h"
#include "pkg/core/executor.h"
#include "pkg/stream/batcher/batcher.h"
#include "pkg/stream/batcher/testing/fakes.h"
#include "pkg/streamclient/http_stream_client.h"
#include "services/agent/agent/adapters.h"

namespace vt::stream::batcher {
namespace {

namespace asio = core::asio;

// Writes each object as a file under a root directory, on the blocking pool.
class DirStore : public ObjectStore {
 public:
  explicit DirStore(std::filesystem::path root) : root_(std::move(root)) {}
  core::Task<core::Error> PutBytes(core::Context, std::string, std::string key,
                                   std::shared_ptr<FileBytes> value, int64_t) override {
    std::filesystem::path path = root_ / key;
    auto write = [path, value]() -> core::Error {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::string_view b = value->Bytes();
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
      out.close();
      value->Close();
      if (!out) return core::Error("write failed: " + path.string());
      return {};
    };
    co_return co_await core::RunBlocking(std::move(write));
  }

 private:
  std::filesystem::path root_;
};

// Counts the stored bytes so the copy figure can be derived.
class CountingMemStore : public ObjectStore {
 public:
  core::Task<core::Error> PutBytes(core::Context, std::string, std::string,
                                   std::shared_ptr<FileBytes> value, int64_t) override {
    file_bytes += value->Bytes().size();
    value->Close();
    co_return core::Error();
  }
  std::atomic<uint64_t> file_bytes{0};
};

struct Shared {
  std::shared_ptr<Batcher> b;
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::atomic<uint64_t> records{0}, bytes{0}, errors{0};
  std::mutex err_mu;
  std::string first_error;
};

// Random bytes made once, outside the timed runs, so that the submitters spend their time in
// the batcher rather than in a random number generator. Record values are slices of it.
const std::string& ValuePool() {
  static const std::string pool = [] {
    std::string p(size_t{64} << 20, '\0');
    std::mt19937_64 rng(42);
    for (size_t j = 0; j + 8 <= p.size(); j += 8) {
      uint64_t x = rng();
      std::memcpy(p.data() + j, &x, 8);
    }
    return p;
  }();
  return pool;
}

core::Task<void> Submitter(std::shared_ptr<Shared> s, core::Context ctx, int batches,
                           int records_per_batch, size_t record_size, uint32_t stream_id,
                           uint32_t shard_id, uint64_t seed) {
  const std::string& pool = ValuePool();
  const uint64_t slices = pool.size() / record_size;
  // Each submitter walks the pool from its own starting slice; slices never overlap, so a
  // page holds no repeated bytes for the compressor to find.
  uint64_t slice = (seed * 0x9E3779B97F4A7C15ull) % slices;
  std::vector<double> lat;
  for (int k = 0; k < batches; ++k) {
    SegmentRecordBatch batch;
    for (int i = 0; i < records_per_batch; ++i) {
      segment::Record r;
      r.StreamID = stream_id;
      r.ShardID = shard_id;
      r.Value.emplace(pool.data() + slice * record_size, record_size);
      slice = (slice + 1) % slices;
      r.Timestamp = core::SystemClock().WallNow();
      batch.Records.push_back(std::move(r));
    }
    const auto start = std::chrono::steady_clock::now();
    auto res = co_await s->b->SubmitForKafka(ctx, std::move(batch), std::nullopt);
    lat.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!res.ok()) {
      ++s->errors;
      std::lock_guard lock(s->err_mu);
      if (s->first_error.empty()) s->first_error = res.error().message();
      continue;
    }
    s->records += static_cast<uint64_t>(records_per_batch);
    s->bytes += static_cast<uint64_t>(records_per_batch) * record_size;
  }
  std::lock_guard lock(s->mu);
  s->latencies_ms.insert(s->latencies_ms.end(), lat.begin(), lat.end());
}

constexpr size_t kBatchBytes = 16 * 1024;

struct Load {
  size_t record_size = 0;
  int submitters = 0;
  // Submitter i writes to shard ShardOf(i) of stream StreamOf(i).
  std::function<uint32_t(int)> StreamOf, ShardOf;
};

struct LoadResult {
  double secs = 0;
  std::shared_ptr<Shared> shared;
};

// Runs the batcher's loop, lets every submitter send its batches one after another and stops
// the loop; the time runs from the first submit to the last acknowledgement.
LoadResult RunLoad(std::shared_ptr<Batcher> b, core::Context ctx, const Load& load) {
  const int records_per_batch =
      static_cast<int>(std::max<size_t>(1, kBatchBytes / load.record_size));
  const int batches = load.submitters < 64 ? 8 : 64;
  (void)ValuePool();
  auto shared = std::make_shared<Shared>();
  shared->b = std::move(b);
  auto p = core::WithCancel(ctx);
  auto run = asio::co_spawn(core::Executor::Default().executor(), shared->b->Run(p.first),
                            asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> subs;
  for (int i = 0; i < load.submitters; ++i) {
    subs.push_back(
        asio::co_spawn(core::Executor::Default().executor(),
                       Submitter(shared, p.first, batches, records_per_batch, load.record_size,
                                 load.StreamOf(i), load.ShardOf(i), static_cast<uint64_t>(i) + 1),
                       asio::use_future));
  }
  for (auto& f : subs) f.get();
  LoadResult out;
  out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p.second();
  run.wait();
  out.shared = std::move(shared);
  return out;
}

// Sets the throughput and latency counters; returns the bytes of acknowledged records.
double Report(benchmark::State& state, const LoadResult& r) {
  auto& lat = r.shared->latencies_ms;
  std::sort(lat.begin(), lat.end());
  auto q = [&](double f) {
    return lat.empty() ? 0 : lat[static_cast<size_t>(f * static_cast<double>(lat.size() - 1))];
  };
  const double rec_bytes = static_cast<double>(r.shared->bytes.load());
  state.SetIterationTime(r.secs);
  state.counters["records_per_s"] = static_cast<double>(r.shared->records.load()) / r.secs;
  state.counters["MB_per_s"] = rec_bytes / r.secs / 1e6;
  state.counters["p50_ms"] = q(0.50);
  state.counters["p99_ms"] = q(0.99);
  state.counters["errors"] = static_cast<double>(r.shared->errors.load());
  if (!r.shared->first_error.empty()) state.SetLabel(r.shared->first_error);
  return rec_bytes;
}

// Record bytes are copied into the builder and encoded into the page's record set; the
// compressed page is written and then copied into the file buffer.
double CopiedPerRecordByte(double file_bytes, double record_bytes) {
  return 2.0 + 2.0 * (file_bytes / record_bytes);
}

instrumentation::Scope QuietScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

BatcherConfig BenchConfig(std::string bucket_url) {
  BatcherConfig cfg;
  cfg.InflightMaxBytes = int64_t{1} << 34;
  cfg.InflightMaxFiles = 1 << 20;
  cfg.BucketURL = std::move(bucket_url);
  cfg.BatchTimeout = std::chrono::milliseconds(250);
  return cfg;
}

// Arguments: record size in bytes, store (0 memory, 1 local directory), submitters. With 512
// submitters files fill up before the time-out; with 8 they are flushed by the time-out tick.
void BM_Batcher(benchmark::State& state) {
  Load load;
  load.record_size = static_cast<size_t>(state.range(0));
  const bool dir = state.range(1) == 1;
  load.submitters = static_cast<int>(state.range(2));
  load.StreamOf = [](int i) { return static_cast<uint32_t>(1 + (i % 64) % 4); };
  load.ShardOf = [](int i) { return static_cast<uint32_t>(i % 64); };

  for (auto _ : state) {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("vt_batcher_bench_" + std::to_string(getpid()));
    std::shared_ptr<ObjectStore> store;
    auto counting = std::make_shared<CountingMemStore>();
    if (dir) {
      store = std::make_shared<DirStore>(root);
    } else {
      store = counting;
    }
    auto b =
        NewBatcher(core::Context::Background(), store, std::make_shared<testing::RecordingCache>(),
                   std::make_shared<testing::FakeControlPlane>(), QuietScope(),
                   BenchConfig(dir ? "file://" + root.string() : "mem://bench"));
    LoadResult r = RunLoad(std::move(b), core::Context::Background(), load);
    const double rec_bytes = Report(state, r);
    if (!dir && rec_bytes > 0) {
      state.counters["bytes_copied_per_record_byte"] =
          CopiedPerRecordByte(static_cast<double>(counting->file_bytes.load()), rec_bytes);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
}

BENCHMARK(BM_Batcher)
    ->ArgNames({"record_bytes", "dir_store", "submitters"})
    ->Args({1024, 0, 512})
    ->Args({16384, 0, 512})
    ->Args({1024, 1, 512})
    ->Args({16384, 1, 512})
    ->Args({1024, 0, 8})
    ->Args({16384, 0, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Open loop: `threads` submitter threads each keep up to 1,024 client batches of 100 records of
// 100 bytes in flight, submitting a new one whenever one is acknowledged, for 3 s, against an
// in-memory store and a stand-in control plane. Reports acknowledged records/s: what the batcher
// itself takes, which grows with the threads that feed it.
constexpr int kInFlightPerThread = 1024;
constexpr int kOpenLoopRecords = 100;
constexpr size_t kOpenLoopRecordSize = 100;

void BM_BatcherOpenLoop(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kRecords = kOpenLoopRecords;
  constexpr size_t kRecordSize = kOpenLoopRecordSize;
  constexpr auto kRun = std::chrono::seconds(3);
  (void)ValuePool();
  for (auto _ : state) {
    auto b = NewBatcher(core::Context::Background(), std::make_shared<CountingMemStore>(),
                        std::make_shared<testing::RecordingCache>(),
                        std::make_shared<testing::FakeControlPlane>(), QuietScope(),
                        BenchConfig("mem://bench"));
    auto p = core::WithCancel(core::Context::Background());
    auto run =
        asio::co_spawn(core::Executor::Default().executor(), b->Run(p.first), asio::use_future);
    std::atomic<uint64_t> acked{0}, failed{0};
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
      submitters.emplace_back([&, t] {
        const std::string& pool = ValuePool();
        const uint64_t slices = pool.size() / kRecordSize;
        uint64_t slice = (static_cast<uint64_t>(t + 1) * 0x9E3779B97F4A7C15ull) % slices;
        auto outstanding = std::make_shared<std::atomic<int>>(0);
        auto wake = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        while (!stop.load(std::memory_order_relaxed)) {
          {
            std::unique_lock lock(wake->first);
            wake->second.wait_for(lock, std::chrono::milliseconds(10),
                                  [&] { return outstanding->load() < kInFlightPerThread; });
          }
          if (outstanding->load() >= kInFlightPerThread || b->ShouldBackpressure().second) {
            continue;
          }
          SegmentRecordBatch batch;
          batch.Records.reserve(kRecords);
          for (int i = 0; i < kRecords; ++i) {
            segment::Record& r = batch.Records.emplace_back();
            r.StreamID = 1 + static_cast<uint32_t>(t % 4);
            r.ShardID = static_cast<uint32_t>(t % 16);
            r.Value.emplace(pool.data() + slice * kRecordSize, kRecordSize);
            slice = (slice + 1) % slices;
            r.Timestamp = core::SystemClock().WallNow();
          }
          ++*outstanding;
          auto submit = [](std::shared_ptr<Batcher> b, SegmentRecordBatch batch,
                           std::atomic<uint64_t>* acked, std::atomic<uint64_t>* failed,
                           std::shared_ptr<std::atomic<int>> outstanding,
                           std::shared_ptr<std::pair<std::mutex, std::condition_variable>> wake)
              -> core::Task<void> {
            auto budget = core::WithTimeout(core::Context::Background(), std::chrono::minutes(1));
            auto r = co_await b->SubmitForKafka(budget.first, std::move(batch), std::nullopt);
            if (r.ok()) {
              *acked += kOpenLoopRecords;
            } else {
              ++*failed;
            }
            {
              std::lock_guard lock(wake->first);
              --*outstanding;
            }
            wake->second.notify_one();
          };
          core::Spawn(submit(b, std::move(batch), &acked, &failed, outstanding, wake));
        }
        while (outstanding->load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    std::this_thread::sleep_for(kRun);
    const uint64_t acked_at_end = acked.load();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (auto& th : submitters) th.join();
    p.second();
    run.wait();
    state.SetIterationTime(secs);
    state.counters["records_per_s"] = static_cast<double>(acked_at_end) / secs;
    state.counters["MB_per_s"] = static_cast<double>(acked_at_end) * kRecordSize / secs / 1e6;
    state.counters["errors"] = static_cast<double>(failed.load());
  }
}

BENCHMARK(BM_BatcherOpenLoop)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One tavix-local for the whole program, with 4 topics of 16 partitions each.
constexpr int kLocalStreams = 4;
constexpr int kLocalShards = 16;

struct LocalControlPlane {
  std::unique_ptr<bench::LocalCluster> cluster;
  std::vector<uint32_t> stream_ids;
  std::string error;
};

std::shared_ptr<streamclient::HTTPStreamClient> NewLocalStreamClient(const bench::LocalCluster& c,
                                                                     std::string* error) {
  auto vci =
      ids::NewVirtualClusterIDFromUntrusted(c.Credential("VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID"));
  auto key = ids::NewAPIKeySecretFromUntrusted(c.Credential("VELLUMTIDE_AGENT_KEY"));
  if (!vci.ok() || !key.ok()) {
    *error = "tavix-local's credentials are refused";
    return nullptr;
  }
  streamclient::StreamClientOptions opts;
  opts.ClientRole = "byoc";
  auto r = streamclient::HTTPStreamClient::New(QuietScope(), c.ControlPlaneURL(), *key, *vci,
                                               ids::AgentPoolName(""), opts);
  if (!r.ok()) {
    *error = r.error().message();
    return nullptr;
  }
  return *r;
}

// Started by the first benchmark that needs it; main stops it before the program's statics go.
std::unique_ptr<LocalControlPlane>& LocalSlot() {
  static std::unique_ptr<LocalControlPlane> slot;
  return slot;
}

LocalControlPlane& Local() {
  std::unique_ptr<LocalControlPlane>& slot = LocalSlot();
  if (slot) return *slot;
  slot = std::make_unique<LocalControlPlane>([] {
    LocalControlPlane out;
    out.cluster = std::make_unique<bench::LocalCluster>("batcher");
    if (!out.cluster->StartTavix(TAVIX_LOCAL_BINARY)) {
      out.error = out.cluster->error();
      return out;
    }
    auto client = NewLocalStreamClient(*out.cluster, &out.error);
    if (!client) return out;
    streampb::CreateStreamRequest create;
    for (int i = 0; i < kLocalStreams; ++i) {
      auto* st = create.add_streams();
      st->set_stream_name("bench-batcher-" + std::to_string(i));
      st->set_shard_count(kLocalShards);
    }
    auto budget = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto created = core::RunSync(client->CreateStreams(budget.first, create));
    budget.second();
    if (!created.ok()) {
      out.error = created.error().message();
      return out;
    }
    for (const auto& d : created->descriptions()) out.stream_ids.push_back(d.stream_id());
    if (out.stream_ids.size() != kLocalStreams) out.error = "CreateStreams made too few topics";
    return out;
  }());
  return *slot;
}

// Drops the client and its file-ID queue and waits until the queue's fill loop, woken by the
// shutdown, has logged its end and let the queue go: a loop still running when main returns logs
// into destroyed statics.
void EndClient(std::shared_ptr<streamclient::HTTPStreamClient>& client,
               std::shared_ptr<streamclient::FileIDQueue>& queue) {
  std::weak_ptr<streamclient::FileIDQueue> left = queue;
  queue.reset();
  client.reset();
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!left.expired() && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The sizes of the segment files under a file:// bucket's folder (not their attribute files).
uint64_t SegmentBytes(const std::filesystem::path& root) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() != ".attrs") n += it->file_size();
  }
  return n;
}

// Mean duration of the calls passing through, for telling uploads and commits apart.
struct CallTimes {
  std::atomic<int64_t> calls{0}, nanos{0};
  void Add(std::chrono::steady_clock::time_point start) {
    ++calls;
    nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                 .count();
  }
  double MeanMs() const {
    return calls == 0 ? 0 : static_cast<double>(nanos.load()) / 1e6 / static_cast<double>(calls);
  }
};

class TimedStore final : public ObjectStore {
 public:
  TimedStore(std::shared_ptr<ObjectStore> inner, std::shared_ptr<CallTimes> t)
      : inner_(std::move(inner)), t_(std::move(t)) {}
  core::Task<core::Error> PutBytes(core::Context ctx, std::string bucket, std::string key,
                                   std::shared_ptr<FileBytes> value, int64_t hint) override {
    const auto start = std::chrono::steady_clock::now();
    core::Error e = co_await inner_->PutBytes(std::move(ctx), std::move(bucket), std::move(key),
                                              std::move(value), hint);
    t_->Add(start);
    co_return e;
  }

 private:
  std::shared_ptr<ObjectStore> inner_;
  std::shared_ptr<CallTimes> t_;
};

class TimedCommits final : public StreamClient {
 public:
  TimedCommits(std::shared_ptr<StreamClient> inner, std::shared_ptr<CallTimes> ids,
               std::shared_ptr<CallTimes> t)
      : inner_(std::move(inner)), ids_(std::move(ids)), t_(std::move(t)) {}
  core::Task<core::Result<uint64_t>> NextFileID(core::Context ctx) override {
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await inner_->NextFileID(std::move(ctx));
    ids_->Add(start);
    co_return r;
  }
  core::Task<core::Result<streampb::PutFileBatchResponse>> PutFileBatch(
      core::Context ctx, std::shared_ptr<const streampb::PutFileBatchRequest> req) override {
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await inner_->PutFileBatch(std::move(ctx), std::move(req));
    t_->Add(start);
    co_return r;
  }
  std::string VirtualClusterID() const override { return inner_->VirtualClusterID(); }

 private:
  std::shared_ptr<StreamClient> inner_;
  std::shared_ptr<CallTimes> ids_, t_;
};

// Arguments: record size in bytes, submitters. What the agent itself runs: the bucket store with
// its default circuit breakers, the batcher's adapters over it and over the stream client (file IDs
// from the client's queue, commits by PutFileBatch to tavix-local).
void BM_BatcherLocal(benchmark::State& state) {
  LocalControlPlane& local = Local();
  if (!local.error.empty()) {
    state.SkipWithError(local.error.c_str());
    return;
  }
  Load load;
  load.record_size = static_cast<size_t>(state.range(0));
  load.submitters = static_cast<int>(state.range(1));
  const std::vector<uint32_t> ids = local.stream_ids;
  load.StreamOf = [ids](int i) { return ids[static_cast<size_t>(i % kLocalStreams)]; };
  load.ShardOf = [](int i) { return static_cast<uint32_t>((i / kLocalStreams) % kLocalShards); };

  for (auto _ : state) {
    std::string error;
    auto client = NewLocalStreamClient(*local.cluster, &error);
    if (!client) {
      state.SkipWithError(error.c_str());
      return;
    }
    const std::filesystem::path bucket = local.cluster->Bucket();
    std::error_code ec;
    std::filesystem::remove_all(bucket, ec);
    std::filesystem::create_directories(bucket, ec);

    instrumentation::Scope scope = QuietScope();
    blob::StorePtr store =
        blob::NewStoreWithBreakers(scope, blob::NewDefaultCircuitBreakers(scope));
    auto shutdown = core::WithCancel(core::Context::Background());
    auto puts = std::make_shared<CallTimes>();
    auto ids = std::make_shared<CallTimes>();
    auto commits = std::make_shared<CallTimes>();
    // A running agent has its first file IDs in hand before the first batch arrives; the
    // queue's first load comes after a drawn delay of up to a second, so wait for it here.
    std::shared_ptr<streamclient::FileIDQueue> queue = client->FileIDAllocator(shutdown.first);
    const auto loaded_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue->Len() == 0 && std::chrono::steady_clock::now() < loaded_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (queue->Len() == 0) {
      state.SkipWithError("no file IDs from tavix-local within 30 s");
      shutdown.second();
      EndClient(client, queue);
      return;
    }
    auto b = NewBatcher(
        shutdown.first, std::make_shared<TimedStore>(vt::agent::NewBatcherObjectStore(store), puts),
        std::make_shared<testing::RecordingCache>(),
        std::make_shared<TimedCommits>(vt::agent::NewBatcherStreamClient(shutdown.first, client),
                                       ids, commits),
        scope, BenchConfig(local.cluster->BucketURL()));
    LoadResult r = RunLoad(std::move(b), shutdown.first, load);
    shutdown.second();
    EndClient(client, queue);
    const double rec_bytes = Report(state, r);
    if (rec_bytes > 0) {
      const double file_bytes = static_cast<double>(SegmentBytes(bucket));
      state.counters["file_bytes_per_record_byte"] = file_bytes / rec_bytes;
      state.counters["bytes_copied_per_record_byte"] = CopiedPerRecordByte(file_bytes, rec_bytes);
    }
    state.counters["files"] = static_cast<double>(puts->calls.load());
    state.counters["put_ms"] = puts->MeanMs();
    state.counters["file_id_ms"] = ids->MeanMs();
    state.counters["commits"] = static_cast<double>(commits->calls.load());
    state.counters["commit_ms"] = commits->MeanMs();
  }
}

BENCHMARK(BM_BatcherLocal)
    ->ArgNames({"record_bytes", "submitters"})
    ->Args({1024, 512})
    ->Args({16384, 512})
    ->Args({1024, 8})
    ->Args({16384, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt::stream::batcher

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // tavix-local stops here, while the logger and the executor it reports through still exist.
  vt::stream::batcher::LocalSlot().reset();
  return 0;
}
