// The merge batch writers of compacted topics. For one output batch they pass every record
// position of the inputs on to the output pages but keep, of all records with the same key, only
// the last one in input order; every other position becomes a skipped position of the sparse
// output page, so offsets never move and consumers see gaps where records were dropped.
//
// Both deduplicate within a window: the run of input positions between two clearings of their
// key structure (the start of an output batch, or a flush because the structure was full).
// Positions count from 0 at the start of the window.

#include <chrono>

#include "pkg/core/sprintf.h"
#include "pkg/stream/segment/bitmap.h"
#include "pkg/stream/segment/merge_helpers.h"
#include "pkg/stream/segment/merger.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/stream/segment/records/first_pass_key_set.h"
#include "pkg/stream/segment/records/keep_last_value_map.h"
#include "pkg/stream/segment/sparse_page_writer.h"
#include "pkg/stream/streamtypes/invariant.h"

namespace vt::stream::segment {
namespace {

using records::ErrBytesHolderFull;
using streamtypes::InvariantViolation;

std::unique_ptr<SparsePageWriter> CompactedPageWriter(const BatchWriterEnv& env,
                                                      const MergerOptions& opts) {
  const uint64_t size = MergedPageSize(env.vellumtide_cluster);
  if (env.vellumtide_cluster || opts.Force64BitsRecordIndexBitset) {
    return New64bitsSparsePageWriter(opts.CompressionType, opts.EnableL0Metadata, size);
  }
  return NewSparsePageWriter(opts.CompressionType, opts.EnableL0Metadata, size);
}

int64_t KeyBudget(const MergerOptions& opts) {
  return std::max<int64_t>(opts.MaxCompactionBufferSize, records::kKeySetEntryBytes);
}

int64_t UnixNanos(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Reads the records of the pages of one output batch again, page after page, through the
// second pass.
class MultiPageRecordIter {
 public:
  void Reset(MergePassIterator* it) {
    it_ = it;
    current_ = nullptr;
    done_ = false;
  }

  core::Result<bool> HasNextRecord(const core::Context& ctx) {
    for (;;) {
      if (current_ != nullptr && records_.HasNextRecord()) return true;
      if (done_ || it_ == nullptr) return false;
      auto page = it_->NextPage(ctx);
      if (!page.ok()) return core::Errorf("could not move to next input page: %w", page.error());
      if (*page == nullptr) {
        done_ = true;
        return false;
      }
      current_ = *page;
      if (core::Error err = records_.ResetPage(*current_); err) {
        return core::Errorf("could not reset RecordIter page: %w", err);
      }
    }
  }

  core::Result<RecordIter::NextRecord> NextRecordBytesUnsafe() {
    if (current_ == nullptr || !records_.HasNextRecord()) {
      return core::Error("please call HasNextRecord before");
    }
    return records_.NextRecordBytesUnsafe();
  }

  core::Error SkipMany(const core::Context& ctx, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      auto has = HasNextRecord(ctx);
      if (!has.ok()) {
        return core::Errorf("error while iterating through second-pass records: %w", has.error());
      }
      if (!*has) {
        return InvariantViolation(core::Error("second pass had less records than first pass"));
      }
      if (!NextRecordBytesUnsafe().ok())
        return core::Error("error while skipping second pass record");
    }
    return {};
  }

  core::Result<MergeOp> CurrentOp() const {
    if (it_ == nullptr) return core::Error("ops are not initialized");
    return it_->CurrentOp();
  }
  core::Result<const segmentpb::RecordBatch*> CurrentPage() const {
    if (current_ == nullptr) return core::Error("current batch is nil");
    return current_;
  }

 private:
  MergePassIterator* it_ = nullptr;
  RecordIter records_ = RecordIter::NewRecordIter();
  const segmentpb::RecordBatch* current_ = nullptr;
  bool done_ = false;
};

// What both writers share: the output page writer, the window's positions and the way a window
// ends.
class CompactedWriterBase : public MergeBatchWriter {
 protected:
  CompactedWriterBase(const BatchWriterEnv& env, const MergerOptions& opts)
      : env_(env),
        pgw_(CompactedPageWriter(env, opts)),
        tenant_guard_(opts.EnableTenantSafetyGuardsAtCompaction),
        l0_(opts.EnableL0Metadata) {}

