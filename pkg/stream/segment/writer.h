#pragma once

// Segment file format (every produced record lives in one of these files in a bucket).
//
// A file is a sequence of framed elements and nothing else: no magic, no trailer.
//   element := uvarint(N) Element[N]          (pkg/protostream frames and reads them)
//   Element  := { element_type, element_data, checksum_crc32 = CRC-32C(element_data) }
// The offset of an element is the position of its length prefix, its length counts the prefix;
// every offset and length kept by the footer or the control plane is of that kind, so any
// element can be read alone from [offset, offset + length).
//
// Element order:
//   1. one SegmentHeader (type 1, always `version` 1 whatever the file version);
//   2. the batches, in non-decreasing (stream_id, shard_id, producer_id, producer_epoch,
//      first_sequence) order, each one or more RecordBatch pages (type 2) followed, from file
//      version 1 on, by one end-of-batch page (`is_eof`); in version 0 a batch is one page;
//   3. one SegmentFooter (type 3), the file's index: per-batch arrays (stream, shard, counts,
//      batch offset/length, page ranges, size hints, the producer rows sorted with `positions`
//      back to the batch) and per-page arrays (offset, length, checksum, size hint, count, and
//      from version 2 the level-0 file index).
// A page's `record_set` is a RecordSet (each record its own field 1) compressed with
// `compression_type` (none, zstd frame at level 1, or a raw LZ4 block sized by
// `uncompressed_size_hint`). A page is dense unless a roaring bitmap (`record_indexes`, or
// `record_indexes_64` with a marker text in the 32-bit field) lists the positions holding
// records; empty positions keep their offsets, which is how compaction drops records.
// Nothing in the file points at the footer: the writer reports its offset and length, the
// control plane stores them with the file, and readers read exactly that range.
// Versions: 0 (read only), 1 (produce path), 2 (compaction with level-0 metadata).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/protostream/writer.h"
#include "pkg/stream/byte_count.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::stream::segment {

using core::Context;
using core::Error;
using streamtypes::FileVersion;

class ThroughputLimiter;  // throughput_limiter.h

inline constexpr double kDefaultMaxCompressedWriteThroughputBytes = 80'000'000;
inline constexpr int64_t kThroughputLimiterBurst = 16'000'000;

struct WriterOptions {
  FileVersion Version;
  // Bytes per second; 0 means the default of 80,000,000.
  double MaxCompressedWriteThroughputBytes = 0;
};

// The writer's own token bucket for these options: their rate (or the default), a burst of
// 16,000,000, starting full, on the given clock.
std::unique_ptr<ThroughputLimiter> NewThroughputLimiter(const WriterOptions& opts,
                                                        core::Clock& clock);

// Where something landed in the file: the offset of its length prefix, the length of its framed
// element(s), and the stored CRC-32C (0 for a batch).
struct ElementWriteResult {
  uint64_t Offset = 0;
  uint32_t Length = 0;
  uint32_t ChecksumCRC32 = 0;
};

struct PageWriteResult {
  ElementWriteResult Element;
  uint64_t UncompressedSizeHint = 0;
  uint64_t RecordCount = 0;
  uint64_t FirstFileIndex = 0;
};

// The file index carried by the first record of a page of merged output.
struct L0Metadata {
  uint64_t FirstFileIndex = 0;
};

// How merged output is written batch by batch and page by page.
class UnderlyingWriter {
 public:
  virtual ~UnderlyingWriter() = default;
  virtual core::Result<ElementWriteResult> CloseBatch(const Context& ctx,
                                                      const segmentpb::RecordBatch& batch) = 0;
  virtual Error OpenBatch(const Context& ctx, const segmentpb::RecordBatch& batch) = 0;
  virtual Error WritePage(const Context& ctx, segmentpb::RecordBatch& page) = 0;
  virtual Error WritePageWithL0Metadata(const Context& ctx, segmentpb::RecordBatch& page,
                                        L0Metadata md) = 0;
};

// Writes one segment file at a time: Reset, WriteHeader, then per batch OpenBatch, pages,
// CloseBatch (or WriteBatch for a one-page batch), and WriteFooter. Checks that batches come in
// key order, collects the footer's index and limits its own write throughput: every element
// reserves its bytes from the limiter (a refusal fails the write, nothing of the element written)
// but the writer never waits; whoever drives it awaits Limiter().AwaitEarned before handing the
// written bytes on. Reused from file to file; one task at a time.
class Writer final : public UnderlyingWriter {
 public:
  // The default token bucket (NewThroughputLimiter) on the system clock.
  explicit Writer(WriterOptions opts);
  // A null limiter makes the default one.
  Writer(WriterOptions opts, std::unique_ptr<ThroughputLimiter> limiter);
  ~Writer() override;

