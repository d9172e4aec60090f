// Builder throughput per codec (bytes of keys and values into a file) and page decode throughput
// (uncompressed record-set bytes out of pages), on generated log-like records. With
// VT_BENCH_DUMP=<path> the uncompressed record set of one page is written there, to compare
// against `zstd -b1 <path>` on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pkg/compression/compression.h"
#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/stream/segment/record_iter.h"

namespace vt::stream::segment {
namespace {

// Records that look like service logs: JSON with repeating field names, a few varying values.
std::vector<Record> MakeRecords(size_t total_bytes) {
  // The fixed seed makes each call with the same size return the same records within one build, so
  // codecs are compared on equal input.
  std::mt19937_64 rng(7);
  const char* levels[] = {"info", "warn", "error", "debug"};
  const char* paths[] = {"/api/v1/orders", "/api/v1/users", "/healthz", "/api/v2/search"};
  std::vector<Record> out;
  size_t bytes = 0;
  // Stops after the record that reaches the target, so the total may pass it by part of one
  // record. Only keys and values count towards it, not headers.
  for (uint64_t i = 0; bytes < total_bytes; ++i) {
    Record r;
    // Stream and shard both derive from i, so there are 8 pairs and not 32: shard 5 always goes
    // with stream 2.
    r.StreamID = 1 + static_cast<uint32_t>(i % 4);
    r.ShardID = static_cast<uint32_t>(i % 8);
    r.Key = "user-" + std::to_string(rng() % 10000);
    // The status is 200, 300, 400 or 500, since the multiplication binds before the addition. The
    // trace joins two random 64-bit numbers, digits that compress poorly beside the repeated field
    // names.
    r.Value = "{\"ts\":" + std::to_string(1'750'000'000'000 + i) + ",\"level\":\"" +
              levels[rng() % 4] + "\",\"path\":\"" + paths[rng() % 4] +
              "\",\"status\":" + std::to_string(200 + rng() % 4 * 100) +
              ",\"latency_ms\":" + std::to_string(rng() % 2000) + ",\"trace\":\"" +
              std::to_string(rng()) + std::to_string(rng()) + "\",\"msg\":\"request served\"}";
    // The same millisecond as "ts" in the value, so timestamps rise by 1 ms per record.
    r.Timestamp = core::WallTime(std::chrono::milliseconds(1'750'000'000'000 + i));
    r.Headers = {{"content-type", std::string("application/json")}};
    bytes += r.Key->size() + r.Value->size();
    out.push_back(std::move(r));
  }
  return out;
}

// Accepts every write in full and keeps only the count, so that the builder is timed without the
// cost of storing or writing out the file.
class NullSink final : public streamtypes::WriteStream {
 public:
  streamtypes::IOResult Write(const char*, size_t len) override {
    n += len;
    return {len, {}};
  }
  // Single bytes must be counted too, or file_bytes would fall short of the file's size.
  core::Error WriteByte(uint8_t) override {
    ++n;
    return {};
  }
  size_t n = 0;
};

void BM_BuilderWriteTo(benchmark::State& state) {
  const auto codec = static_cast<segmentpb::CompressionType>(state.range(0));
  const auto records = MakeRecords(4 << 20);
  int64_t bytes = 0;
  Builder b;
  size_t file_size = 0;
  for (auto _ : state) {
    // One builder is reset for each file, and adding the batch is inside the timed loop, so the
    // figure covers both adding and writing.
    b.Reset(BuilderConfig{codec, 8 << 20, 1 << 20});
    (void)b.AddBatch(records);
    // A new sink per iteration makes its count the size of one file, not a running total.
    NullSink sink;
    WriteResult res;
    if (core::Error err = b.WriteTo(core::Context(), &sink, &res); err) {
      // SkipWithError doesn't end a range-based loop by itself, hence the return.
      state.SkipWithError(err.message().c_str());
      return;
    }
    bytes += res.Bytes;
    file_size = sink.n;
  }
  state.SetBytesProcessed(bytes);
  state.counters["file_bytes"] = static_cast<double>(file_size);
}
BENCHMARK(BM_BuilderWriteTo)
    ->ArgName("codec")
    ->Arg(segmentpb::COMPRESSION_TYPE_NONE)
    ->Arg(segmentpb::COMPRESSION_TYPE_ZSTD)
    ->Arg(segmentpb::COMPRESSION_TYPE_LZ4)
    ->Unit(benchmark::kMillisecond);

// One page holding `page_bytes` of uncompressed record set.
segmentpb::RecordBatch MakePage(segmentpb::CompressionType codec, size_t page_bytes) {
  const auto records = MakeRecords(page_bytes);
  BatchWriter w;
  w.Reset(codec);
  for (const Record& r : records) {
    (void)w.Write(*r.Key, *r.Value, r.Timestamp->time_since_epoch().count(), r.TimestampType,
                  r.Headers, r.ProducerID);
  }
  // Returned by value, so that the page doesn't depend on the local writer.
  return **w.Close();
}

void BM_PageDecode(benchmark::State& state) {
  const auto codec = static_cast<segmentpb::CompressionType>(state.range(0));
  const auto page = MakePage(codec, static_cast<size_t>(state.range(1)));
  // Opening the file truncates it, so each page size overwrites the last one's dump. In the
  // registered order the 16 MiB page is what remains; filter the run to get another size.
  if (const char* dump = std::getenv("VT_BENCH_DUMP"); dump != nullptr && codec == 1) {
    std::ofstream(dump, std::ios::binary) << page.record_set();
  }
  auto it = RecordIter::NewRecordIterForFetch();
  int64_t bytes = 0;
  size_t records = 0;
  for (auto _ : state) {
    core::Error err = it.ReadPageIntoRecords(
        page, true, [&](uint64_t, const DecodedRecord& r, std::string_view) -> core::Result<bool> {
          benchmark::DoNotOptimize(r.value.data());
          ++records;
          return true;
        });
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    // Counts uncompressed bytes for every codec, so that their speeds can be compared directly.
    bytes += static_cast<int64_t>(page.uncompressed_size_hint());
  }
  state.SetBytesProcessed(bytes);
  state.counters["ratio"] = static_cast<double>(page.uncompressed_size_hint()) /
                            static_cast<double>(page.record_set().size());
}
BENCHMARK(BM_PageDecode)
    ->ArgNames({"codec", "page_bytes"})
    ->ArgsProduct({{segmentpb::COMPRESSION_TYPE_NONE, segmentpb::COMPRESSION_TYPE_ZSTD,
                    segmentpb::COMPRESSION_TYPE_LZ4},
                   {256 << 10, 1 << 20, 4 << 20, 16 << 20}});

// The zstd library alone at level 1 on the same record set, as `zstd -b1` measures it.
void BM_RawZstdLevel1(benchmark::State& state) {
  const bool decompress = state.range(1) != 0;
  const auto page = MakePage(segmentpb::COMPRESSION_TYPE_NONE, static_cast<size_t>(state.range(0)));
  // A reference into page, which must therefore outlive the loop.
  const std::string& src = page.record_set();
  // Compressed once before timing: this is the input for decompression and gives the ratio in both
  // modes.
  std::string compressed, out;
  (void)compression::Zstd().CompressAppend(compressed, src);
  for (auto _ : state) {
    if (decompress) {
      // Emptied each time because the output would otherwise grow with every iteration. The string
      // normally keeps its capacity, so later iterations avoid most of the reallocation.
      out.clear();
      (void)compression::Zstd().Decompress(out, compressed, src.size());
    } else {
      out.clear();
      (void)compression::Zstd().CompressAppend(out, src);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Both directions are measured in uncompressed bytes, also when the input is the compressed
  // string.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(src.size()));
  state.counters["ratio"] =
      static_cast<double>(src.size()) / static_cast<double>(compressed.size());
}
BENCHMARK(BM_RawZstdLevel1)
    ->ArgNames({"page_bytes", "decompress"})
    ->ArgsProduct({{4 << 20}, {0, 1}});

}  // namespace
}  // namespace vt::stream::segment

BENCHMARK_MAIN();
