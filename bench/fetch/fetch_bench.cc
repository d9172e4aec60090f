// Consume path without the network: a Fetch of 16 partitions of 1 KiB records read from
// in-memory segment files through the direct file cache, decoded and re-encoded as Kafka record
// batches. Reports uncompressed record bytes per second (bytes_per_second) and records per second.
// files:1 keeps each partition's 2 MiB in one file and reads it whole (8 MiB partition limit);
// files:4 spreads it over four files and fetches 1 MiB of each partition, as a lookup on the
// agent answers: pointers to more files than the partition's limit takes. store_bytes_per_byte
// is what the in-memory store read per record byte served.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "pkg/filecache/store_range_reader.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/fetch/handler.h"
#include "pkg/kafka/agent/fetch/test_segments.h"

namespace vt::kafka::agent::fetch {
namespace {

using namespace testing;  // NOLINT

constexpr int kPartitions = 16;
constexpr int kRecordsPerPage = 256;
constexpr int kPages = 8;
constexpr size_t kValueSize = 1024;

class MapPointers final : public PointerSource {
 public:
  core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> Submit(
      core::Context, std::vector<streampb::GetRecordsBatchRequest::Stream> streams) override {
    std::vector<streampb::GetRecordsResponse> out;
    for (const auto& s : streams) {
      for (const auto& sh : s.shards()) out.push_back(answers.at(sh.shard_id()));
    }
    co_return out;
  }
  std::map<uint32_t, streampb::GetRecordsResponse> answers;
};

class OneTopic final : public TopicResolver {
 public:
  core::Task<core::Error> Preload(core::Context, std::vector<std::string>,
                                  std::vector<uint32_t>) override {
    co_return core::Error();
  }
  core::Task<core::Result<std::optional<uint32_t>>> StreamID(core::Context, std::string) override {
    co_return std::optional<uint32_t>(1);
  }
  core::Task<core::Result<std::optional<std::string>>> TopicName(core::Context, uint32_t) override {
    co_return std::optional<std::string>("t");
  }
};

class AllowAll final : public Authorizer {
 public:
  core::Task<core::Result<bool>> AuthorizeTopicRead(core::Context, AclRequestContext,
                                                    std::string) override {
    co_return true;
  }
};

// Pages of 1 KiB values, lz4-compressed as the produce path writes them.
TestFile MakeBigFile(uint32_t shard, int pages = kPages) {
  TestFile f;
  stream::streamtypes::StringWriteStream out(&f.bytes);
  stream::segment::Writer w(stream::segment::WriterOptions{stream::streamtypes::FileVersion{2}, 0});
  w.Reset(&out);
  core::Context ctx;
  (void)w.WriteHeader(ctx);
  segmentpb::RecordBatch batch;
  batch.set_stream_id(1);
  batch.set_shard_id(shard);
  batch.set_kafka_producer_id(-1);
  batch.set_kafka_producer_epoch(-1);
  batch.set_kafka_first_sequence(-1);
  (void)w.OpenBatch(ctx, batch);
  std::string value(kValueSize, 'x');
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char>('a' + (i * 7 + shard) % 26);
  for (int p = 0; p < pages; ++p) {
    stream::segment::BatchWriter bw;
    bw.Reset(segmentpb::COMPRESSION_TYPE_LZ4);
    for (int i = 0; i < kRecordsPerPage; ++i) {
      (void)bw.Write(std::string_view("key"), value, 1'700'000'000'000'000'000,
                     segmentpb::CREATE_TIME, {}, -1);
    }
    segmentpb::RecordBatch page = **bw.Close();
    page.set_stream_id(1);
    page.set_shard_id(shard);
    page.set_kafka_producer_id(-1);
    page.set_kafka_producer_epoch(-1);
    page.set_kafka_first_sequence(-1);
    (void)w.WritePage(ctx, page);
  }
  (void)w.CloseBatch(ctx, batch);
  auto foot = w.WriteFooter(ctx);
  f.footerOffset = foot->Offset;
  f.footerLength = foot->Length;
  return f;
}

// range(1) == 1 reads a local-file bucket through the object store; 0 an in-memory one.
void BM_Fetch16Partitions(benchmark::State& state) {
  const uint8_t codec = static_cast<uint8_t>(state.range(0));
  const bool local_file = state.range(1) == 1;
  const int files = static_cast<int>(state.range(2));
  const int pages_per_file = kPages / files;
  const uint64_t per_file = static_cast<uint64_t>(pages_per_file) * kRecordsPerPage;
  auto store = std::make_shared<filecache::testing::MemStore>();
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vt_fetch_bench_" + std::to_string(::getpid()));
  std::string bucket = kBucket;
  blob::StorePtr blob_store;
  auto ctx = core::WithTimeout(core::Context(), std::chrono::minutes(10));
  if (local_file) {
    std::filesystem::create_directories(dir);
    bucket = "file://" + dir.string();
    blob_store = blob::NewStore(instrumentation::Scope(
        logging::NewNoopLogger(), std::make_shared<instrumentation::NoopMetrics>(), nullptr));
  }
  auto pointers = std::make_shared<MapPointers>();
  const uint64_t count = kPages * kRecordsPerPage;
  for (uint32_t s = 0; s < kPartitions; ++s) {
    streampb::GetRecordsResponse a;
    auto* b = a.add_buckets();
    b->set_bucket_id(1);
    b->set_bucket_url(bucket);
    // Each file's records are the same, offsets differ: the bench decodes, it does not compare.
    TestFile f = MakeBigFile(s, pages_per_file);
    for (int k = 0; k < files; ++k) {
      const uint64_t id = s * files + k + 1;
      if (local_file) {
        std::string key = stream::segmentpath::Path(kCluster, id, bucket);
        (void)blob_store->PutBytes(ctx.first, bucket, key, blob::NewUnpooledBytes(f.bytes), {});
      } else {
        PutFile(*store, id, f);
      }
      AddPointer(&a, f, id, k * per_file, per_file, per_file * (kValueSize + 16));
    }
    SetOffsets(&a, 0, count - 1);
    pointers->answers[s] = a;
  }
  FetchHandlerConfig cfg;
  cfg.StreamClientVirtualClusterID = kCluster;
  cfg.DefaultFetchCodec = codec;
  cfg.MaxInflightFetchUncompressedBytes = int64_t{128} << 20;
  FetchHandlerDeps deps;
  deps.pointers = pointers;
  deps.topics = std::make_shared<OneTopic>();
  deps.authorizer = std::make_shared<AllowAll>();
  if (local_file) {
    deps.files = std::make_shared<filecache::DirectFileCache>(
        std::make_shared<filecache::StoreRangeReader>(blob_store));
  } else {
    deps.files = std::make_shared<filecache::DirectFileCache>(store);
  }
  FetchHandler h(cfg, deps);
  int64_t bytes = 0, records = 0;
  for (auto _ : state) {
    kafkaproto::FetchRequest r;
    r.MaxWaitMs = 500;
    r.MaxBytes = 64 << 20;
    auto& t = r.Topics.emplace_back();
    t.Topic = "t";
    for (int p = 0; p < kPartitions; ++p) {
      auto& fp = t.Partitions.emplace_back();
      fp.Partition = p;
      fp.FetchOffset = 0;
      fp.PartitionMaxBytes = files == 1 ? 8 << 20 : 1 << 20;
    }
    FetchClientRequest req;
    req.Request = &r;
    req.Version = 12;
    FetchOutcome o = core::RunSync(h.HandleFetch(core::Context(), req));
    if (o.err) {
      state.SkipWithError(o.err->Error().c_str());
      break;
    }
    bytes += o.stats.readUncompressedBytes;
    for (const auto& s : o.stats.operationSummary) records += s.records;
  }
  state.SetBytesProcessed(bytes);
  // Bytes the in-memory store handed out per record byte served (footers included): what a
  // fetch reads of its files beyond what it answers with.
  if (!local_file && bytes > 0) {
    state.counters["store_bytes_per_byte"] =
        static_cast<double>(store->bytes.load()) / static_cast<double>(bytes);
  }
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  if (local_file) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Fetch16Partitions)
    ->ArgsProduct({{0, 3, 4}, {0, 1}, {1, 4}})
    ->ArgNames({"codec", "local_file", "files"})
    ->UseRealTime();

}  // namespace
}  // namespace vt::kafka::agent::fetch

BENCHMARK_MAIN();
