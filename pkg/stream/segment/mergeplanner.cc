/*
 * Turns a job's input file metadata into merge operations in three passes. Plan first checks and
 * sorts the files, then collects one operation for each batch whose outcome allows copying, asking
 * OutputIndex for its output, and finally sorts the operations by stream, shard and offset.
 * NumberOutputBatches then walks that sorted list once and gives neighbours the same output batch
 * number while they stay contiguous and within the limits. It compares an operation only with the
 * one before it, so it depends on the sort having run.
 */
#include "pkg/stream/segment/mergeplanner.h"

#include <xxhash.h>

#include <algorithm>
#include <limits>

#include "pkg/core/sprintf.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {
namespace {

// Big-endian byte by byte, so the hashed key, and with it the chosen output, does not depend on
// the host's byte order.
void PutU32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Plan runs this on each file before it indexes the arrays by batch position. Longer arrays pass,
// since only the first n entries are ever read.
core::Error CheckFileArrays(const streampb::FileMetadata& f) {
  const int n = f.stream_ids_size();
  auto bad = [&](const char* name, int len) {
    return core::Errorf("file %d: %s has %d entries for %d batches", f.file_id(), name, len, n);
  };
  if (f.shard_ids_size() < n) return bad("shard_ids", f.shard_ids_size());
  if (f.offsets_size() < n) return bad("offsets", f.offsets_size());
  if (f.counts_size() < n) return bad("counts", f.counts_size());
  if (f.uncompressed_size_hints_size() < n) {
    return bad("uncompressed_size_hints", f.uncompressed_size_hints_size());
  }
  // An empty outcomes array is legal and means that every batch is copied; one that is partly
  // filled is refused, because outcomes(k) would run past its end.
  if (f.outcomes_size() != 0 && f.outcomes_size() < n) return bad("outcomes", f.outcomes_size());
  return {};
}

FanInMergePlanner::FanInMergePlanner(logging::Logger logger, bool wide_batches)
    : logger_(std::move(logger)), wide_batches_(wide_batches) {}

core::Result<uint32_t> FanInMergePlanner::OutputIndex(
    const streampb::FileMetadata& f, int k, const std::vector<int32_t>& output_lanes,
    streampb::LaneMappingType mapping_type,
    const agentpoolpb::CompactionJobInput::CompactedTopicsMove* move) const {
  const uint32_t stream = f.stream_ids(k);
  // The move is looked at before the mapping type, so a moved stream needs neither a known mapping
  // nor an output lane. Its index is one past the last lane: with lanes {7} it gets 1, while other
  // streams get 0.
  if (move != nullptr && move->compacted_topics_output_lane_id() != 0) {
    const auto& ids = move->compacted_topics_stream_ids();
    if (std::find(ids.begin(), ids.end(), stream) != ids.end()) {
      return static_cast<uint32_t>(output_lanes.size());
    }
  }
  switch (mapping_type) {
    case streampb::LANE_MAPPING_TYPE_NONE:
      if (output_lanes.empty()) return core::Error("lane mapping NONE with no output lane");
      return 0u;
    case streampb::LANE_MAPPING_TYPE_HASHING_CRC32_IEEE: {
      if (output_lanes.empty()) return core::Error("lane mapping by hash with no output lane");
      // The output is XXH64 with seed 0 over twelve bytes: stream, shard and the input file's
      // lane. Changing the field order, the width or the seed would send the same shard to another
      // output. The empty check above also keeps the modulo below from dividing by zero.
      uint8_t key[12];
      PutU32BE(key, stream);
      PutU32BE(key + 4, f.shard_ids(k));
      PutU32BE(key + 8, static_cast<uint32_t>(f.lane_id()));
      const uint64_t h = XXH64(key, sizeof key, 0);
      return static_cast<uint32_t>(h % static_cast<uint64_t>(output_lanes.size()));
    }
    default:
      return core::Errorf("unhandled output LaneMappingType %v",
                          streampb::LaneMappingType_Name(mapping_type));
  }
}

core::Error FanInMergePlanner::Plan(
    std::vector<streampb::FileMetadata>& files, const std::vector<int32_t>& output_lanes,
    streampb::LaneMappingType mapping_type,
    const agentpoolpb::CompactionJobInput::CompactedTopicsMove* move) {
  // Clearing first lets one planner be used for several jobs, and leaves Ops() empty when one of
  // the checks below refuses the job.
  ops_.clear();
  if (files.size() > kMaxMergeInputFiles) {
    return core::Errorf("compaction with %d input files is above the limit of %d", files.size(),
                        kMaxMergeInputFiles);
  }
  for (const auto& f : files) VT_RETURN_IF_ERROR(CheckFileArrays(f));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    if (a.file_index_min() != b.file_index_min()) return a.file_index_min() < b.file_index_min();
    return a.file_id() < b.file_id();
  });
  for (size_t j = 1; j < files.size(); ++j) {
    // Compared without adding 1, which would wrap the largest index to 0 and let any range
    // after it through.
    if (files[j].file_index_min() <= files[j - 1].file_index_max()) {
      return streamtypes::InvariantViolation(
          core::Errorf("FileIndexMin not increasing, current:{%v} last:{%v}",
                       files[j].ShortDebugString(), files[j - 1].ShortDebugString()));
    }
  }
  for (size_t j = 0; j < files.size(); ++j) {
    const auto& f = files[j];
    for (int k = 0; k < f.stream_ids_size(); ++k) {
      // Skipped before OutputIndex is asked, so a batch that is not copied cannot fail the job
      // over its lane mapping.
      if (f.outcomes_size() > 0 && f.outcomes(k) != streampb::OUTCOME_SUCCESS) continue;
      auto out = OutputIndex(f, k, output_lanes, mapping_type, move);
      if (!out.ok()) return out.error();
      MergeOp op;
      op.StreamID = f.stream_ids(k);
      op.ShardID = f.shard_ids(k);
      op.Offset = f.offsets(k);
      op.Count = f.counts(k);
      op.OldFileID = f.file_id();
      // The cast loses nothing: at most 65,536 files were let through, so j is at most 65,535.
      op.OldFileIndex = static_cast<uint16_t>(j);
      op.InputFileIndexMin = f.file_index_min();
      op.OldBatchIndex = static_cast<uint32_t>(k);
      op.NewFileIndex = *out;
      op.UncompressedSizeHint = f.uncompressed_size_hints(k);
      // This is the maximum of the whole input file, so all operations from one file carry the
      // same value.
      op.MaxTimestampNanos = f.max_timestamp_nanos();
      ops_.push_back(op);
    }
  }
  // The sort keeps each input's batches in their file order (they are stored by stream, shard
  // and offset), so the merger reads every input strictly forward.
  std::sort(ops_.begin(), ops_.end(), [](const MergeOp& a, const MergeOp& b) {
    // Offset order within a shard puts batches that continue each other side by side, even when
    // they come from different files.
    if (a.StreamID != b.StreamID) return a.StreamID < b.StreamID;
    if (a.ShardID != b.ShardID) return a.ShardID < b.ShardID;
    return a.Offset < b.Offset;
  });
  // A job whose batches are all skipped is a success with no operations. The early return is also
  // needed because NumberOutputBatches reads ops_[0] unconditionally.
  if (ops_.empty()) {
    logger_.Info(core::Context::Background(), "only_duplicates_in_plan");
    return {};
  }
  NumberOutputBatches();
  return {};
}