  void ResetWindowState(uint32_t stream_id, uint32_t shard_id, UnderlyingWriter* w) {
    writer_ = w;
    pgw_->Reset(stream_id, shard_id, VcidView(env_.vcid), w);
    in_input_.Clear();
    num_records_in_output_page_ = 0;
    in_page_ = {};
  }

  core::Error SkipRecords(const core::Context& ctx, uint64_t n) {
    if (core::Error err = pgw_->SkipManyRecords(ctx, n); err) {
      return core::Errorf("skipping record failed: %w", err);
    }
    return {};
  }

  // Skips the window's trailing positions, writes out its last page and clears it.
  core::Error EndWindow(const core::Context& ctx, uint64_t count) {
    if (count < num_records_in_output_page_) {
      VT_RETURN_IF_ERROR(SkipRecords(ctx, num_records_in_output_page_ - count));
      count = num_records_in_output_page_;
    }
    if (count != num_records_in_output_page_) {
      return InvariantViolation(core::Error("all records were not in the output page"));
    }
    if (core::Error err = pgw_->Flush(ctx); err) {
      return core::Errorf("error while flushing at the end of a batch: %w", err);
    }
    ClearKeys();
    in_input_.Clear();
    num_records_in_output_page_ = 0;
    return {};
  }

  virtual void ClearKeys() = 0;
  // Buffers the record's key; ErrBytesHolderFull() when the key structure is full.
  virtual core::Error AddKey(const DecodedRecord& rec, std::string_view raw) = 0;
  // Writes out the window that a full key structure ended and buffers the record again. With a
  // pause it may stop inside the window (false); called again, it goes on from there.
  virtual core::Result<bool> FlushPageThenRetry(const core::Context& ctx, const DecodedRecord& rec,
                                                std::string_view raw, const MergePause* pause) = 0;

  // Starts the first pass over one page.
  core::Error StartPage(const segmentpb::RecordBatch& page) {
    in_page_ = {};
    in_page_.page = &page;
    if (core::Error err = records_.ResetPage(page); err) {
      return core::Errorf("error resetting page: %w", err);
    }
    return {};
  }

  // The first pass over the current page: every record's key goes into the key structure and its
  // window position into in_input_; a full structure ends the window at that record. `first`
  // sees the first record of the page before its key is added. Returns false when the pause
  // stopped the writing of a window that ended inside the page; called again, it goes on there.
  template <class First>
  core::Result<bool> ContinuePage(const core::Context& ctx, First first, const MergePause* pause) {
    PageState& st = in_page_;
    if (st.retry) {
      auto done = RetryAfterFullWindow(ctx, pause);
      if (!done.ok() || !*done) return done;
    }
    while (records_.HasNextRecord()) {
      auto next = records_.NextRecordBytesUnsafe();
      if (!next.ok()) return core::Errorf("error getting next record bytes: %w", next.error());
      if (core::Error err = records_.ReadBufferIntoRecordNoHeaders(next->bytes, &st.rec); err) {
        return core::Errorf("error reading buffer into record: %w", err);
      }
      const uint64_t pos = next->position;
      if (st.first_record) {
        st.first_record = false;
        first(next->bytes);
      }
      core::Error e = AddKey(st.rec, next->bytes);
      if (!e) {
        in_input_.Add(pos + num_records_in_output_page_ - st.start);
        continue;
      }
      if (!core::Is(e, ErrBytesHolderFull())) {
        return core::Errorf("error processing record: %w",
                            core::Errorf("non-recoverable error while buffering record: %w", e));
      }
      num_records_in_output_page_ += pos - st.start;
      st.start = pos;
      st.raw = next->bytes;
      st.retry = true;
      auto done = RetryAfterFullWindow(ctx, pause);
      if (!done.ok() || !*done) return done;
    }
    num_records_in_output_page_ += st.page->count() - st.start;
    st.page = nullptr;
    return true;
  }

  BatchWriterEnv env_;
  std::unique_ptr<SparsePageWriter> pgw_;
  UnderlyingWriter* writer_ = nullptr;
  MergeOptions opts_;
  MergePassIterator* first_pass_ = nullptr;
  Bitmap64 in_input_;
  uint64_t num_records_in_output_page_ = 0;
  RecordIter records_ = RecordIter::NewRecordIter();
  bool tenant_guard_;
  bool l0_;

