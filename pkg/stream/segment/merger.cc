/*
 * Carries out a merge plan one output batch at a time: neighbouring operations that share an
 * output file and a batch index form a run, and a run is opened, paged in, flushed and closed
 * before the next one starts. Pages are pulled, not pushed: the batch writer asks OpsMergePass for
 * a page, and that call moves the input pass from operation to operation when a batch runs dry.
 * next_op_, batch_end_ and stage_ hold the position between slices, so Begin has to succeed before
 * Step, and Step has to report the end before Finish. Standard compaction's page-copying writer is
 * defined here too.
 */
#include "pkg/stream/segment/merger.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/protostream/wire.h"
#include "pkg/stream/segment/merge_helpers.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/sparse_page_writer.h"
#include "pkg/stream/segment/throughput_limiter.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {

using streamtypes::InvariantViolation;

uint64_t MergedPageSize(bool vellumtide_cluster) {
  // 4 << 20 is 4,194,304 bytes and 16 << 20 is 16,777,216.
  return vellumtide_cluster ? uint64_t{4} << 20 : uint64_t{16} << 20;
}

// Keeps a view of the operations, not a copy, so the caller's array has to outlive the pass. An
// empty run is refused up front because the first operation is read at once to position the input.
core::Error OpsMergePass::Reset(InputStreamPass* pass, std::span<const MergeOp> ops) {
  if (ops.empty()) return InvariantViolation(core::Error("ops was empty"));
  pass_ = pass;
  ops_ = ops;
  current_ = 0;
  exhausted_ = false;
  if (core::Error err = pass_->AdvanceToNextMergeOp(ops_[0]); err) {
    return core::Errorf("failed advancing to op %d, err: %w", 0, err);
  }
  return {};
}

// Names the operation whose page NextPage returned last, since current_ moves only when a further
// page is asked for. It still answers after the end: with three operations current_ stops at 2.
core::Result<MergeOp> OpsMergePass::CurrentOp() const {
  if (ops_.empty()) return core::Error("ops are not initialized");
  if (current_ < ops_.size()) return ops_[current_];
  return InvariantViolation(
      core::Errorf("current op (%d) is greater than number of ops (%d)", current_, ops_.size()));
}

// Compares with the first operation of the run, not with the previous one. RunBatches cuts its
// runs by these same two indexes, so the runs it opens satisfy the check.
core::Error OpsMergePass::CheckSameBatch(const MergeOp& first, const MergeOp& op) const {
  if (op.NewBatchIndex != first.NewBatchIndex) {
    return InvariantViolation(core::Errorf("all ops should have %d as batch index but found %d",
                                           first.NewBatchIndex, op.NewBatchIndex));
  }
  if (op.NewFileIndex != first.NewFileIndex) {
    return InvariantViolation(core::Errorf("all ops should have %d as file index but found %d",
                                           first.NewFileIndex, op.NewFileIndex));
  }
  return {};
}

