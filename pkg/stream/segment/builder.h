#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/batch_writer.h"
#include "pkg/stream/segment/writer.h"

namespace vt::stream::segment {

// The control plane's BatchOutcome of a committed batch that succeeded.
inline constexpr int32_t kOutcomeSuccess = 1;

using VirtualClusterBytes = std::array<uint8_t, 16>;

// One record handed to the produce batcher.
struct Record {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
  // Must be set; the Unix epoch is a valid time.
  std::optional<core::WallTime> Timestamp;
  // The offset the record must get, or -1 (only replicated records carry one).
  int64_t ExpectedRecordOffset = -1;
  // The base offset of the record's batch, or -1.
  int64_t ExpectedBatchOffset = -1;
  segmentpb::TimestampType TimestampType = segmentpb::CREATE_TIME;
  uint32_t StreamID = 0;
  uint32_t ShardID = 0;
  int64_t ProducerID = -1;
  int16_t ProducerEpoch = -1;
  int32_t FirstSequence = -1;
  // Index of the record's client batch within the file, set by the produce batcher.
  uint32_t InputBatchIndex = 0;
  std::vector<RecordHeader> Headers;
  std::optional<VirtualClusterBytes> VirtualClusterID;

  core::Error Validate() const;

  // Set by the builder.
  uint32_t output_batch_index() const { return output_batch_index_; }
  uint32_t arrival() const { return arrival_; }
  int64_t batch_seq() const { return batch_seq_; }

 private:
  friend class Builder;
  uint32_t output_batch_index_ = 0;
  uint32_t arrival_ = 0;
  int64_t batch_seq_ = 0;
};

struct BuilderConfig {
  segmentpb::CompressionType CompressionType = segmentpb::COMPRESSION_TYPE_LZ4;
  int64_t UncompressedByteLimit = 0;
  int64_t RecordLimit = 0;

  core::Error Validate() const;
};

// What the control plane is told about a file. Views of the builder's writer, valid until the
// builder writes its next file; the producer arrays and Positions are in the footer's order.
struct FileMetadata {
  uint64_t UncompressedSizeHint = 0;
  std::span<const uint32_t> StreamIDs;
  std::span<const uint32_t> ShardIDs;
  std::span<const uint64_t> Counts;
  std::span<const uint64_t> BatchOffsets;
  std::span<const uint32_t> BatchLengths;
  std::span<const uint32_t> BatchChecksumCrc32S;
  std::span<const uint64_t> UncompressedSizeHints;
  std::span<const int64_t> ProducerIds;
  std::span<const int32_t> ProducerEpochs;
  std::span<const int32_t> FirstSequences;
  std::span<const int32_t> Positions;
  std::span<const uint64_t> Offsets;
};

struct WriteResult {
  int64_t NumRecords = 0;
  int64_t Bytes = 0;
  bool EmptyOutput = false;
  segment::FileMetadata FileMetadata;
  std::vector<int64_t> ExpectedBatchNextOffsets;
  ElementWriteResult FooterWriteResult;
  core::Duration SortDuration{0};
  int64_t MaxBatchRecordCount = 0, MinBatchRecordCount = 0;
  int64_t MaxBatchUncompressedLength = 0, MinBatchUncompressedLength = 0;
  int64_t MaxBatchCompressedLength = 0, MinBatchCompressedLength = 0;
  int64_t TotalBatchCompressedLength = 0;
};

struct OffsetAssignment {
  uint64_t Offset = 0;
  int32_t Outcome = 0;
  uint64_t StreamFirstOffset = 0;
  uint32_t InputBatchIndex = 0;
  uint32_t Arrival = 0;
};

// Turns the client batches of one produce-path file into a segment file: records sorted by key,
// one single-page batch per run of records sharing a key. Order of use: Reset, AddBatch until
// full, WriteTo, then (after upload and commit) AssignOffsets. Reused file after file.
class Builder {
 public:
  Builder();

  // Stops the process when the configuration is invalid.
  void Reset(const BuilderConfig& cfg);
  // Adds one client batch; returns whether the file is full. The rvalue form takes the records
  // over (the produce batcher's), the span form copies them.
  core::Result<bool> AddBatch(std::span<const Record> records);
  core::Result<bool> AddBatch(std::vector<Record>&& records);
  // Adds records to the current client batch; returns whether the file is full.
  core::Result<bool> AddRecords(std::span<const Record> records);
  int64_t EstimatedSizeBytes() const;
  // Drops the records of the last file (and most of the room they took), for a builder going
  // back to its pool.
  void Clear();
  // Writes the whole file to out. On failure `result` stays all zero and out holds a partial file.
  // The write-throughput limit is only reserved here (a refusal fails the write); the caller
  // awaits throughput_limiter().AwaitEarned before handing the file on, so no thread sleeps.
  core::Error WriteTo(const core::Context& ctx, streamtypes::WriteStream* out, WriteResult* result);
  ThroughputLimiter& throughput_limiter() { return writer_.Limiter(); }
  // Maps the commit's per-batch answer (offsets, outcomes, extended first offsets, one entry per
  // written batch in file order) to one assignment per record, in the order the records were
  // added. Outcomes may be empty: every batch then succeeded. A record's offset is its batch's
  // base offset plus the number of records before it in the batch, not its page position, so
  // for replicated batches with gaps only the batch's first offset is exact. An answer with
  // fewer entries than written batches is refused.
  core::Result<std::vector<OffsetAssignment>> AssignOffsets(
      std::span<const uint64_t> offsets, std::span<const int32_t> outcomes,
      std::span<const uint64_t> extended_first_offsets, bool extended);

  size_t NumRecords() const { return records_.size(); }

 private:
  bool Add(std::span<const Record> records);
  // Keeps the records' vector as it is, listing its records after the earlier ones.
  bool Take(std::vector<Record>&& records);
  // Stamps the records added last (from `first` on) and tells whether the file is full.
  bool Added(size_t first);

  Writer writer_;
  BatchWriter batch_writer_;
  uint32_t num_records_ = 0;
  int64_t num_bytes_ = 0;
  // The added vectors, each kept as it came (no record is moved once added), and their records
  // in arrival order.
  std::vector<std::vector<Record>> batches_;
  std::vector<Record*> records_;
  // The indexes of records_ in the order WriteTo wrote them.
  std::vector<uint32_t> order_;
  int64_t curr_batch_seq_ = 0;
  BuilderConfig cfg_;
  std::vector<int64_t> expected_batch_next_offsets_;
};

}  // namespace vt::stream::segment
