/*
 * Moves one in-memory file through open, flush, sequence and commit to success or failure, and
 * gives its client batches their offsets or their error. The transitions take mu and check the
 * current state, so calls racing from the upload, the commit and a failure are settled by
 * whichever gets the lock first. TransitionSequence stores what the upload produced,
 * FillPutFileRequest copies that into the commit request, and TransitionSuccess spreads the
 * committed offsets over the batches. Both endings wake the waiting batches, emit metrics and
 * lower the batcher's in-flight counters, once per file.
 */
#include "pkg/stream/batcher/mem_file.h"

#include <span>

#include "pkg/common/no_metrics.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/stop.h"
#include "pkg/stream/pb/stream_error.h"
#include "pkg/xerrors/invariant.h"

namespace vt::stream::batcher {

using logging::Attr;

std::string_view MemFileStateName(MemFileState s) {
  switch (s) {
    case MemFileState::kUnknown:
      return "MemFileStateUnknown";
    case MemFileState::kOpen:
      return "MemFileStateOpen";
    case MemFileState::kFlush:
      return "MemFileStateFlush";
    case MemFileState::kSequence:
      return "MemFileStateSequence";
    case MemFileState::kCommit:
      return "MemFileStateCommit";
    case MemFileState::kFailed:
      return "MemFileStateFailed";
    case MemFileState::kSuccess:
      return "MemFileStateSuccess";
  }
  // Handles values outside the enum. With no default label above, compilers that check enum
  // switches can point out a state that was added but not named.
  return "MemFileStateInvalid";
}

// Drops the cached metadata that a closed-shard error declares stale, so a later lookup does not
// find the same entries. The caller gets err back unchanged, except when the closed-shard code
// comes without its detail message: then an invariant violation takes its place.
core::Error MaybeInvalidateCacheOnError(MetadataCache* cache,
                                        const std::map<uint32_t, cache::Token>& tokens,
                                        const core::Error& err) {
  const streampb::Error* record = pb::FindStreamError(err);
  if (record == nullptr || record->code() != streampb::Error::SHARD_CLOSED_ERROR) return err;
  if (!record->has_shard_closed()) {
    return xerrors::NewInvariantViolation(
        core::Error("streamErr.Err.GetShardClosed() must be non-nil"));
  }
  for (uint32_t id : record->shard_closed().invalidate_stream_ids()) {
    // IDs without a token are skipped: with IDs 7 and 9 named and tokens held for 7 and 8, just
    // the entry of 7 is deleted.
    auto it = tokens.find(id);
    if (it != tokens.end() && cache != nullptr) cache->DeleteToken(it->second);
  }
  return err;
}

namespace internal {

namespace {

// The four tag sets are built on the first call and live until the program exits, so the returned
// reference can be kept. A cause other than kBufferFull is tagged as a timeout.
const instrumentation::TagSet& TagsFor(FlushCause cause, bool failed) {
  using instrumentation::types::NewTagSet;
  static const instrumentation::TagSet kTimeoutAndSuccess =
      NewTagSet({logging::OutcomeSuccess(), logging::StringAttr("flush_cause", "timeout")});
  static const instrumentation::TagSet kTimeoutAndError =
      NewTagSet({logging::OutcomeError(), logging::StringAttr("flush_cause", "timeout")});
  static const instrumentation::TagSet kFullAndSuccess =
      NewTagSet({logging::OutcomeSuccess(), logging::StringAttr("flush_cause", "buffer_full")});
  static const instrumentation::TagSet kFullAndError =
      NewTagSet({logging::OutcomeError(), logging::StringAttr("flush_cause", "buffer_full")});
  if (cause == FlushCause::kBufferFull) return failed ? kFullAndError : kFullAndSuccess;
  return failed ? kTimeoutAndError : kTimeoutAndSuccess;
}

}  // namespace

// Copies both values under one lock, so a caller cannot see kFailed paired with the error from
// before the failure.
std::pair<MemFileState, core::Error> MemFile::State() {
  std::lock_guard lock(mu);
  return {state_, err_};
}

// The attributes go out with the flush_end log line, so they must be added before the file ends;
// later ones are stored but not logged.
void MemFile::AppendAttrs(std::vector<Attr> attrs) {
  std::lock_guard lock(mu);
  for (Attr& a : attrs) attrs_.push_back(std::move(a));
}

void MemFile::SetPutFileDuration(core::Duration d) {
  std::lock_guard lock(mu);
  put_file_dur_ = d;
}

// Called with mu held, right after state_ changes, so observers see the states in order. An
// observer must not call back into methods of this MemFile that lock mu.
void MemFile::Observe() const {
  if (batcher_->observer_) batcher_->observer_(sequence_, state_);
}

// want is the state the file should have been in, not the one it was moving to. Callers carry on
// without a return after this call, so they depend on StopProcess not coming back.
void MemFile::InvalidTransition(MemFileState want) const {
  logging::StopProcess(core::Sprintf("invalid state transition, expected %v actual %v err: %v",
                                     MemFileStateName(want), MemFileStateName(state_),
                                     err_ ? err_.message() : std::string("<nil>")));
}

namespace {
template <class Field, class Span>
void AddAll(Field* field, const Span& values) {
  field->Reserve(static_cast<int>(values.size()));
  for (const auto& v : values) field->Add(v);
}
}  // namespace

// Needs the file ID, timestamp and write result that TransitionSequence stores; before that call
// the request would carry their initial values.
void MemFile::FillPutFileRequest(const std::string& bucket_url, streampb::PutFileRequest* r) {
  std::lock_guard lock(mu);
  const segment::WriteResult& wr = write_result_;
  streampb::PutFileMetadata* md = r->mutable_file_metadata();
  md->set_file_id(file_id_);
  md->set_index_offset(wr.FooterWriteResult.Offset);
  md->set_index_length(wr.FooterWriteResult.Length);
  md->set_uncompressed_size_hint(wr.FileMetadata.UncompressedSizeHint);
  AddAll(md->mutable_stream_ids(), wr.FileMetadata.StreamIDs);
  AddAll(md->mutable_shard_ids(), wr.FileMetadata.ShardIDs);
  AddAll(md->mutable_counts(), wr.FileMetadata.Counts);
  AddAll(md->mutable_uncompressed_size_hints(), wr.FileMetadata.UncompressedSizeHints);
  AddAll(md->mutable_shard_fetch_offset(), wr.ExpectedBatchNextOffsets);
  AddAll(md->mutable_kafka_producer_ids(), wr.FileMetadata.ProducerIds);
  AddAll(md->mutable_kafka_producer_epochs(), wr.FileMetadata.ProducerEpochs);
  AddAll(md->mutable_kafka_first_sequences(), wr.FileMetadata.FirstSequences);
  AddAll(md->mutable_positions(), wr.FileMetadata.Positions);
  r->set_timestamp_nanos(timestamp_nanos_);
  r->set_extended(true);
  r->set_bucket_url(bucket_url);
}

// Keeps cc for either ending and the tokens for a failure. A file that failed while open has no
// tokens yet, so its error leaves the cache alone. Unlike the next two transitions, this one does
// not tolerate a file that has already failed.
void MemFile::TransitionFlush(core::CancelFunc cc, std::map<uint32_t, cache::Token> tokens) {
  std::lock_guard lock(mu);
  if (state_ != MemFileState::kOpen) InvalidTransition(MemFileState::kOpen);
  cc_ = std::move(cc);
  metadata_cache_tokens_ = std::move(tokens);
  state_ = MemFileState::kFlush;
  Observe();
}

// Records the finished upload for the commit. If the file failed in the meantime, the upload's
// results are dropped, since the batches have already been given their error.
void MemFile::TransitionSequence(uint64_t file_id, uint64_t timestamp_nanos,
                                 segment::WriteResult wr) {
  std::lock_guard lock(mu);
  if (state_ == MemFileState::kFailed) {
    // Failed while its upload ran: the upload is over, so the builder is free again.
    batcher_->ReturnBuilder(std::move(builder_));
    return;
  }
  if (state_ != MemFileState::kFlush) InvalidTransition(MemFileState::kFlush);
  file_id_ = file_id;
  timestamp_nanos_ = timestamp_nanos;
  write_result_ = std::move(wr);
  state_ = MemFileState::kSequence;
  Observe();
}

// Returns silently for a failed file, so the caller learns of it from State or from the null that
// BuilderForCommit then gives.
void MemFile::TransitionCommit() {
  std::lock_guard lock(mu);
  if (state_ == MemFileState::kFailed) return;
  if (state_ != MemFileState::kSequence) InvalidTransition(MemFileState::kSequence);
  state_ = MemFileState::kCommit;
  Observe();
}

// The pointer is borrowed: builder_ stays the owner. A failure during the commit leaves builder_
// in place, so the pointer holds until TransitionSuccess hands the builder back.
segment::Builder* MemFile::BuilderForCommit() {
  std::lock_guard lock(mu);
  return state_ == MemFileState::kCommit ? builder_.get() : nullptr;
}

// Touches no MemFile state and takes no lock, so the work can be done outside mu and its result
// passed to TransitionSuccess. The spans view the arrays inside resp without copying, so resp must
// stay unchanged during the call.
core::Result<std::vector<segment::OffsetAssignment>> AssignCommittedOffsets(
    segment::Builder* builder, const streampb::PutFileResponse& resp) {
  std::span<const uint64_t> offsets(resp.offsets().data(), resp.offsets().size());
  std::span<const uint64_t> firsts(resp.extended_first_offsets().data(),
                                   resp.extended_first_offsets().size());
  std::span<const int32_t> outcomes(resp.outcomes().data(), resp.outcomes().size());
  return builder->AssignOffsets(offsets, outcomes, firsts, true);
}

void MemFile::TransitionSuccess(core::Result<std::vector<segment::OffsetAssignment>> assigned) {
  std::lock_guard lock(mu);
  // A file ends exactly once: a success after a failure changes nothing.
  if (state_ == MemFileState::kFailed) return;
  if (state_ != MemFileState::kCommit) {
    logging::StopProcess(
        core::Sprintf("invalid state transition, expected %v actual %v err %v FileID %d",
                      MemFileStateName(MemFileState::kCommit), MemFileStateName(state_),
                      err_ ? err_.message() : std::string("<nil>"), file_id_));
  }
  if (!assigned.ok()) {
    // The commit went through but the offsets cannot be told to the clients, so the batches end
    // with an error. The Locked variant is used because mu is already held.
    TransitionFailedLocked(core::Errorf("error assigning offsets of committed file %d, err: %w",
                                        file_id_, assigned.error()));
    return;
  }
  // Indexes are checked before the first result is written, so a bad one fails the whole file with
  // no batch partly filled. With 3 batches, indexes 0 to 2 pass and 3 fails.
  for (const segment::OffsetAssignment& a : *assigned) {
    if (a.InputBatchIndex >= batches_.size()) {
      TransitionFailedLocked(xerrors::NewInvariantViolation(core::Errorf(
          "offset assignment names client batch %d of %d", a.InputBatchIndex, batches_.size())));
      return;
    }
  }
  for (auto& b : batches_) {
    b->result.Offsets.reserve(b->num_records);
    b->result.StreamFirstOffsets.reserve(b->num_records);
    b->result.Outcomes.reserve(b->num_records);
  }
  // The three vectors grow together, so position i in each belongs to the same assignment. Batch
  // indexes 0, 1, 0 with offsets 10, 11, 12 give batch 0 the offsets 10 and 12, and batch 1 the
  // offset 11.
  for (const segment::OffsetAssignment& a : *assigned) {
    SubmitResult& r = batches_[a.InputBatchIndex]->result;
    r.Offsets.push_back(a.Offset);
    r.StreamFirstOffsets.push_back(a.StreamFirstOffset);
    r.Outcomes.push_back(a.Outcome);
  }
  // Results must be complete here, as this wakes the waiters. One that then calls State blocks on
  // mu until the state is kSuccess.
  FinishBatchesLocked();
  state_ = MemFileState::kSuccess;
  Observe();
  if (cc_) cc_();
  EndLocked();
  batcher_->ReturnBuilder(std::move(builder_));
}

void MemFile::TransitionFailed(const core::Error& err) {
  std::lock_guard lock(mu);
  TransitionFailedLocked(err);
}

// Requires mu. err must hold a real error, because the log level and the outcome tag are chosen
// from err_, not from state_.
void MemFile::TransitionFailedLocked(const core::Error& err) {
  // A file ends exactly once: a failure after success (or a second one) changes nothing.
  if (state_ == MemFileState::kFailed || state_ == MemFileState::kSuccess) return;
  // A file failed while flushing or later keeps its builder until its upload ends.
  if (state_ == MemFileState::kOpen) batcher_->ReturnBuilder(std::move(builder_));
  state_ = MemFileState::kFailed;
  Observe();
  // Cancels what is still running for the flush. TransitionFlush supplies cc_, hence the test for
  // a file that failed while open.
  if (cc_) cc_();
  core::Error e = err;
  if (!metadata_cache_tokens_.empty()) {
    e = MaybeInvalidateCacheOnError(batcher_->cache_.get(), metadata_cache_tokens_, err);
  }
  if (!err_) err_ = e;
  for (auto& b : batches_) {
    b->err = err_;
    // Clears the result so that a batch reports an error without offsets beside it.
    b->result = SubmitResult{};
  }
  FinishBatchesLocked();
  EndLocked();
}

// Requires mu, with results and errors already written. The counters drop before done is set, so a
// woken waiter finds its batch no longer counted; the finished flag keeps a batch from being
// subtracted twice.
void MemFile::FinishBatchesLocked() {
  for (auto& b : batches_) {
    if (b->finished) continue;
    b->finished = true;
    batcher_->DecrInflightBatch(*b);
    b->done.Set();
  }
}

// Must run once per file, or InflightFiles would drop twice; the state checks in both endings
// ensure that.
void MemFile::EndLocked() {
  EmitMetricsLocked();
  batcher_->DecrInflightFiles();
}

const instrumentation::TagSet& MemFile::GetTagsLocked() const {
  return TagsFor(flush_cause_, static_cast<bool>(err_));
}

void MemFile::EmitMetricsLocked() {
  logging::Level level = logging::LevelLogAnalytics;
  if (err_) {
    attrs_.push_back(logging::Error(err_));
    level = logging::LevelError;
  } else if (batcher_->cfg_.OnlyEmitErrorMetrics) {
    return;
  }
  const segment::WriteResult& wr = write_result_;
  // Counts entries in the written file's metadata, not the client batches in batches_.
  const auto num_batches = static_cast<int64_t>(wr.FileMetadata.Counts.size());
  attrs_.push_back(logging::DurationAttr("new_file_duration", new_file_dur_));
  attrs_.push_back(logging::DurationAttr("write_to_duration", write_to_dur_));
  attrs_.push_back(logging::DurationAttr("put_file_duration", put_file_dur_));
  attrs_.push_back(logging::DurationAttr("sort_records_duration", wr.SortDuration));
  attrs_.push_back(logging::Int64Attr("min_batch_record_count", wr.MinBatchRecordCount));
  attrs_.push_back(logging::Int64Attr("max_batch_record_count", wr.MaxBatchRecordCount));
  attrs_.push_back(
      logging::Int64Attr("min_batch_uncompressed_length", wr.MinBatchUncompressedLength));
  attrs_.push_back(
      logging::Int64Attr("max_batch_uncompressed_length", wr.MaxBatchUncompressedLength));
  attrs_.push_back(logging::Int64Attr("min_batch_compressed_length", wr.MinBatchCompressedLength));
  attrs_.push_back(logging::Int64Attr("max_batch_compressed_length", wr.MaxBatchCompressedLength));
  attrs_.push_back(logging::Int64Attr("file_batch_count", num_batches));
  attrs_.push_back(logging::Uint64Attr("file_index_offset", wr.FooterWriteResult.Offset));
  attrs_.push_back(logging::Uint64Attr("file_index_length", wr.FooterWriteResult.Length));
  attrs_.push_back(logging::Uint64Attr("file_index_crc32", wr.FooterWriteResult.ChecksumCRC32));
  attrs_.push_back(
      logging::Uint64Attr("uncompressed_size_hint", wr.FileMetadata.UncompressedSizeHint));
  // cc_ has already been called by now, so a background context is used, which is never cancelled.
  batcher_->scope_.Logger().LogAttrs(core::Context::Background(), level, "flush_end", attrs_);

  const instrumentation::MetricsScope& m = batcher_->Metrics();
  const instrumentation::TagSet& tags = GetTagsLocked();
  // Comes from the file's own count rather than write_result_, so a file that failed before its
  // upload finished still reports its records.
  const auto records = static_cast<int64_t>(num_records_);
  m.IncCounter("agent_segment_batcher_flush_num_records_counter", tags, records);
  m.Distribution("agent_segment_batcher_flush_num_records_distribution", tags,
                 static_cast<double>(records), instrumentation::DefaultBucketSet());
  m.IncCounter("agent_segment_batcher_flush_outcome", tags, 1);
  m.Distribution("agent_segment_batcher_flush_file_size_uncompressed_bytes", tags,
                 static_cast<double>(wr.FileMetadata.UncompressedSizeHint),
                 instrumentation::RequestBytesBucketSet());
  m.Distribution("agent_segment_batcher_flush_file_size_compressed_bytes", tags,
                 static_cast<double>(wr.TotalBatchCompressedLength),
                 instrumentation::RequestBytesBucketSet());
  m.Distribution("agent_segment_batcher_flush_num_batches", tags, static_cast<double>(num_batches),
                 instrumentation::DefaultBucketSet());
  // A file that failed before its upload step began counts from its opening.
  const core::TimePoint since = flush_start_ ? *flush_start_ : start_;
  m.Latency("agent_segment_batcher_flush_total_duration", tags, batcher_->clock_.Since(since),
            instrumentation::LowLatencyBucketSet());
  m.Latency("agent_segment_batcher_flush_new_file_duration", tags, new_file_dur_,
            instrumentation::LowLatencyBucketSet());
  m.Latency("agent_segment_batcher_flush_put_file_duration", tags, put_file_dur_,
            instrumentation::LowLatencyBucketSet());
  m.Latency("agent_segment_batcher_flush_write_to_duration", tags, write_to_dur_,
            instrumentation::LowLatencyBucketSet());
}

}  // namespace internal
}  // namespace vt::stream::batcher
