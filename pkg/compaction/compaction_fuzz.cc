// Random compaction jobs over real segment files: the job's checks, the planner and the merge end
// with an output or an error, never a crash. A job whose file metadata was left as the produce
// path wrote it must merge, and a standard merge must keep every record it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/compaction/input_checks.h"
#include "pkg/ids/ids.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/stream/segment/mergeplanner.h"
#include "pkg/stream/segment/merger.h"

namespace {

using namespace vt;
namespace seg = stream::segment;

// Shared by every record and by the merger, so no input mixes virtual clusters.
constexpr const char* kVci = "vci_2f1c5a34_8e1b_4c5d_9a6e_0b1c2d3e4f50";
constexpr const char* kBucket = "file:///fuzz-bucket";

// One finished segment file and the metadata a job would carry for it.
struct PoolFile {
  std::string bytes;
  streampb::FileMetadata md;  // offsets left at zero; each job assigns its own
};

seg::VirtualClusterBytes VcidBytes() {
  seg::VirtualClusterBytes out{};
  auto fast = ids::VirtualClusterID(kVci).GetFastClusterID();
  if (fast.ok()) std::copy_n(fast->bytes.begin(), 16, out.begin());
  return out;
}

// Produce-path files built once: batches of three streams and two shards, keys repeating across
// files, some null values, one file per compression.
const std::vector<PoolFile>& Pool() {
  // Built on the first call without any fuzz data, so an input replays the same way in every
  // process. The files live until exit, and jobs can point into them.
  static const std::vector<PoolFile> pool = [] {
    std::vector<PoolFile> out;
    const segmentpb::CompressionType kinds[] = {
        segmentpb::COMPRESSION_TYPE_NONE, segmentpb::COMPRESSION_TYPE_LZ4,
        segmentpb::COMPRESSION_TYPE_ZSTD, segmentpb::COMPRESSION_TYPE_LZ4};
    for (int f = 0; f < 4; ++f) {
      seg::Builder b;
      b.Reset(seg::BuilderConfig{kinds[f], 1 << 20, 1000});
      for (uint32_t stream = 1; stream <= 3; ++stream) {
        for (uint32_t shard = 0; shard < 2; ++shard) {
          // Leaves gaps so that files cover different shards: file 0 lacks stream 3 shard 1, file
          // 1 lacks stream 2 shard 1 and stream 3 shard 0.
          if ((stream + shard + static_cast<uint32_t>(f)) % 4 == 0) continue;
          std::vector<seg::Record> recs;
          for (int r = 0; r < 3 + f; ++r) {
            seg::Record rec;
            rec.StreamID = stream;
            rec.ShardID = shard;
            // File 0 gets k0, k1, k2; file 3 has six records, k3, k0, k1, k2, k3, k0, so keys also
            // repeat inside one batch.
            rec.Key = "k" + std::to_string((r + f) % 4);
            // No value is set when r + f leaves 2 modulo 3: in file 0 that is k2, its third
            // record.
            if ((r + f) % 3 != 2) rec.Value = "v" + std::to_string(f * 10 + r);
            rec.Timestamp = core::WallTime(std::chrono::seconds(1'750'000'000 + f));
            rec.VirtualClusterID = VcidBytes();
            recs.push_back(std::move(rec));
          }
          if (!b.AddBatch(recs).ok()) std::abort();
        }
      }
      PoolFile pf;
      stream::streamtypes::StringWriteStream w(&pf.bytes);
      seg::WriteResult wr;
      if (b.WriteTo(core::Context(), &w, &wr)) std::abort();
      const seg::FileMetadata& m = wr.FileMetadata;
      pf.md.set_index_offset(wr.FooterWriteResult.Offset);
      pf.md.set_index_length(wr.FooterWriteResult.Length);
      // The lists run in parallel: entry k of each describes the same stream and shard. The zero
      // offset keeps that list as long as the others until a job fills it in.
      for (size_t k = 0; k < m.StreamIDs.size(); ++k) {
        pf.md.add_stream_ids(m.StreamIDs[k]);
        pf.md.add_shard_ids(m.ShardIDs[k]);
        pf.md.add_counts(m.Counts[k]);
        pf.md.add_uncompressed_size_hints(m.UncompressedSizeHints[k]);
        pf.md.add_offsets(0);
      }
      pf.md.set_uncompressed_size_hint(m.UncompressedSizeHint);
      out.push_back(std::move(pf));
    }
    return out;
  }();
  return pool;
}

// Changes one field of a file's metadata so that it no longer describes the file.
void Corrupt(FuzzedDataProvider& fdp, streampb::FileMetadata* md) {
  const int n = md->stream_ids_size();
  // With no entries k is 0 and must not be used, hence the checks on n in the cases below.
  const int k = n > 0 ? fdp.ConsumeIntegralInRange<int>(0, n - 1) : 0;
  switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      if (n > 0) md->set_counts(k, fdp.ConsumeIntegral<uint32_t>());
      break;
    case 1:
      if (n > 0) md->set_offsets(k, fdp.ConsumeIntegral<uint64_t>());
      break;
    case 2:
      // Reaches up to 64 past the true value, so the index can also point beyond the end of the
      // file. The draw may hit the true value; the job then still counts as corrupted, which only
      // relaxes the checks.
      md->set_index_offset(fdp.ConsumeIntegralInRange<uint64_t>(0, md->index_offset() + 64));
      break;
    case 3:
      md->set_index_length(fdp.ConsumeIntegralInRange<uint64_t>(0, md->index_length() + 64));
      break;
    case 4:
      // Leaves one list shorter than its siblings.
      if (n > 0) md->mutable_counts()->RemoveLast();
      break;
    case 5:
      if (n > 0) md->set_stream_ids(k, fdp.ConsumeIntegralInRange<uint32_t>(0, 4));
      break;
    case 6:
      if (n > 0) md->set_shard_ids(k, fdp.ConsumeIntegralInRange<uint32_t>(0, 3));
      break;
    case 7:
      // Claims a batch the file does not hold, and adds no size hint for it, so the hints fall one
      // short.
      md->add_stream_ids(fdp.ConsumeIntegralInRange<uint32_t>(1, 3));
      md->add_shard_ids(0);
      md->add_counts(fdp.ConsumeIntegralInRange<uint64_t>(0, 8));
      md->add_offsets(0);
      break;
    case 8:
      // Only bucket 0 is declared in the job; 1 and 2 refer to nothing.
      md->set_bucket_id(fdp.ConsumeIntegralInRange<uint32_t>(0, 2));
      break;
    default:
      if (n > 0) md->mutable_uncompressed_size_hints()->RemoveLast();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const auto& pool = Pool();

  agentpoolpb::CompactionJobInput in;
  auto* bucket = in.add_buckets();
  bucket->set_bucket_id(0);
  bucket->set_bucket_url(kBucket);
  const bool compacted = fdp.ConsumeBool();
  in.set_compaction_type(compacted ? agentpoolpb::COMPACTION_TYPE_COMPACTED
                                   : agentpoolpb::COMPACTION_TYPE_STANDARD);
  in.set_level(fdp.ConsumeIntegralInRange<uint64_t>(0, 2));

  // Inputs: files of the pool, offsets assigned per shard in commit order.
  bool corrupted = false;
  std::map<std::pair<uint32_t, uint32_t>, uint64_t> next;
  std::vector<const PoolFile*> source;  // by file_id - 1
  const int nfiles = fdp.ConsumeIntegralInRange<int>(1, 5);
  for (int i = 0; i < nfiles; ++i) {
    // The same pool file may be drawn more than once; each draw becomes a separate input with its
    // own id and offsets.
    const PoolFile& pf = pool[fdp.ConsumeIntegralInRange<size_t>(0, pool.size() - 1)];
    source.push_back(&pf);
    streampb::FileMetadata* md = in.add_files();
    *md = pf.md;
    md->set_file_id(static_cast<uint64_t>(i) + 1);
    md->set_level(static_cast<uint32_t>(in.level()));
    md->set_file_index_min(static_cast<uint64_t>(i) + 1);
    md->set_file_index_max(static_cast<uint64_t>(i) + 1);
    for (int k = 0; k < md->stream_ids_size(); ++k) {
      // Pool file 0 followed by file 1 gives stream 1 shard 0 the offsets 0 and 3, and the next
      // file starts at 7.
      uint64_t& at = next[{md->stream_ids(k), md->shard_ids(k)}];
      md->set_offsets(k, at);
      at += md->counts(k);
    }
    // One draw in eight corrupts. It comes after the offsets were handed out, so later files still
    // continue from the true counts. Exhausted fuzz data yields 0 and leaves the file intact.
    if (fdp.ConsumeIntegralInRange<int>(0, 7) == 7) {
      Corrupt(fdp, md);
      corrupted = true;
    }
  }

  const int nlanes = fdp.ConsumeIntegralInRange<int>(1, 3);
  // Lanes are drawn independently and may repeat, and several lanes may go without a mapping; a
  // failed plan is accepted for such jobs.
  for (int i = 0; i < nlanes; ++i) in.add_output_lanes(fdp.ConsumeIntegralInRange<int32_t>(0, 7));
  in.set_output_lane_mapping_type(nlanes > 1 && fdp.ConsumeBool()
                                      ? streampb::LANE_MAPPING_TYPE_HASHING_CRC32_IEEE
                                      : streampb::LANE_MAPPING_TYPE_NONE);
  if (compacted && fdp.ConsumeBool()) {
    auto* move = in.mutable_compacted_topics_move();
    move->add_compacted_topics_stream_ids(fdp.ConsumeIntegralInRange<uint32_t>(1, 3));
    move->set_compacted_topics_output_lane_id(fdp.ConsumeIntegralInRange<int32_t>(0, 7));
  }
  if (compacted && fdp.ConsumeBool()) {
    (*in.mutable_tombstone_retention_nanos())[fdp.ConsumeIntegralInRange<uint32_t>(1, 3)] =
        fdp.ConsumeIntegralInRange<int64_t>(-1, 2'000'000'000);
  }

  if (compaction::CheckCompactionInput(in, {kBucket})) return 0;
  // The planner gets its own copy to reorder. The job itself must stay unchanged, since the move
  // pointer below points into it.
  std::vector<streampb::FileMetadata> files(in.files().begin(), in.files().end());
  std::vector<int32_t> lanes(in.output_lanes().begin(), in.output_lanes().end());
  seg::FanInMergePlanner planner(logging::NewNoopLogger(), fdp.ConsumeBool());
  const auto* move = in.has_compacted_topics_move() ? &in.compacted_topics_move() : nullptr;
  if (planner.Plan(files, lanes, in.output_lane_mapping_type(), move)) {
    // An intact job with one output lane and no move always plans.
    if (!corrupted && nlanes == 1 && move == nullptr) std::abort();
    return 0;
  }

  // One draw sets both the file version and the L0 metadata option, so the two always agree.
  const bool l0 = fdp.ConsumeBool();
  seg::MergerOptions mo;
  mo.WriterOptions = seg::WriterOptions{
      l0 ? stream::streamtypes::kFileVersion2 : stream::streamtypes::kFileVersion1, 0};
  mo.CompressionType =
      fdp.PickValueInArray({segmentpb::COMPRESSION_TYPE_NONE, segmentpb::COMPRESSION_TYPE_LZ4,
                            segmentpb::COMPRESSION_TYPE_ZSTD});
  mo.CompactedTopic = compacted;
  mo.MaxCompactionBufferSize = fdp.ConsumeIntegralInRange<int64_t>(0, 4096);
  // The merger type, CompactedTopic and the second set of streams passed to Merge all follow the
  // same flag and must change together.
  mo.Type = compacted ? seg::kMergerTypeTwoPass : seg::kMergerTypeOnePass;
  mo.EnableL0Metadata = l0;
  mo.Force64BitsRecordIndexBitset = fdp.ConsumeBool();
  mo.EnableTenantSafetyGuardsAtCompaction = fdp.ConsumeBool();
  auto merger = seg::Merger::New(logging::NewNoopLogger(), ids::VirtualClusterID(kVci), mo);
  // Every combination of options drawn above has to be accepted, even for a corrupted job.
  if (!merger.ok()) std::abort();

  std::vector<std::unique_ptr<stream::streamtypes::BytesReadStream>> keep;
  std::vector<stream::streamtypes::ReadStream*> first, second;
  uint64_t records_in = 0;
  for (const auto& md : files) {  // in the planner's order
    // Looked up by id because the planner may have moved the file. Corrupt leaves file ids alone,
    // so the index stays in range.
    const std::string& bytes = source[md.file_id() - 1]->bytes;
    for (auto* pass : {&first, &second}) {
      // Each pass gets its own stream, so the second reads from the start whatever the first
      // consumed. The vector owns the streams; the lists hold bare pointers.
      keep.push_back(std::make_unique<stream::streamtypes::BytesReadStream>(bytes));
      pass->push_back(keep.back().get());
    }
    for (uint64_t c : md.counts()) records_in += c;
  }
  // One output per lane, plus one for the moved topics. The vector must not grow afterwards,
  // because the writers keep pointers to its strings.
  std::vector<std::string> out(lanes.size() + (move != nullptr ? 1 : 0));
  std::vector<std::unique_ptr<stream::streamtypes::StringWriteStream>> writers;
  std::vector<stream::streamtypes::WriteStream*> ws;
  for (auto& o : out) {
    writers.push_back(std::make_unique<stream::streamtypes::StringWriteStream>(&o));
    ws.push_back(writers.back().get());
  }
  seg::MergeOptions mopts;
  for (const auto& [stream, nanos] : in.tombstone_retention_nanos()) {
    mopts.TombstoneRetentionNanos[stream] = nanos;
  }
  auto r = (*merger)->Merge(core::Context(), planner.Ops(), first,
                            compacted ? std::optional(second) : std::nullopt, ws, mopts);
  // Here an error and an output are equally good; only a crash counts. The record total is no use
  // either, as it was summed from altered counts.
  if (corrupted) return 0;
  if (!r.ok()) std::abort();  // intact inputs always merge
  // A compacted merge may drop records whose key was written again, so totals are compared for
  // standard merges alone.
  if (!compacted) {
    uint64_t records_out = 0;
    for (const auto& wr : *r) {
      for (uint64_t c : wr.FileMetadata.Counts) records_out += c;
    }
    if (records_out != records_in) std::abort();
  }
  return 0;
}
