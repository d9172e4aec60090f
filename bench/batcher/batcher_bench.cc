// The produce batcher end to end against an in-memory store or a local directory and a stand-in
// control plane: many submitters, each waiting for its acknowledgement before the next batch
// (as a producer with one request in flight), at the default 250 ms batch time-out. Reports
// records/s and MB/s of acknowledged records, the p50 and p99 submit-to-acknowledgement
// latency, and the bytes the batcher copies per record byte.
//
//   vt_batcher_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/stream/batcher/batcher.h"
#include "pkg/stream/batcher/testing/fakes.h"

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
};

core::Task<void> Submitter(std::shared_ptr<Shared> s, core::Context ctx, int batches,
                           int records_per_batch, size_t record_size, uint32_t shard,
                           uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> lat;
  for (int k = 0; k < batches; ++k) {
    SegmentRecordBatch batch;
    for (int i = 0; i < records_per_batch; ++i) {
      segment::Record r;
      r.StreamID = 1 + shard % 4;
      r.ShardID = shard;
      std::string v(record_size, '\0');
      for (size_t j = 0; j + 8 <= v.size(); j += 8) {
        uint64_t x = rng();
        std::memcpy(v.data() + j, &x, 8);
      }
      r.Value = std::move(v);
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
      continue;
    }
    s->records += static_cast<uint64_t>(records_per_batch);
    s->bytes += static_cast<uint64_t>(records_per_batch) * record_size;
  }
  std::lock_guard lock(s->mu);
  s->latencies_ms.insert(s->latencies_ms.end(), lat.begin(), lat.end());
}

// Arguments: record size in bytes, store (0 memory, 1 local directory), submitters. With 512
// submitters files fill up before the time-out; with 8 they are flushed by the time-out tick.
void BM_Batcher(benchmark::State& state) {
  const auto record_size = static_cast<size_t>(state.range(0));
  const bool dir = state.range(1) == 1;
  const int kSubmitters = static_cast<int>(state.range(2));
  constexpr size_t kBatchBytes = 16 * 1024;
  const int records_per_batch = static_cast<int>(std::max<size_t>(1, kBatchBytes / record_size));
  const int batches = kSubmitters < 64 ? 8 : 64;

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
    BatcherConfig cfg;
    cfg.InflightMaxBytes = int64_t{1} << 34;
    cfg.InflightMaxFiles = 1 << 20;
    cfg.BucketURL = dir ? "file://" + root.string() : "mem://bench";
    cfg.BatchTimeout = std::chrono::milliseconds(250);
    auto shared = std::make_shared<Shared>();
    shared->b = NewBatcher(
        core::Context::Background(), store, std::make_shared<testing::RecordingCache>(),
        std::make_shared<testing::FakeControlPlane>(),
        instrumentation::Scope(logging::NewNoopLogger(),
                               std::make_shared<instrumentation::NoopMetrics>(), nullptr),
        cfg);
    auto p = core::WithCancel(core::Context::Background());
    auto run = asio::co_spawn(core::Executor::Default().executor(), shared->b->Run(p.first),
                              asio::use_future);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<void>> subs;
    for (int i = 0; i < kSubmitters; ++i) {
      subs.push_back(
          asio::co_spawn(core::Executor::Default().executor(),
                         Submitter(shared, p.first, batches, records_per_batch, record_size,
                                   static_cast<uint32_t>(i % 64), static_cast<uint64_t>(i) + 1),
                         asio::use_future));
    }
    for (auto& f : subs) f.get();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    p.second();
    run.wait();
    state.SetIterationTime(secs);

    auto& lat = shared->latencies_ms;
    std::sort(lat.begin(), lat.end());
    auto q = [&](double f) {
      return lat.empty() ? 0 : lat[static_cast<size_t>(f * static_cast<double>(lat.size() - 1))];
    };
    const double rec_bytes = static_cast<double>(shared->bytes.load());
    state.counters["records_per_s"] = static_cast<double>(shared->records.load()) / secs;
    state.counters["MB_per_s"] = rec_bytes / secs / 1e6;
    state.counters["p50_ms"] = q(0.50);
    state.counters["p99_ms"] = q(0.99);
    state.counters["errors"] = static_cast<double>(shared->errors.load());
    if (!dir && rec_bytes > 0) {
      // Record bytes are copied into the builder and encoded into the page's record set; the
      // compressed page is written and then copied into the file buffer.
      const double file_ratio = static_cast<double>(counting->file_bytes.load()) / rec_bytes;
      state.counters["bytes_copied_per_record_byte"] = 2.0 + 2.0 * file_ratio;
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

}  // namespace
}  // namespace vt::stream::batcher

BENCHMARK_MAIN();