 private:
  // Where the first pass over the current input page stands (page null: between pages). The
  // record that found the key structure full is kept, its views into the page still valid, until
  // its window is written and the record buffered again.
  struct PageState {
    const segmentpb::RecordBatch* page = nullptr;
    uint64_t start = 0;
    bool first_record = true;
    bool retry = false;
    DecodedRecord rec;
    std::string_view raw;
  };

  core::Result<bool> RetryAfterFullWindow(const core::Context& ctx, const MergePause* pause) {
    auto done = FlushPageThenRetry(ctx, in_page_.rec, in_page_.raw, pause);
    if (!done.ok()) {
      return core::Errorf(
          "error processing record: %w",
          core::Errorf("error while flushing because buffer was full: %w", done.error()));
    }
    if (!*done) return false;
    in_page_.retry = false;
    in_input_.Add(0);
    return true;
  }

 protected:
  PageState in_page_;
};

class TwoPassCompactedMBW final : public CompactedWriterBase {
 public:
  TwoPassCompactedMBW(const BatchWriterEnv& env, const MergerOptions& opts)
      : CompactedWriterBase(env, opts), key_set_(KeyBudget(opts)) {}

  void ResetMerge(const MergeOptions& opts) override { opts_ = opts; }
  void ResetShard(uint32_t stream_id, uint32_t shard_id, UnderlyingWriter* w) override {
    ResetWindowState(stream_id, shard_id, w);
    window_.reset();
    key_set_.Clear();
    ResetRetention(stream_id);
  }
  void ResetFirstPass(MergePassIterator* it) override { first_pass_ = it; }
  void ResetSecondPass(MergePassIterator* it) override { second_pass_.Reset(it); }
  std::vector<std::vector<L0Metadata>> GetL0Metadata() const override { return l0_metadata_; }

  core::Result<bool> PageIn(const core::Context& ctx, const MergePause& pause) override {
    for (;;) {
      if (in_page_.page != nullptr) {
        auto done = ContinuePageInOneBatch(ctx, pause);
        if (!done.ok() || !*done) return done;
      }
      if (pause()) return false;
      auto page = first_pass_->NextPage(ctx);
      if (!page.ok()) return page.error();
      if (*page == nullptr) return true;
      VT_RETURN_IF_ERROR(PageInOneBatch(**page));
    }
  }

  core::Result<bool> Flush(const core::Context& ctx, const MergePause& pause) override {
    auto done = FlushWindow(ctx, &pause);
    if (!done.ok()) return done.error();
    if (!*done) return false;
    auto has = second_pass_.HasNextRecord(ctx);
    if (!has.ok()) return core::Error("error while draining second pass after flush");
    if (*has) return InvariantViolation(core::Error("should have reached end of the second pass"));
    return true;
  }

 private:
  void ClearKeys() override { key_set_.Clear(); }

  void ResetRetention(uint32_t stream_id) {
    auto it = opts_.TombstoneRetentionNanos.find(stream_id);
    if (it == opts_.TombstoneRetentionNanos.end()) {
      tombstone_retention_enabled_ = false;
      return;
    }
    tombstone_retention_enabled_ = true;
    tombstone_retention_nanos_ = it->second;
    const core::WallTime year_ago = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
    if (opts_.RetentionCutoffTime < year_ago) {
      env_.logger.InvariantViolation(
          core::Context::Background(),
          core::Sprintf("retention cut off cannot be that old: %s",
                        core::FormatRFC3339Nano(opts_.RetentionCutoffTime)));
    }
  }

  core::Error PageInOneBatch(const segmentpb::RecordBatch& page) {
    page_op_ = MergeOp{};
    if (l0_) {
      auto current = first_pass_->CurrentOp();
      if (current.ok()) {
        page_op_ = *current;
      } else {
        env_.logger.InvariantViolation(core::Context::Background(), "error getting current op",
                                       logging::Error(current.error()));
      }
    }
    if (tenant_guard_ && !opts_.ShouldIgnoreVCIDCheck) {
      VT_RETURN_IF_ERROR(CheckPageTenant(page, env_));
    }
    if (core::Error err = StartPage(page); err) {
      return core::Errorf("could not read current page: %w", err);
    }
    return {};
  }

