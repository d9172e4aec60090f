#pragma once

// The merger of compaction: executes a merge plan by reading the batches its operations name from
// the input segment files and writing them, one output batch per run of operations, into the
// output segment files. Which records of each input page reach the output is decided by a merge
// batch writer: the page-copying writer for standard compaction, or a compacted-topic writer that
// keeps only the last record of each key. The merger owns the framing around that: input passes,
// output writers, headers, batch opening and closing, footers and their consistency.
//
// Every call blocks the calling thread (it reads and writes streams) and checks its context
// between operations. The writers only reserve their throughput tokens, never wait for them: a
// driver that paces the output runs the merge in slices (Begin, Step until it reports the end,
// Finish) and awaits the outputs' limiters between two slices, so no thread waits for tokens.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/ids/ids.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/stream/segment/mergeplanner.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/streams.h"
#include "pkg/stream/segment/writer.h"

namespace vt::stream::segment {

// 0: one pass over the inputs; 1: two passes (compacted topics); any other value one pass with
// the one-pass compacted-topic writer.
using MergerType = uint8_t;
inline constexpr MergerType kMergerTypeOnePass = 0;
inline constexpr MergerType kMergerTypeTwoPass = 1;

// Pages written before this instant (2024-02-17T00:00:00Z) may lack a virtual cluster ID.
inline constexpr int64_t kAllRecordsHaveVCIDSinceNanos =
    kAllRecordsHaveVCIDSinceUnix * 1'000'000'000;

struct MergerOptions {
  segment::WriterOptions WriterOptions;
  segmentpb::CompressionType CompressionType = segmentpb::COMPRESSION_TYPE_LZ4;
  bool CompactedTopic = false;
  int64_t MaxCompactionBufferSize = 0;
  MergerType Type = kMergerTypeOnePass;
  bool EnableTenantSafetyGuardsAtCompaction = false;
  bool Force64BitsRecordIndexBitset = false;
  bool EnableL0Metadata = false;
  // The clock of the output writers' throughput limiters; the system clock when unset.
  core::Clock* Clock = nullptr;
};

struct MergeOptions {
  std::map<uint32_t, int64_t> TombstoneRetentionNanos;
  core::WallTime RetentionCutoffTime{};
  bool ShouldIgnoreVCIDCheck = false;
};

// The pages of one output batch as read through one pass.
class MergePassIterator {
 public:
  virtual ~MergePassIterator() = default;
  virtual core::Result<MergeOp> CurrentOp() const = 0;
  // The next page of the batch, or null after its last page.
  virtual core::Result<const segmentpb::RecordBatch*> NextPage(const core::Context& ctx) = 0;
};

// Asked between input pages and between the records a window writes out: true when the merge is
// to stop there and go on at the next slice (an output's writer owes throughput tokens).
using MergePause = std::function<bool()>;

// Decides which records of the pages of one output batch reach the output.
class MergeBatchWriter {
 public:
  virtual ~MergeBatchWriter() = default;
  // PageIn and Flush return true once done, false when `pause` stopped them; called again, they
  // go on from there.
  virtual core::Result<bool> Flush(const core::Context& ctx, const MergePause& pause) = 0;
  // Per input file (index MergeOp::OldFileIndex), the L0 metadata noted while reading.
  virtual std::vector<std::vector<L0Metadata>> GetL0Metadata() const = 0;
  virtual core::Result<bool> PageIn(const core::Context& ctx, const MergePause& pause) = 0;
  virtual void ResetFirstPass(MergePassIterator* it) = 0;
  virtual void ResetMerge(const MergeOptions& opts) = 0;
  virtual void ResetSecondPass(MergePassIterator* it) = 0;
  virtual void ResetShard(uint32_t stream_id, uint32_t shard_id, UnderlyingWriter* w) = 0;
};

// One output batch read through one pass: the operations of the batch and the current one.
class OpsMergePass final : public MergePassIterator {
 public:
  // Positions the pass on the first operation's batch.
  core::Error Reset(InputStreamPass* pass, std::span<const MergeOp> ops);
  core::Result<MergeOp> CurrentOp() const override;
  core::Result<const segmentpb::RecordBatch*> NextPage(const core::Context& ctx) override;

 private:
  core::Error CheckSameBatch(const MergeOp& first, const MergeOp& op) const;

