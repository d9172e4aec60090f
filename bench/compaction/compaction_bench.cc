// Compaction throughput against the store it runs on. One GiB of produce-path segment files in a
// file:// bucket is merged into one file by the compaction job handler, as a standard job and as
// a compacted-topic job over 1 M keys, with the write rate limit lifted and at its default of
// 80 MB/s. The first row copies the same files through the same store with one sequential read
// and one write per file; every compaction row reports input MB/s and its ratio to that copy.
//
//   build/<dir>/bench/compaction/vt_compaction_bench
//
// VT_BENCH_COMPACTION_MIB changes the input size (default 1024).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pkg/blob/store.h"
#include "pkg/compaction/handler.h"
#include "pkg/core/executor.h"
#include "pkg/ids/ids.h"
#include "pkg/jobs/testing/fakes.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/stream/segmentpath/segmentpath.h"

namespace vt::compaction {
namespace {

namespace seg = stream::segment;

constexpr const char* kVci = "vci_2f1c5a34_8e1b_4c5d_9a6e_0b1c2d3e4f50";
// Counts key and value bytes before encoding; the size of the stored file is whatever the builder
// makes of them.
constexpr size_t kFileBytes = 64 << 20;
constexpr uint64_t kKeys = 1'000'000;
constexpr size_t kValueBytes = 200;
// The 16 stream and shard pairs split the key space evenly, 62,500 keys each.
constexpr uint32_t kStreams = 4, kShards = 4;
constexpr size_t kBatchRecords = 500;

core::Context Ctx() {
  // The context is made once, so the two-hour deadline runs from the first call and is shared by
  // all store calls and jobs. Keeping the whole pair static also keeps its second member alive.
  static auto p = core::WithTimeout(core::Context::Background(), std::chrono::hours(2));
  return p.first;
}

size_t InputBytesWanted() {
  const char* v = std::getenv("VT_BENCH_COMPACTION_MIB");
  // Text that is not a number parses as 0, which the max below raises to 1 MiB. The default 1024
  // becomes 1 GiB after the shift.
  size_t mib = v != nullptr ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : 1024;
  return std::max<size_t>(mib, 1) << 20;
}

seg::VirtualClusterBytes VcidBytes() {
  seg::VirtualClusterBytes out{};
  auto fast = ids::VirtualClusterID(kVci).GetFastClusterID();
  if (fast.ok()) std::copy_n(fast->bytes.begin(), 16, out.begin());
  return out;
}

// The bucket, its input files and their metadata, written once.
struct Input {
  // files[i] describes the object stored under keys[i], and bytes is the sum of the encoded sizes.
  // A non-empty error means the input is incomplete and the benchmarks must skip.
  std::string dir, url;
  std::vector<streampb::FileMetadata> files;
  std::vector<std::string> keys;
  uint64_t bytes = 0;
  std::string error;