  core::Result<bool> ContinuePageInOneBatch(const core::Context& ctx, const MergePause& pause) {
    const segmentpb::RecordBatch& page = *in_page_.page;
    auto first = [&](std::string_view raw) {
      if (!l0_) return;
      if (core::Error e = TrackL0Metadata(raw, page, page_op_); e) {
        env_.logger.InvariantViolation(core::Context::Background(), "error tracking l0 metadata",
                                       logging::Error(e));
      }
    };
    auto done = ContinuePage(ctx, first, &pause);
    if (!done.ok()) return core::Errorf("could not read current page: %w", done.error());
    return done;
  }

  core::Error AddKey(const DecodedRecord& rec, std::string_view) override {
    return key_set_.AddOrReplace(rec.key, rec.value_is_null);
  }

  core::Error TrackL0Metadata(std::string_view raw, const segmentpb::RecordBatch& page,
                              const MergeOp& op) {
    if (page.version() < 2) return {};
    auto idx = ExtractFirstFileIndexFromRecord(raw);
    if (!idx.ok()) {
      return core::Errorf("error extracting FirstFileIndex from first record: %w", idx.error());
    }
    if (!*idx) {
      return core::Errorf("FirstFileIndex not found in first record: %w",
                          core::Error("no file_index field"));
    }
    if (l0_metadata_.size() <= op.OldFileIndex) l0_metadata_.resize(op.OldFileIndex + 1u);
    l0_metadata_[op.OldFileIndex].push_back(L0Metadata{**idx});
    return {};
  }

  core::Result<bool> FlushPageThenRetry(const core::Context& ctx, const DecodedRecord& rec,
                                        std::string_view raw, const MergePause* pause) override {
    if (!window_) {  // not a window already being written
      env_.logger.Warn(core::Context::Background(),
                       "The compacted topics merge buffer is full. There are some records that "
                       "this compaction will not properly deduplicate.",
                       "buffer.free_bytes", key_set_.BufferFreeBytes(), "buffer.percent_full",
                       key_set_.BufferPercentFull(), "buffer.size", key_set_.BufferSize());
    }
    auto flushed = FlushWindow(ctx, pause);
    if (!flushed.ok()) return core::Errorf("failed to flush page: %w", flushed.error());
    if (!*flushed) return false;
    if (!key_set_.IsEmpty()) {
      return InvariantViolation(core::Error("key and values map not empty after a flush"));
    }
    if (core::Error err = AddKey(rec, raw); err) {
      return core::Errorf("re-adding key after flush failed: %w", err);
    }
    return true;
  }

  // The second pass of a window: the i-th insertion is the i-th member of in_input_ and the i-th
  // record of the second pass; only the last insertion of each key is written. With a pause it
  // may stop between two records (false) and goes on where it stopped at the next call.
  core::Result<bool> FlushWindow(const core::Context& ctx, const MergePause* pause) {
    if (!window_) window_.emplace(key_set_.InInsertionOrder(), in_input_);
    uint64_t& count = window_->count;
    for (;;) {
      if (pause != nullptr && (*pause)()) return false;
      std::optional<records::NextInsertion> ins = window_->order.Next();
      if (!ins) {
        const uint64_t written = count;
        window_.reset();  // before EndWindow clears the key set it walks
        VT_RETURN_IF_ERROR(EndWindow(ctx, written));
        return true;
      }
      Bitmap64::Iterator& members = window_->members;
      uint64_t p = 0;
      for (uint32_t i = 0; i < ins->SkippedBefore; ++i) {
        if (!members.Next(p)) {
          return InvariantViolation(
              core::Errorf("should skip %d values but only %d found", ins->SkippedBefore, i));
        }
      }
      if (!members.Next(p)) {
        return InvariantViolation(
            core::Errorf("could not find value for write at position %d in input", ins->Index));
      }
      VT_RETURN_IF_ERROR(SkipRecords(ctx, p - count));
      if (core::Error err = second_pass_.SkipMany(ctx, ins->SkippedBefore); err) {
        return core::Errorf("error while skipping %d second pass records: %w", ins->SkippedBefore,
                            err);
      }
      auto has = second_pass_.HasNextRecord(ctx);
      if (!has.ok()) {
        return core::Errorf("could not check whether the iterator still has records : %w",
                            has.error());
      }
      if (!*has) return InvariantViolation(core::Error("not enough records in second pass"));
      auto rec = second_pass_.NextRecordBytesUnsafe();
      if (!rec.ok()) return core::Errorf("could not get next record: %w", rec.error());
      if (ins->IsTombstone && tombstone_retention_enabled_) {
        if (core::Error err = HandleTombstone(ctx, rec->bytes, pgw_->CurrentPageEmpty()); err) {
          return core::Errorf("error while handling tombstone: %w", err);
        }
      } else if (core::Error err = WriteRecord(ctx, rec->bytes); err) {
        return core::Errorf("writing record failed: %w", err);
      }
      count = p + 1;
    }
  }