// Loops because an operation's batch may yield no page: when the page iterator is drained, the
// pass moves to the next operation and asks again. A null page is the normal end of the output
// batch, not an error.
core::Result<const segmentpb::RecordBatch*> OpsMergePass::NextPage(const core::Context& ctx) {
  for (;;) {
    // Tested before the context, so a call after the end answers null even when the context is
    // already done.
    if (exhausted_) return static_cast<const segmentpb::RecordBatch*>(nullptr);
    // A batch may hold many pages: the merge sees its context between any two of them.
    if (ctx.IsDone()) return core::Errorf("context error while merging: %w", ctx.Err());
    // Fetched anew on each turn, since the advance at the bottom of the loop repositions the pass.
    PageIter& pi = pass_->Pages();
    auto more = pi.Next();
    if (!more.ok()) {
      return core::Errorf("error while getting next page: %w",
                          core::Errorf("pageIter.Next failed in merger, err: %w", more.error()));
    }
    if (*more) {
      auto page = pi.RecordBatch();
      if (!page.ok()) {
        return core::Errorf("error while getting next page: %w",
                            core::Errorf("pageIter.RecordBatch failed, err: %w", page.error()));
      }
      return *page;
    }
    // With three operations and current_ at 2, 3 >= 3 ends the pass. current_ is left alone so
    // that CurrentOp keeps a valid index.
    if (current_ + 1 >= ops_.size()) {
      exhausted_ = true;
      return static_cast<const segmentpb::RecordBatch*>(nullptr);
    }
    // Moves on before the checks, so their messages carry the zero-based index of the operation
    // being entered.
    ++current_;
    if (ctx.IsDone()) return core::Errorf("context error while merging: %w", ctx.Err());
    if (core::Error err = CheckSameBatch(ops_[0], ops_[current_]); err) {
      return core::Errorf("%d-th ops is not in the same batch as the first one: %w", current_, err);
    }
    if (core::Error err = pass_->AdvanceToNextMergeOp(ops_[current_]); err) {
      return core::Errorf("failed advancing to op %d, err: %w", current_, err);
    }
  }
}

namespace {

// The merge batch writer of standard compaction: every page of every input batch of the run is
// appended unchanged to the output pages (with L0 metadata on, records of older pages gain the
// file index of their input).
class PageInPageOutBatchWriter final : public MergeBatchWriter {
 public:
  PageInPageOutBatchWriter(const BatchWriterEnv& env, const MergerOptions& opts)
      : env_(env),
        pgw_(New64bitsSparsePageWriter(opts.CompressionType, opts.EnableL0Metadata,
                                       MergedPageSize(env.vellumtide_cluster))),
        record_it_(RecordIter::NewRecordIter()),
        tenant_guard_(opts.EnableTenantSafetyGuardsAtCompaction),
        l0_(opts.EnableL0Metadata) {
    // Reserved once so that injected pages up to this size are built without growing the buffer.
    intermediate_buf_.reserve(kIntermediateBufBytes);
  }

  void ResetMerge(const MergeOptions& opts) override { opts_ = opts; }
  // The view handed over points into this object's own env_, so the id's bytes live as long as the
  // page writer does.
  void ResetShard(uint32_t stream_id, uint32_t shard_id, UnderlyingWriter* w) override {
    pgw_->Reset(stream_id, shard_id, VcidView(env_.vcid), w);
  }
  void ResetFirstPass(MergePassIterator* it) override { it_ = it; }
  // Nothing to keep: this writer reads its input once, and Merger::New refuses standard compaction
  // with any type but the one-pass one.
  void ResetSecondPass(MergePassIterator*) override {}
  // Doesn't consult the pause: a flush runs to its end in one call and so has no half-done state
  // to resume.
  core::Result<bool> Flush(const core::Context& ctx, const MergePause&) override {
    VT_RETURN_IF_ERROR(pgw_->Flush(ctx));
    return true;
  }
  std::vector<std::vector<L0Metadata>> GetL0Metadata() const override { return l0_metadata_; }

  core::Result<bool> PageIn(const core::Context& ctx, const MergePause& pause) override {
    for (;;) {
      // Asked before a page is fetched. A page taken from the iterator is therefore written out in
      // the same call, and a later slice resumes without having to remember one.
      if (pause()) return false;
      auto page = it_->NextPage(ctx);
      if (!page.ok()) return page.error();
      if (*page == nullptr) return true;
      // The flag is decided once per merge in Begin, so the check is either on or off for all
      // pages of the merge.
      if (tenant_guard_ && !opts_.ShouldIgnoreVCIDCheck) {
        VT_RETURN_IF_ERROR(CheckPageTenant(**page, env_));
      }
      VT_RETURN_IF_ERROR(PageOut(ctx, **page));
    }
  }

 private:
  // 33,554,432 bytes: both the starting capacity of the scratch buffer and the limit above which
  // PageOut gives it back.
  static constexpr size_t kIntermediateBufBytes = 32 * 1024 * 1024;