void FanInMergePlanner::NumberOutputBatches() {
  const uint64_t record_limit =
      wide_batches_ ? std::numeric_limits<uint64_t>::max() : uint64_t{UINT32_MAX};
  // Holds, per output, how many of its batches are finished, which is also the number of the batch
  // now open there. Streams can alternate between outputs, so one shared counter would leave holes
  // in the numbering.
  std::vector<uint32_t> closed;
  auto closed_of = [&closed](uint32_t out) -> uint32_t& {
    if (closed.size() <= out) closed.resize(out + 1, 0);
    return closed[out];
  };
  uint64_t size = ops_[0].UncompressedSizeHint;
  uint64_t count = ops_[0].Count;
  ops_[0].NewBatchIndex = 0;
  for (size_t i = 1; i < ops_.size(); ++i) {
    const MergeOp& prev = ops_[i - 1];
    MergeOp& op = ops_[i];
    // A batch joins its predecessor only if it goes to the same output, stream and shard and
    // starts exactly where that one ends: 100 + 10 joins 110 but not 120. Reaching the size limit
    // already cuts, while the record limit may be met exactly. The last test catches a wrapped
    // sum; with wide batches the limit is the largest 64-bit value, so the comparison before it
    // can never be true.
    const bool cut = op.NewFileIndex != prev.NewFileIndex || op.StreamID != prev.StreamID ||
                     op.ShardID != prev.ShardID || prev.Offset + prev.Count != op.Offset ||
                     size + op.UncompressedSizeHint >= kMaximumUncompressedSizePerBatchWithPages ||
                     count + op.Count > record_limit || count + op.Count < count;
    if (cut) {
      // The batch being closed belongs to the previous operation's output, which may differ from
      // this one's. For outputs 0, 1, 0 the numbers come out as 0, 0, 1.
      ++closed_of(prev.NewFileIndex);
      size = 0;
      count = 0;
    }
    op.NewBatchIndex = closed_of(op.NewFileIndex);
    // Added after a cut too, so the totals start with this operation's own size and count. An
    // input batch that exceeds a limit by itself is therefore still planned rather than refused.
    size += op.UncompressedSizeHint;
    count += op.Count;
  }
}

}  // namespace vt::stream::segment