  void Reset(streamtypes::WriteStream* out);
  Error WriteHeader(const Context& ctx);
  Error OpenBatch(const Context& ctx, const segmentpb::RecordBatch& batch) override;
  Error WritePage(const Context& ctx, segmentpb::RecordBatch& page) override;
  Error WritePageWithL0Metadata(const Context& ctx, segmentpb::RecordBatch& page,
                                L0Metadata md) override;
  core::Result<ElementWriteResult> CloseBatch(const Context& ctx,
                                              const segmentpb::RecordBatch& batch) override;
  core::Result<ElementWriteResult> WriteBatch(const Context& ctx, segmentpb::RecordBatch& batch);
  core::Result<ElementWriteResult> WriteFooter(const Context& ctx);

  FileVersion Version() const { return version_; }
  ThroughputLimiter& Limiter() { return *limiter_; }
  // The per-batch arrays, in file order; after WriteFooter the producer arrays and Positions are
  // in the footer's sorted order. Valid until the next Reset.
  const std::vector<uint32_t>& StreamIDs() const { return stream_ids_; }
  const std::vector<uint32_t>& ShardIDs() const { return shard_ids_; }
  const std::vector<uint64_t>& Counts() const { return counts_; }
  const std::vector<uint64_t>& BatchOffsets() const { return batch_offsets_; }
  const std::vector<uint32_t>& BatchLengths() const { return batch_lengths_; }
  const std::vector<uint32_t>& BatchChecksums() const { return batch_checksums_; }
  const std::vector<uint64_t>& UncompressedSizeHints() const { return uncompressed_size_hints_; }
  const std::vector<int64_t>& ProducerIDs() const { return producer_ids_; }
  const std::vector<int32_t>& ProducerEpochs() const { return producer_epochs_; }
  const std::vector<int32_t>& FirstSequences() const { return first_sequences_; }
  const std::vector<int32_t>& Positions() const { return positions_; }
  uint64_t UncompressedSizeHint() const { return uncompressed_size_hint_; }
  size_t NumBatches() const { return counts_.size(); }
  int64_t BytesWritten() const { return counter_.BytesWritten(); }

 private:
  // Refuses, before writing anything, an element whose framed length would exceed max_length.
  core::Result<ElementWriteResult> WriteElement(const Context& ctx, segmentpb::Element::Type type,
                                                const google::protobuf::MessageLite& msg,
                                                uint64_t max_length = UINT32_MAX);
  Error CheckOrder(uint32_t stream, uint32_t shard, int64_t pid, int32_t epoch, int32_t seq) const;

  FileVersion version_;
  std::unique_ptr<ThroughputLimiter> limiter_;
  protostream::Writer element_writer_;
  ByteCountWriter counter_;
  std::string element_buf_;

  std::vector<uint32_t> stream_ids_, shard_ids_;
  std::vector<uint64_t> counts_, batch_offsets_;
  std::vector<uint32_t> batch_lengths_, batch_page_offsets_;
  std::vector<uint64_t> batch_page_counts_;
  std::vector<uint32_t> batch_checksums_;
  std::vector<uint64_t> uncompressed_size_hints_;
  std::vector<int64_t> producer_ids_;
  std::vector<int32_t> producer_epochs_, first_sequences_, positions_;
  std::vector<uint64_t> batch_first_file_index_;
  uint64_t uncompressed_size_hint_ = 0;

  std::vector<uint64_t> page_offsets_;
  std::vector<uint32_t> page_lengths_, page_checksums_;
  std::vector<uint64_t> page_uncompressed_size_hints_, page_record_counts_, page_first_file_index_;

  uint32_t last_stream_id_ = 0, last_shard_id_ = 0;
  int64_t last_producer_id_ = 0;
  int32_t last_producer_epoch_ = 0, last_first_sequence_ = 0;

  segmentpb::SegmentHeader header_;
  segmentpb::SegmentFooter footer_;
  segmentpb::RecordBatch eof_page_;
  std::vector<PageWriteResult> pages_;
  PageWriteResult batch_total_;
};

}  // namespace vt::stream::segment