  InputStreamPass* pass_ = nullptr;
  std::span<const MergeOp> ops_;
  size_t current_ = 0;
  // Set once the last operation's batch ended: later calls answer null without reading on.
  bool exhausted_ = false;
};

// What the merge batch writers share of the job.
struct BatchWriterEnv {
  logging::Logger logger;
  VirtualClusterBytes vcid{};
  // For messages only.
  std::string vcid_text;
  bool vellumtide_cluster = false;
};

std::unique_ptr<MergeBatchWriter> NewMergeBatchWriter(const BatchWriterEnv& env,
                                                      const MergerOptions& opts);
std::unique_ptr<MergeBatchWriter> NewTwoPassCompactedMergeBatchWriter(const BatchWriterEnv& env,
                                                                      const MergerOptions& opts);
std::unique_ptr<MergeBatchWriter> NewCompactedTopicsMBW(const BatchWriterEnv& env,
                                                        const MergerOptions& opts);

class Merger {
 public:
  // One merger per job. Fails for a standard merge of more than one pass or a malformed vcid.
  static core::Result<std::unique_ptr<Merger>> New(logging::Logger logger,
                                                   const ids::VirtualClusterID& vcid,
                                                   MergerOptions opts);

  // Writes one result per output stream, in the same order; the results' views stay valid until
  // the next Merge. The input streams of each pass are in the planner's file order; outputs are
  // indexed by MergeOp::NewFileIndex. Refuses operations that name no input or no output before
  // anything is written. Runs Begin, Step and Finish in one go, never stopping for throughput.
  core::Result<std::vector<WriteResult>> Merge(
      const core::Context& ctx, std::span<const MergeOp> ops,
      std::vector<streamtypes::ReadStream*> first,
      std::optional<std::vector<streamtypes::ReadStream*>> second,
      const std::vector<streamtypes::WriteStream*>& outputs, MergeOptions mopts);

  // The same merge in slices. Begin checks the operations (kept by reference until Finish),
  // reads the inputs' headers and writes the outputs' headers. Step merges on from where the
  // last slice stopped until an output's writer owes throughput tokens, and returns true once
  // every batch is written. Finish writes the footers and returns what Merge returns.
  core::Error Begin(const core::Context& ctx, std::span<const MergeOp> ops,
                    std::vector<streamtypes::ReadStream*> first,
                    std::optional<std::vector<streamtypes::ReadStream*>> second,
                    const std::vector<streamtypes::WriteStream*>& outputs, MergeOptions mopts);
  core::Result<bool> Step(const core::Context& ctx);
  core::Result<std::vector<WriteResult>> Finish(const core::Context& ctx);
  // The throughput limiters of the outputs the merge writes to, valid until the next Begin.
  std::vector<ThroughputLimiter*> Limiters() const;

  std::vector<std::vector<L0Metadata>> GetL0Metadata() const { return bw_->GetL0Metadata(); }

 private:
  // Where the merge of the current output batch stands.
  enum class BatchStage { kNotOpen, kPageIn, kFlush };

  Merger(MergerOptions opts, std::unique_ptr<MergeBatchWriter> bw)
      : opts_(opts), bw_(std::move(bw)) {}
  void ResetWriters(const std::vector<streamtypes::WriteStream*>& outputs);
  core::Result<bool> RunBatches(const core::Context& ctx, const MergePause& pause);
  core::Error OpenBatch(const core::Context& ctx, std::span<const MergeOp> ops);
  core::Result<bool> ContinueBatch(const core::Context& ctx, const MergePause& pause);
  bool OutputsOwe();
  core::Result<WriteResult> WriteFooter(const core::Context& ctx, size_t i);

  MergerOptions opts_;
  std::unique_ptr<MergeBatchWriter> bw_;
  InStreams streams_;
  std::vector<std::unique_ptr<Writer>> writers_;
  std::vector<std::vector<uint64_t>> batch_offsets_;
  // The merge in progress: its operations, the outputs they name, the first operation of the
  // current (or next) output batch and the end of that batch's run of operations.
  std::span<const MergeOp> ops_;
  std::vector<bool> used_;
  size_t next_op_ = 0;
  size_t batch_end_ = 0;
  BatchStage stage_ = BatchStage::kNotOpen;
  // The bytes the outputs held when OutputsOwe last looked at their limiters.
  int64_t checked_bytes_ = -1;
  // The passes of the current output batch; the batch writer keeps pointers to them.
  OpsMergePass p1_, p2_;
};

// The page size of merged output: 4 MiB for the clusters of the built-in set, else 16 MiB.
uint64_t MergedPageSize(bool vellumtide_cluster);

}  // namespace vt::stream::segment