  // Destroying any copy would delete the directory for all of them, so TheInput hands out a
  // reference to its single static object.
  ~Input() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

blob::StorePtr Store() {
  // One store serves the input writer, the copy and the compaction handler, so the ratio compares
  // work on the same store.
  static blob::StorePtr store = blob::NewStore(jobs::testing::TestScope());
  return store;
}

// Files of client batches of 500 records across 4 streams and 4 shards: keys drawn from 1 M, each
// key in one stream and shard, incompressible 200-byte values, offsets assigned per shard in
// commit order.
Input& TheInput() {
  static Input in = [] {
    Input in;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt_compaction_XXXXXX").string();
    in.dir = mkdtemp(tmpl.data());
    in.url = "file://" + in.dir;
    // The fixed seed makes the keys and values repeat from run to run.
    std::mt19937_64 rng(11);
    // The next free offset of each stream and shard, carried from file to file.
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> next;
    const size_t want = InputBytesWanted();
    const auto vcid = VcidBytes();
    // in.bytes grows by encoded size after each upload, so the loop ends with at least the wanted
    // amount stored.
    for (uint64_t file_id = 1; in.bytes < want; ++file_id) {
      seg::Builder b;
      b.Reset(seg::BuilderConfig{segmentpb::COMPRESSION_TYPE_LZ4, int64_t{1} << 30, 100'000'000});
      size_t raw = 0;
      // A file closes at 64 MiB of raw data, or earlier once the stored bytes plus this file's raw
      // bytes reach the target, so the last file may be smaller. n picks the partition of each
      // batch in turn.
      for (uint32_t n = 0; raw < kFileBytes && in.bytes + raw < want; ++n) {
        std::vector<seg::Record> recs(kBatchRecords);
        for (auto& r : recs) {
          // Key k lives in one stream and shard, as a partitioner would place it.
          const uint64_t part = n % (kStreams * kShards);
          // The draw is below 62,500, is scaled by 16 and gets part added, so all records of a
          // batch share one partition. With part 6 and a draw of 100, k is 1606, which gives
          // stream 3 and shard 1 below.
          const uint64_t k = rng() % (kKeys / (kStreams * kShards)) * (kStreams * kShards) + part;
          r.StreamID = 1 + static_cast<uint32_t>(k % kStreams);
          r.ShardID = static_cast<uint32_t>(k / kStreams % kShards);
          r.Key = "key-" + std::to_string(k);
          std::string v(kValueBytes, '\0');
          // Fills the value eight random bytes at a time; the min keeps the last copy inside the
          // buffer if kValueBytes stops being a multiple of 8.
          for (size_t i = 0; i < v.size(); i += 8) {
            uint64_t x = rng();
            std::memcpy(v.data() + i, &x, std::min<size_t>(8, v.size() - i));
          }
          r.Value = std::move(v);
          r.Timestamp = core::WallTime(std::chrono::seconds(1'750'000'000));
          r.VirtualClusterID = vcid;
          raw += r.Key->size() + r.Value->size();
        }
        if (!b.AddBatch(recs).ok()) {
          in.error = "AddBatch failed";
          return in;
        }
      }
      std::string bytes;
      stream::streamtypes::StringWriteStream w(&bytes);
      seg::WriteResult wr;
      if (core::Error e = b.WriteTo(core::Context(), &w, &wr)) {
        in.error = e.message();
        return in;
      }
      streampb::FileMetadata md;
      md.set_file_id(file_id);
      md.set_bucket_id(1);
      // The job finds a file's index through this offset and length, so they come from the footer
      // the builder has just written.
      md.set_index_offset(wr.FooterWriteResult.Offset);
      md.set_index_length(wr.FooterWriteResult.Length);
      const seg::FileMetadata& m = wr.FileMetadata;
      for (size_t k = 0; k < m.StreamIDs.size(); ++k) {
        md.add_stream_ids(m.StreamIDs[k]);
        md.add_shard_ids(m.ShardIDs[k]);
        md.add_counts(m.Counts[k]);
        md.add_uncompressed_size_hints(m.UncompressedSizeHints[k]);
        // A pair seen for the first time starts at 0. The offset is stored before the count is
        // added: if file 1 holds 20,000 records of a shard, file 2 starts that shard at 20,000.
        uint64_t& at = next[{m.StreamIDs[k], m.ShardIDs[k]}];
        md.add_offsets(at);
        at += m.Counts[k];
      }
      md.set_uncompressed_size_hint(m.UncompressedSizeHint);
      // A freshly produced file covers only its own ID, so both ends of the range are the same.
      md.set_file_index_min(file_id);
      md.set_file_index_max(file_id);
      const std::string key = stream::segmentpath::Path(kVci, file_id, in.url);
      // The string is passed without a move because its size is still needed below.
      if (core::Error e =
              Store()->PutBytes(Ctx(), in.url, key, blob::NewUnpooledBytes(bytes), {})) {
        in.error = e.message();
        return in;
      }
      in.bytes += bytes.size();
      in.files.push_back(std::move(md));
      in.keys.push_back(key);
    }
    return in;
  }();
  return in;
}

// Written by BM_SequentialCopy and read by BM_Compaction. It stays 0 if the copy was filtered out
// or failed, and vs_copy is then reported as 0.
double g_copy_mbps = 0;

double MiBps(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1048576.0 : 0;
}

// Reads every input file and writes it back under another key, one file after another.
void BM_SequentialCopy(benchmark::State& state) {
  Input& in = TheInput();
  if (!in.error.empty()) {
    state.SkipWithError(in.error.c_str());
    return;
  }
  // Timed by hand as well, because the baseline rate has to be computed here and stored for the
  // compaction rows.
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < in.keys.size(); ++i) {
      auto bytes = Store()->GetBytes(Ctx(), in.url, in.keys[i]);
      if (!bytes.ok()) {
        state.SkipWithError(bytes.error().message().c_str());
        return;
      }
      if (core::Error e = Store()->PutBytes(Ctx(), in.url, "copy/" + std::to_string(i),
                                            blob::NewUnpooledBytes(std::move(*bytes)), {})) {
        state.SkipWithError(e.message().c_str());
        return;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Removing the copies is paused out of the benchmark's time and falls after the manual clock
    // has been read, so neither figure includes it.
    state.PauseTiming();
    for (size_t i = 0; i < in.keys.size(); ++i) {
      (void)Store()->Delete(Ctx(), in.url, "copy/" + std::to_string(i));
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
  g_copy_mbps = MiBps(state.iterations() * in.bytes, seconds);
  state.counters["input_MiB"] = static_cast<double>(in.bytes) / 1048576.0;
  state.counters["files"] = static_cast<double>(in.files.size());
  state.counters["MiBps"] = g_copy_mbps;
}

// args: compacted (0/1), rate limit lifted (0/1).
void BM_Compaction(benchmark::State& state) {
  Input& in = TheInput();
  if (!in.error.empty()) {
    state.SkipWithError(in.error.c_str());
    return;
  }
  const bool compacted = state.range(0) != 0;
  const bool lifted = state.range(1) != 0;
  HandlerConfig cfg;
  cfg.BucketURL = in.url;
  cfg.CompressionType = segmentpb::COMPRESSION_TYPE_LZ4;
  cfg.InputBucketURLs = {in.url};
  auto handler = Handler::New(core::Context(), ids::VirtualClusterID(kVci), cfg,
                              jobs::testing::TestScope(), Store());
  auto client = std::make_shared<jobs::testing::FakeStreamClient>(kVci);
  // Outputs land in the same bucket as the inputs and are deleted below by a path derived from
  // their ID, so an ID shared with an input would cost the later rows that input.
  client->SetFirstFileID(1'000'000);  // far above the inputs' IDs

  agentpoolpb::JobInput job;
  job.set_job_id("bench");
  job.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
  job.set_job_priority(agentpoolpb::PRIORITY_MEDIUM);
  job.set_virtual_cluster_id(kVci);
  auto* cj = job.mutable_compaction_job();
  for (const auto& md : in.files) *cj->add_files() = md;
  auto* b = cj->add_buckets();
  b->set_bucket_id(1);
  b->set_bucket_url(in.url);
  cj->set_level(0);
  cj->add_output_lanes(0);
  cj->set_output_lane_mapping_type(streampb::LANE_MAPPING_TYPE_NONE);
  cj->set_compaction_type(compacted ? agentpoolpb::COMPACTION_TYPE_COMPACTED
                                    : agentpoolpb::COMPACTION_TYPE_STANDARD);
  // Left unset, the field keeps the handler's default limit.
  if (lifted) cj->set_max_write_throughput_compressed_bytes(1e15);

  double seconds = 0;
  uint64_t out_bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = core::RunSync(handler->HandleStreamJob(Ctx(), job, client));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out.ok()) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    // A job can fail in two ways: the call itself returns an error, or it succeeds with an error
    // inside the output. Both must be checked before the result is read.
    if (out->has_error()) {
      state.SkipWithError(out->error().message().c_str());
      return;
    }
    state.PauseTiming();
    // Reset for each iteration, so output_MiB describes the last run only.
    out_bytes = 0;
    for (const auto& md : out->compaction_result().output().output_file_metadatas()) {
      // The end of the index is taken as the file's size, which avoids asking the store. The
      // outputs are then deleted so that the next run starts from the inputs alone.
      out_bytes += md.index_offset() + md.index_length();
      (void)Store()->Delete(Ctx(), in.url, stream::segmentpath::Path(kVci, md.file_id(), in.url));
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes));
  const double mbps = MiBps(state.iterations() * in.bytes, seconds);
  state.counters["MiBps"] = mbps;
  state.counters["vs_copy"] = g_copy_mbps > 0 ? mbps / g_copy_mbps : 0;
  state.counters["output_MiB"] = static_cast<double>(out_bytes) / 1048576.0;
}

// Registered first because benchmarks run in registration order by default and the compaction rows
// divide by its result.
BENCHMARK(BM_SequentialCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Compaction)
    ->ArgNames({"compacted", "unlimited"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace vt::compaction

BENCHMARK_MAIN();
