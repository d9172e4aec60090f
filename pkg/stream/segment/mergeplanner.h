#pragma once

// The merge planner of compaction: turns the input files of a job into the ordered list of merge
// operations that the merger executes, one per input batch to copy, each naming the output file
// and the output batch it joins. The order of the list is the order in which the merger reads
// the inputs and writes the outputs.

#include <cstdint>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::stream::segment {

// One planned copy of an input batch.
struct MergeOp {
  uint32_t StreamID = 0;
  uint32_t ShardID = 0;
  uint64_t Offset = 0;
  uint64_t Count = 0;
  uint64_t OldFileID = 0;
  // Position of the input file in the sorted input list.
  uint16_t OldFileIndex = 0;
  uint64_t InputFileIndexMin = 0;
  // Position of the batch in its input file.
  uint32_t OldBatchIndex = 0;
  // Output index: position in output_lanes, or its length for the compacted-topics move.
  uint32_t NewFileIndex = 0;
  // Position of the output batch within its output file.
  uint32_t NewBatchIndex = 0;
  uint64_t UncompressedSizeHint = 0;
  uint64_t MaxTimestampNanos = 0;

  bool operator==(const MergeOp&) const = default;
};

// The bound on the summed uncompressed size hints of one output batch (64 GiB).
inline constexpr uint64_t kMaximumUncompressedSizePerBatchWithPages = uint64_t{64} << 30;
// Inputs are numbered in 16 bits.
inline constexpr size_t kMaxMergeInputFiles = 65536;

class FanInMergePlanner {
 public:
  // wide_batches lifts the record limit of an output batch from 2^32 - 1 to 2^64 - 1.
  FanInMergePlanner(logging::Logger logger, bool wide_batches);

  // Sorts files in place by (file_index_min, file_id) and plans every successful batch. A job
  // without a sound plan is refused before anything is read: a per-batch array shorter than
  // stream_ids, more than 65,536 inputs, or a lane mapping with no output lane to map to.
  core::Error Plan(std::vector<streampb::FileMetadata>& files,
                   const std::vector<int32_t>& output_lanes, streampb::LaneMappingType mapping_type,
                   const agentpoolpb::CompactionJobInput::CompactedTopicsMove* move);

  const std::vector<MergeOp>& Ops() const { return ops_; }

 private:
  core::Result<uint32_t> OutputIndex(
      const streampb::FileMetadata& f, int k, const std::vector<int32_t>& output_lanes,
      streampb::LaneMappingType mapping_type,
      const agentpoolpb::CompactionJobInput::CompactedTopicsMove* move) const;
  void NumberOutputBatches();

  logging::Logger logger_;
  bool wide_batches_;
  std::vector<MergeOp> ops_;
};

// Checks that every per-batch array of a file is as long as its stream_ids (outcomes may be
// empty).
core::Error CheckFileArrays(const streampb::FileMetadata& f);

}  // namespace vt::stream::segment