  // Writes one input page. The records go out as stored or, with L0 metadata on and an older page,
  // from intermediate_buf_ with the file index added to each record.
  core::Error PageOut(const core::Context& ctx, const segmentpb::RecordBatch& page) {
    if (page.is_eof()) {
      return InvariantViolation(core::Error("EOF batch invalid inside copyRecordBatch"));
    }
    if (core::Error err = record_it_.ResetPage(page); err) {
      return core::Errorf("error resetting page on iterator: %w", err);
    }
    std::string_view records;
    if (l0_) {
      // A failed injection doesn't fail the merge: it is logged and the page is copied without the
      // added index.
      auto injected = GetInjectedRecords(page);
      if (injected.ok()) {
        records = *injected;
      } else {
        env_.logger.InvariantViolation(core::Context::Background(),
                                       "error getting records with injected L0 metadata",
                                       logging::Error(injected.error()));
        // The injection may have stopped partway through the records, so the iterator is put back
        // to the page's start before the whole set is read from it.
        if (core::Error err = record_it_.ResetPage(page); err) {
          return core::Errorf(
              "error resetting page on iterator after failing getInjectedRecords: %w", err);
        }
        records = record_it_.WholeRecordSetUncompressedUnsafe();
      }
    } else {
      records = record_it_.WholeRecordSetUncompressedUnsafe();
    }
    // Count and bitmap are taken from the input page even after an injection, which writes one
    // record for each record it reads and keeps their order.
    core::Error err = pgw_->WritePageWithBitset(ctx, records, page.count(), KeptRecordBitmap(page));
    // Has to come after the write, because records may be a view of this buffer. It comes before
    // the error is returned, so the buffer shrinks on the failing path as well.
    if (intermediate_buf_.capacity() > kIntermediateBufBytes) {
      // A page that outgrew the scratch had a larger buffer for itself alone.
      std::string().swap(intermediate_buf_);
      intermediate_buf_.reserve(kIntermediateBufBytes);
    }
    if (err) return core::Errorf("failed appending RecordSet, err: %w", err);
    return {};
  }

  // The view returned points either at the iterator's record set or at intermediate_buf_, so it is
  // good only until the next page is handled.
  core::Result<std::string_view> GetInjectedRecords(const segmentpb::RecordBatch& page) {
    auto op = it_->CurrentOp();
    if (!op.ok()) return core::Errorf("error getting current op during PageOut: %w", op.error());
    const std::string_view whole = record_it_.WholeRecordSetUncompressedUnsafe();
    // Pages from version 2 on are passed through as they are and only have the index of their
    // first record noted. A failure to note it is logged and the page is still copied.
    if (page.version() >= 2) {
      if (core::Error err = TrackL0Metadata(whole, *op); err) {
        env_.logger.InvariantViolation(core::Context::Background(), "error tracking l0 metadata",
                                       logging::Error(err));
      }
      return whole;
    }
    // Drops the previous page's records, as the injection only appends.
    intermediate_buf_.clear();
    // All records of the page get the same index, that of the operation the page was read for;
    // CurrentOp still names it because no further page has been asked for.
    if (core::Error err =
            InjectMetadataToRecordSet(intermediate_buf_, record_it_, op->InputFileIndexMin);
        err) {
      return core::Errorf("error injecting L0 metadata to records: %w", err);
    }
    return std::string_view(intermediate_buf_);
  }

  // Adds one entry per page, read from the page's first record alone, to the list of the input
  // file the page came from.
  core::Error TrackL0Metadata(std::string_view record_set, const MergeOp& op) {
    auto first = FirstRecordOfSet(record_set);
    if (!first.ok()) {
      return core::Errorf("error extracting FirstFileIndex from first record: %w", first.error());
    }
    auto idx = ExtractFirstFileIndexFromRecord(*first);
    if (!idx.ok()) {
      return core::Errorf("error extracting FirstFileIndex from first record: %w", idx.error());
    }
    if (!*idx) return core::Error("the first record holds no FirstFileIndex");
    // Grows the table on demand: a first page from input 3 resizes it to 4, leaving lists 0 to 2
    // empty. Inputs past the last noted one have no list at all.
    if (l0_metadata_.size() <= op.OldFileIndex) l0_metadata_.resize(op.OldFileIndex + 1u);
    l0_metadata_[op.OldFileIndex].push_back(L0Metadata{**idx});
    return {};
  }