  // Writes a record of the second pass; with L0 metadata on, a record of an older page gains the
  // file index of its input.
  core::Error WriteRecord(const core::Context& ctx, std::string_view bytes) {
    if (l0_) {
      auto page = second_pass_.CurrentPage();
      if (!page.ok()) {
        env_.logger.InvariantViolation(core::Context::Background(), "error getting current Page",
                                       logging::Error(page.error()));
      } else if ((*page)->version() < 2) {
        auto op = second_pass_.CurrentOp();
        if (!op.ok()) {
          env_.logger.InvariantViolation(core::Context::Background(),
                                         "error getting current MergeOp",
                                         logging::Error(op.error()));
        } else {
          l0_buf_.assign(bytes);
          AppendFileIndexField(l0_buf_, op->InputFileIndexMin);
          bytes = l0_buf_;
        }
      }
    }
    return pgw_->WriteSingleRecord(ctx, bytes);
  }

  core::Error HandleTombstone(const core::Context& ctx, std::string_view bytes, bool page_empty) {
    if (core::Error err =
            tombstone_helper_.ReadBufferIntoRecordNoHeaders(bytes, &tombstone_record_);
        err) {
      return core::Errorf("error while deserializing tombstone message: %w", err);
    }
    const int64_t cutoff = UnixNanos(opts_.RetentionCutoffTime) - tombstone_retention_nanos_;
    if (page_empty || tombstone_record_.timestamp_ns > cutoff) {
      // Written like any other record, so that with L0 metadata on a page it opens still starts
      // with a file index.
      if (core::Error err = WriteRecord(ctx, bytes); err) {
        return core::Errorf("could not write retained tombstone: %w", err);
      }
      return {};
    }
    if (core::Error err = pgw_->SkipSingleRecord(ctx); err) {
      return core::Errorf("could not skip skipped tombstone: %w", err);
    }
    return {};
  }

  // A window being written out: where its walk of the insertions and positions stands.
  struct WindowFlush {
    WindowFlush(records::KeyInsertionOrder o, const Bitmap64& in_input)
        : order(std::move(o)), members(in_input) {}
    records::KeyInsertionOrder order;
    Bitmap64::Iterator members;
    uint64_t count = 0;
  };

  records::FirstPassKeySet key_set_;
  std::optional<WindowFlush> window_;
  // The operation of the page being read, for its L0 metadata.
  MergeOp page_op_{};
  MultiPageRecordIter second_pass_;
  bool tombstone_retention_enabled_ = false;
  int64_t tombstone_retention_nanos_ = 0;
  DecodedRecord tombstone_record_;
  RecordIter tombstone_helper_ = RecordIter::NewRecordIter();
  std::string l0_buf_;
  std::vector<std::vector<L0Metadata>> l0_metadata_;
};

class CompactedTopicsMergeBatchWriter final : public CompactedWriterBase {
 public:
  CompactedTopicsMergeBatchWriter(const BatchWriterEnv& env, const MergerOptions& opts)
      : CompactedWriterBase(env, opts), holder_(KeyBudget(opts)), key_values_(&holder_) {}

  void ResetMerge(const MergeOptions& opts) override { opts_ = opts; }
  void ResetShard(uint32_t stream_id, uint32_t shard_id, UnderlyingWriter* w) override {
    ResetWindowState(stream_id, shard_id, w);
    key_values_.Clear();
  }
  void ResetFirstPass(MergePassIterator* it) override { first_pass_ = it; }
  void ResetSecondPass(MergePassIterator* it) override { second_pass_ = it; }
  std::vector<std::vector<L0Metadata>> GetL0Metadata() const override {
    env_.logger.InvariantViolation(core::Context::Background(), "GetL0Metadata not implemented");
    return {};
  }