  BatchWriterEnv env_;
  std::unique_ptr<SparsePageWriter> pgw_;
  std::string intermediate_buf_;
  RecordIter record_it_;
  MergeOptions opts_;
  // Not owned: it points at the merger's first pass and has to be set by ResetFirstPass before
  // PageIn runs.
  MergePassIterator* it_ = nullptr;
  bool tenant_guard_;
  bool l0_;
  std::vector<std::vector<L0Metadata>> l0_metadata_;
};

}  // namespace

// A view without a copy, valid only while the array lives. The length is the array's size, so zero
// bytes inside the id count like the others.
std::string_view VcidView(const VirtualClusterBytes& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// Both failures return an error that PageIn passes on, so one page with an absent or differing id
// ends the merge. The two cases have separate messages.
core::Error CheckPageTenant(const segmentpb::RecordBatch& page, const BatchWriterEnv& env) {
  if (page.virtual_cluster_id().empty()) {
    return InvariantViolation(core::Errorf(
        "failed to validate virtual cluster id in record header as none was found in the batch "
        "(%v expected)",
        env.vcid_text));
  }
  // Compares length as well as content, so a shorter id with a matching start is refused too. The
  // id is decoded into its readable form only for the message.
  if (page.virtual_cluster_id() != VcidView(env.vcid)) {
    ids::FastVirtualClusterID read;
    read.bytes.assign(page.virtual_cluster_id().begin(), page.virtual_cluster_id().end());
    return InvariantViolation(
        core::Errorf("failed to validate virtual cluster id in record batch (expected %s, read %s)",
                     env.vcid_text, read.ToReadableString()));
  }
  return {};
}

// The 64-bit field has to be tested first: on a page that has both, the older field is only a
// marker. The view points into the page; no value means the page has neither field.
std::optional<std::string_view> KeptRecordBitmap(const segmentpb::RecordBatch& page) {
  // Pages of the 64-bit writers carry record_indexes_64 (and a marker in record_indexes); those
  // of the 32-bit writers carry record_indexes alone, which the 64-bit reader also takes.
  if (!page.record_indexes_64().empty()) return page.record_indexes_64();
  if (!page.record_indexes().empty()) return page.record_indexes();
  return std::nullopt;
}

// Walks the serialized set field by field and returns a view of the first length-delimited field
// 1, without decoding the records. An empty set is an error, not an empty view.
core::Result<std::string_view> FirstRecordOfSet(std::string_view record_set) {
  protostream::WireReader r(record_set);
  while (!r.Done()) {
    uint32_t field;
    protostream::WireType wt;
    if (!r.ReadTag(field, wt)) return core::Error("malformed record set");
    if (field == 1 && wt == protostream::kBytes) {
      std::string_view rec;
      if (!r.ReadBytes(rec)) return core::Error("malformed record set");
      return rec;
    }
    // Other fields ahead of the first record are stepped over by their wire type.
    if (!r.SkipValue(wt)) return core::Error("malformed record set");
  }
  return core::Error("the record set holds no record");
}

// 0x58 is the protobuf tag of field 11 as a varint: 11 << 3 | 0. Index 300 is written as the bytes
// 58 AC 02.
void AppendFileIndexField(std::string& out, uint64_t file_index) {
  out.push_back(static_cast<char>(0x58));
  protostream::AppendVarint(out, file_index);
}

// Rebuilds the set by re-framing each record with the index field added at its end. Needs an
// iterator at the page's start. On an error, out holds the records done so far, which the caller
// has to discard.
core::Error InjectMetadataToRecordSet(std::string& out, RecordIter& it, uint64_t file_index) {
  // The index is the same for all records, so its encoded length is worked out once.
  const size_t index_len = protostream::VarintSize(file_index);
  while (it.HasNextRecord()) {
    auto next = it.NextRecordBytesUnsafe();
    if (!next.ok()) return core::Errorf("error iterating over records: %w", next.error());
    // The tag of field 1, length-delimited (1 << 3 | 2), which FirstRecordOfSet looks for.
    out.push_back(0x0a);
    // The length goes before the record, so it has to include the field still to be added: one tag
    // byte plus the varint. A 100-byte record with index 300 gets 100 + 1 + 2 = 103.
    protostream::AppendVarint(out, next->bytes.size() + 1 + index_len);
    out.append(next->bytes);
    AppendFileIndexField(out, file_index);
  }
  return {};
}

std::unique_ptr<MergeBatchWriter> NewMergeBatchWriter(const BatchWriterEnv& env,
                                                      const MergerOptions& opts) {
  return std::make_unique<PageInPageOutBatchWriter>(env, opts);
}

core::Result<std::unique_ptr<Merger>> Merger::New(logging::Logger logger,
                                                  const ids::VirtualClusterID& vcid,
                                                  MergerOptions opts) {
  auto fast = vcid.GetFastClusterID();
  if (!fast.ok()) return core::Errorf("invalid virtual cluster ID: %w", fast.error());
  BatchWriterEnv env;
  env.logger = std::move(logger);
  // At most 16 bytes are taken; a shorter id leaves the remaining bytes at the zeros env.vcid
  // starts with.
  std::copy_n(fast->bytes.begin(), std::min<size_t>(fast->bytes.size(), 16), env.vcid.begin());
  env.vcid_text = vcid.String();
  // Looked up once here, so the page size stays the same for the merger's whole life.
  env.vellumtide_cluster = featureflags::vellumtideVCIs().Contains(vcid.String());
  std::unique_ptr<MergeBatchWriter> bw;
  // A standard topic accepts the one-pass type only. For a compacted topic, type 1 selects the
  // two-pass writer and any other value, such as 0 or 7, the one-pass one.
  if (!opts.CompactedTopic) {
    if (opts.Type != kMergerTypeOnePass) {
      return core::Error("standard compaction requires one single pass");
    }
    bw = NewMergeBatchWriter(env, opts);
  } else if (opts.Type == kMergerTypeTwoPass) {
    bw = NewTwoPassCompactedMergeBatchWriter(env, opts);
  } else {
    bw = NewCompactedTopicsMBW(env, opts);
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Merger>(new Merger(opts, std::move(bw)));
}

// The writer list only grows, while the offsets are sized to the outputs. After a merge with five
// outputs, one with three leaves two old writers in place; the loops over used_ don't reach them.
void Merger::ResetWriters(const std::vector<streamtypes::WriteStream*>& outputs) {
  if (writers_.size() < outputs.size()) writers_.resize(outputs.size());
  batch_offsets_.assign(outputs.size(), {});
  core::Clock& clock = opts_.Clock != nullptr ? *opts_.Clock : core::SystemClock();
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Each merge gets fresh writers and limiters. Dropping the old ones is what ends the views
    // held by earlier results and the pointers from Limiters.
    writers_[i] = std::make_unique<Writer>(opts_.WriterOptions,
                                           NewThroughputLimiter(opts_.WriterOptions, clock));
    writers_[i]->Reset(outputs[i]);
  }
}

core::Result<std::vector<WriteResult>> Merger::Merge(
    const core::Context& ctx, std::span<const MergeOp> ops,
    std::vector<streamtypes::ReadStream*> first,
    std::optional<std::vector<streamtypes::ReadStream*>> second,
    const std::vector<streamtypes::WriteStream*>& outputs, MergeOptions mopts) {
  VT_RETURN_IF_ERROR(Begin(ctx, ops, std::move(first), std::move(second), outputs, mopts));
  // With a pause that never stops it, RunBatches returns either an error or true, so only the
  // error is looked at below.
  const MergePause never = [] { return false; };
  auto done = RunBatches(ctx, never);
  if (!done.ok()) return done.error();
  return Finish(ctx);
}

core::Error Merger::Begin(const core::Context& ctx, std::span<const MergeOp> ops,
                          std::vector<streamtypes::ReadStream*> first,
                          std::optional<std::vector<streamtypes::ReadStream*>> second,
                          const std::vector<streamtypes::WriteStream*>& outputs,
                          MergeOptions mopts) {
  // Cleared before any check, and set again only at the very end, so a Begin that fails leaves no
  // operations and no outputs of the previous merge behind.
  ops_ = {};
  used_.clear();
  next_op_ = batch_end_ = 0;
  stage_ = BatchStage::kNotOpen;
  // Below any real byte total, so the first OutputsOwe of a merge does look at the limiters, even
  // with nothing written.
  checked_bytes_ = -1;
  if (opts_.Type == kMergerTypeOnePass && second) {
    return InvariantViolation(core::Error("one pass merger received second-pass streams"));
  }
  if (opts_.Type == kMergerTypeTwoPass && !second) {
    return InvariantViolation(core::Error("two pass merger did not receive second-pass streams"));
  }
  if (second && second->size() != first.size()) {
    return InvariantViolation(core::Errorf("%d first-pass streams but %d second-pass streams",
                                           first.size(), second->size()));
  }
  // Goes through the whole plan before a stream is touched. Later code indexes the writers with
  // these values unchecked: with two outputs, 0 and 1 pass and 2 is refused.
  std::vector<bool> used(outputs.size(), false);
  for (const MergeOp& op : ops) {
    if (op.NewFileIndex >= outputs.size()) {
      return InvariantViolation(
          core::Errorf("merge op names output %d of %d", op.NewFileIndex, outputs.size()));
    }
    if (op.OldFileIndex >= first.size()) {
      return InvariantViolation(
          core::Errorf("merge op names input %d of %d", op.OldFileIndex, first.size()));
    }
    used[op.NewFileIndex] = true;
  }
  // Takes over the stream lists, so the checks on first and second have to be done by now.
  streams_.Reset(std::move(first), std::move(second));
  // Input headers are read before output headers are written, so a bad input fails the merge with
  // the outputs untouched.
  VT_RETURN_IF_ERROR(streams_.ReadAndValidateHeaders());
  ResetWriters(outputs);
  // One operation with a MaxTimestampNanos below the cutoff turns the id check off for the whole
  // merge. Has to be set before ResetMerge, which hands the options to the batch writer.
  mopts.ShouldIgnoreVCIDCheck = std::any_of(ops.begin(), ops.end(), [](const MergeOp& op) {
    return op.MaxTimestampNanos < static_cast<uint64_t>(kAllRecordsHaveVCIDSinceNanos);
  });
  bw_->ResetMerge(mopts);
  for (size_t i = 0; i < outputs.size(); ++i) {
    // An output that no operation names gets no header here and no footer in Finish.
    if (!used[i]) continue;
    if (core::Error err = writers_[i]->WriteHeader(ctx); err) {
      return core::Errorf("merger failed writing SegmentHeader (outputIdx:%d), err: %w", i, err);
    }
  }
  ops_ = ops;
  used_ = std::move(used);
  return {};
}

// Stops at the first point where an output owes tokens; false means there is more to merge, and
// the next call goes on from the saved position.
core::Result<bool> Merger::Step(const core::Context& ctx) {
  const MergePause owed = [this] { return OutputsOwe(); };
  return RunBatches(ctx, owed);
}

// The list is packed: with outputs 0 and 2 in use it has two entries, so a position in it is not
// an output index.
std::vector<ThroughputLimiter*> Merger::Limiters() const {
  std::vector<ThroughputLimiter*> out;
  for (size_t i = 0; i < used_.size(); ++i) {
    if (used_[i]) out.push_back(&writers_[i]->Limiter());
  }
  return out;
}

bool Merger::OutputsOwe() {
  // Asked between records, so the limiters are only looked at once something more was written:
  // until then nothing new can be owed.
  int64_t written = 0;
  for (size_t i = 0; i < used_.size(); ++i) {
    if (used_[i]) written += writers_[i]->BytesWritten();
  }
  // Also lets a new slice move: after a pause the total is unchanged, so the first question of the
  // next Step answers false even if tokens are still owed. Waiting for the limiters between slices
  // is up to the driver.
  if (written == checked_bytes_) return false;
  checked_bytes_ = written;
  for (size_t i = 0; i < used_.size(); ++i) {
    // One owing output is enough to stop the merge, as the batches are written one after another.
    if (used_[i] && writers_[i]->Limiter().Owed() > 0) return true;
  }
  return false;
}

// Shared by Merge and Step, which differ only in the pause they pass. Returns true at once for an
// empty plan.
core::Result<bool> Merger::RunBatches(const core::Context& ctx, const MergePause& pause) {
  while (next_op_ < ops_.size()) {
    if (stage_ == BatchStage::kNotOpen) {
      // Asked before the batch is opened, so a slice that ends here leaves no batch open.
      if (pause()) return false;
      size_t end = next_op_ + 1;
      // Only neighbours are joined. Operations with (file, batch) of (0,0), (0,0), (0,1), (1,0)
      // give three runs: the first two together, then one each. The planner's order therefore
      // decides the batches.
      while (end < ops_.size() && ops_[end].NewFileIndex == ops_[next_op_].NewFileIndex &&
             ops_[end].NewBatchIndex == ops_[next_op_].NewBatchIndex) {
        ++end;
      }
      batch_end_ = end;
      VT_RETURN_IF_ERROR(OpenBatch(ctx, ops_.subspan(next_op_, end - next_op_)));
      stage_ = BatchStage::kPageIn;
    }
    // A resumed slice comes straight here with the stage it left, so an open batch isn't opened
    // twice.
    auto closed = ContinueBatch(ctx, pause);
    if (!closed.ok()) return closed.error();
    if (!*closed) return false;
    // Moves past the run only once its batch is closed; until then next_op_ names the run's first
    // operation, which ContinueBatch relies on.
    next_op_ = batch_end_;
    stage_ = BatchStage::kNotOpen;
  }
  return true;
}

// Positions the input passes before the writer's batch is opened, so an input that can't be
// reached fails before the output has an open batch.
core::Error Merger::OpenBatch(const core::Context& ctx, std::span<const MergeOp> ops) {
  if (ops.empty()) return InvariantViolation(core::Error("ops was empty"));
  if (ctx.IsDone()) return core::Errorf("context error while merging: %w", ctx.Err());
  const MergeOp& first = ops[0];
  Writer* w = writers_[first.NewFileIndex].get();
  if (core::Error err = p1_.Reset(&streams_.FirstPass, ops); err) {
    return core::Errorf("could not create first pass iterator: %w", err);
  }
  bw_->ResetShard(first.StreamID, first.ShardID, w);
  bw_->ResetFirstPass(&p1_);
  // Both passes cover the same operations but keep their own positions, so each can be read at its
  // own pace.
  if (opts_.Type == kMergerTypeTwoPass) {
    if (core::Error err = p2_.Reset(&streams_.SecondPass, ops); err) {
      return core::Errorf("could not create second pass iterator: %w", err);
    }
    bw_->ResetSecondPass(&p2_);
  }
  segmentpb::RecordBatch header;
  header.set_stream_id(first.StreamID);
  header.set_shard_id(first.ShardID);
  if (core::Error err = w->OpenBatch(ctx, header); err) {
    return core::Errorf("OpenBatch failed, err: %w", err);
  }
  return {};
}

core::Result<bool> Merger::ContinueBatch(const core::Context& ctx, const MergePause& pause) {
  const MergeOp& first = ops_[next_op_];
  if (stage_ == BatchStage::kPageIn) {
    auto paged = bw_->PageIn(ctx, pause);
    if (!paged.ok()) return core::Errorf("page in failed: %w", paged.error());
    if (!*paged) return false;
    // Recorded before flushing, so a pause inside Flush resumes with Flush and doesn't ask for
    // pages again.
    stage_ = BatchStage::kFlush;
  }
  auto flushed = bw_->Flush(ctx, pause);
  if (!flushed.ok()) return core::Errorf("pageWriter.Flush failed, err: %w", flushed.error());
  if (!*flushed) return false;
  segmentpb::RecordBatch header;
  header.set_stream_id(first.StreamID);
  header.set_shard_id(first.ShardID);
  auto closed = writers_[first.NewFileIndex]->CloseBatch(ctx, header);
  if (!closed.ok()) return core::Errorf("CloseBatch failed, err: %w", closed.error());
  // Noted only after a successful close, with the first operation's offset standing for the whole
  // batch. This keeps one offset per closed batch, in closing order, as WriteFooter checks.
  batch_offsets_[first.NewFileIndex].push_back(first.Offset);
  return true;
}

// Refuses to write footers while operations remain, so it can't be called after a Step that
// returned false.
core::Result<std::vector<WriteResult>> Merger::Finish(const core::Context& ctx) {
  if (next_op_ < ops_.size()) {
    return InvariantViolation(
        core::Errorf("merge finished with %d of %d operations merged", next_op_, ops_.size()));
  }
  std::vector<WriteResult> out(used_.size());
  for (size_t i = 0; i < used_.size(); ++i) {
    // The slot is kept for an unused output so that result i still belongs to output i.
    if (!used_[i]) {
      out[i].EmptyOutput = true;
      continue;
    }
    auto r = WriteFooter(ctx, i);
    if (!r.ok()) return r.error();
    out[i] = std::move(*r);
  }
  return out;
}

core::Result<WriteResult> Merger::WriteFooter(const core::Context& ctx, size_t i) {
  Writer& w = *writers_[i];
  auto footer = w.WriteFooter(ctx);
  if (!footer.ok()) {
    return core::Errorf("merger failed writing SegmentFooter, err: %w", footer.error());
  }
  const std::vector<uint64_t>& offsets = batch_offsets_[i];
  // Both lists come from this merge alone; a difference is a broken assumption of the merger,
  // which fails the job (counted) instead of stopping the agent.
  if (w.NumBatches() != offsets.size()) {
    return InvariantViolation(
        core::Errorf("mismatched lengths %d %d", w.NumBatches(), offsets.size()));
  }
  if (w.BatchLengths().size() != w.NumBatches()) {
    return InvariantViolation(core::Errorf("mismatched lengths (batchlength) %d %d", w.NumBatches(),
                                           w.BatchLengths().size()));
  }
  WriteResult r;
  r.EmptyOutput = offsets.empty();
  // The lists run in parallel: entry k of Offsets and entry k of BatchLengths describe the same
  // batch, which the two checks above hold to one length.
  FileMetadata& md = r.FileMetadata;
  md.UncompressedSizeHint = w.UncompressedSizeHint();
  md.StreamIDs = w.StreamIDs();
  md.ShardIDs = w.ShardIDs();
  md.Counts = w.Counts();
  md.BatchOffsets = w.BatchOffsets();
  md.BatchLengths = w.BatchLengths();
  md.BatchChecksumCrc32S = w.BatchChecksums();
  md.UncompressedSizeHints = w.UncompressedSizeHints();
  md.Offsets = offsets;
  r.FooterWriteResult = *footer;
  return r;
}

}  // namespace vt::stream::segment