  // Its windows are written from memory, at most the key budget's worth, each in one go: only
  // the pages between them are paused at.
  core::Result<bool> PageIn(const core::Context& ctx, const MergePause& pause) override {
    for (;;) {
      if (pause()) return false;
      auto page = first_pass_->NextPage(ctx);
      if (!page.ok()) return core::Errorf("could not get next page: %w", page.error());
      if (*page == nullptr) return true;
      if (core::Error err = PageInOneBatch(ctx, **page); err) {
        return core::Errorf("could not page in this batch: %w", err);
      }
    }
  }

  core::Result<bool> Flush(const core::Context& ctx, const MergePause&) override {
    VT_RETURN_IF_ERROR(FlushWindow(ctx));
    return true;
  }

 private:
  // Writes the window from memory.
  core::Error FlushWindow(const core::Context& ctx) {
    uint64_t count = 0;
    records::InsertionOrderIterator it = key_values_.InInsertionOrder(false);
    Bitmap64::Iterator members(in_input_);
    for (;;) {
      auto next = it.Next();
      if (!next.ok()) {
        return core::Errorf("could not iterate over keys while flushing: %w", next.error());
      }
      if (!next->second) return EndWindow(ctx, count);
      uint64_t n = 0;
      if (members.Next(n) && count < n) {
        VT_RETURN_IF_ERROR(SkipRecords(ctx, n - count));
        count = n;
      }
      if (next->first.Skip) {
        VT_RETURN_IF_ERROR(SkipRecords(ctx, 1));
      } else if (core::Error err = pgw_->WriteSingleRecord(ctx, next->first.Value); err) {
        return core::Errorf("writing record failed: %w", err);
      }
      ++count;
    }
  }

  void ClearKeys() override { key_values_.Clear(); }

  core::Error PageInOneBatch(const core::Context& ctx, const segmentpb::RecordBatch& page) {
    if (tenant_guard_ && !opts_.ShouldIgnoreVCIDCheck) {
      VT_RETURN_IF_ERROR(CheckPageTenant(page, env_));
    }
    current_page_version_ = page.version();
    core::Error err = StartPage(page);
    if (!err) {
      auto done = ContinuePage(
          ctx, [](std::string_view) {}, nullptr);
      if (!done.ok()) err = done.error();
    }
    if (err) return core::Errorf("error while reading page: %w", err);
    return {};
  }

  core::Error AddKey(const DecodedRecord& rec, std::string_view raw) override {
    if (l0_ && current_page_version_ < 2) {
      env_.logger.InvariantViolation(core::Context::Background(),
                                     "One-Pass Batch Writer should never be used");
    }
    return key_values_.AddOrReplace(rec.key, raw);
  }

  core::Result<bool> FlushPageThenRetry(const core::Context& ctx, const DecodedRecord& rec,
                                        std::string_view raw, const MergePause*) override {
    env_.logger.Info(core::Context::Background(), "flushing early because byte buffer is full",
                     "buffer.free_bytes", key_values_.BufferFreeBytes(), "buffer.percent_full",
                     static_cast<int64_t>(key_values_.BufferPercentFull()));
    if (core::Error err = FlushWindow(ctx); err) {
      return core::Errorf("failed to flush page: %w", err);
    }
    if (!key_values_.IsEmpty()) {
      return InvariantViolation(core::Error("key and values map not empty after a flush"));
    }
    if (core::Error err = AddKey(rec, raw); err) {
      return core::Errorf("re-adding key after flush failed: %w", err);
    }
    return true;
  }

  records::BytesHolder holder_;
  records::KeepLastValueMap key_values_;
  uint64_t current_page_version_ = 0;
  MergePassIterator* second_pass_ = nullptr;
};

}  // namespace

std::unique_ptr<MergeBatchWriter> NewTwoPassCompactedMergeBatchWriter(const BatchWriterEnv& env,
                                                                      const MergerOptions& opts) {
  return std::make_unique<TwoPassCompactedMBW>(env, opts);
}

std::unique_ptr<MergeBatchWriter> NewCompactedTopicsMBW(const BatchWriterEnv& env,
                                                        const MergerOptions& opts) {
  return std::make_unique<CompactedTopicsMergeBatchWriter>(env, opts);
}

}  // namespace vt::stream::segment
