#pragma once

// The in-memory file of the produce batcher and the client batches it holds. Internal to the
// batcher.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/result.h"
#include "pkg/logging/attr.h"
#include "pkg/stream/batcher/batcher.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/segment/builder.h"

namespace vt::stream::batcher {

class MetadataCache;

// Drops the cached metadata of the streams a closed-shard error names, through the tokens the
// file's batches were built with; returns the error to keep (err, or an invariant violation for
// a malformed stream error).
core::Error MaybeInvalidateCacheOnError(MetadataCache* cache,
                                        const std::map<uint32_t, cache::Token>& tokens,
                                        const core::Error& err);

namespace internal {

// The per-record offsets and outcomes of a committed file; sorts the builder's records, so it
// runs without the file's lock and off the event loop.
core::Result<std::vector<segment::OffsetAssignment>> AssignCommittedOffsets(
    segment::Builder* builder, const streampb::PutFileResponse& resp);

// One client batch, from SubmitForKafka until its file ends. Its fields after creation are
// written only under the lock of the file that holds it, before `done` fires.
struct ClientBatch {
  core::Event done;
  core::Error err;
  std::vector<segment::Record> records;
  size_t num_records = 0;
  SubmitResult result;
  std::map<uint32_t, cache::Token> metadata_cache_tokens;
  int64_t inflight_record_count = 0;
  int64_t inflight_byte_count = 0;
  bool finished = false;
};

// One in-memory file. Shared by the run loop, its upload task and the commit loop; every field
// that changes after creation is guarded by mu.
class MemFile {
 public:
  MemFile(uint64_t sequence, Batcher* batcher, std::unique_ptr<segment::Builder> builder,
          core::TimePoint start)
      : batcher_(batcher), builder_(std::move(builder)), start_(start), sequence_(sequence) {}

  std::pair<MemFileState, core::Error> State();
  void AppendAttrs(std::vector<logging::Attr> attrs);
  void SetPutFileDuration(core::Duration d);

  void TransitionFlush(core::CancelFunc cc, std::map<uint32_t, cache::Token> tokens);
  void TransitionSequence(uint64_t file_id, uint64_t timestamp_nanos, segment::WriteResult wr);
  void TransitionCommit();
  // The builder of a file in MemFileStateCommit, else null. Only the commit loop uses it then.
  segment::Builder* BuilderForCommit();
  // Ends the file with the per-record assignments of its commit answer (or the error of making
  // them).
  void TransitionSuccess(core::Result<std::vector<segment::OffsetAssignment>> assigned);
  void TransitionFailed(const core::Error& err);

  // The file's entry of the commit request, from its file ID and write result.
  void FillPutFileRequest(const std::string& bucket_url, streampb::PutFileRequest* r);

  uint64_t sequence() const { return sequence_; }

 private:
  friend class vt::stream::batcher::Batcher;

  void TransitionFailedLocked(const core::Error& err);
  // Subtracts every client batch from the counters and wakes it, once.
  void FinishBatchesLocked();
  // Called with mu held, once, when the file ends.
  void EndLocked();
  const instrumentation::TagSet& GetTagsLocked() const;
  void EmitMetricsLocked();
  void Observe() const;
  [[noreturn]] void InvalidTransition(MemFileState want) const;

  std::mutex mu;
  MemFileState state_ = MemFileState::kOpen;
  core::Error err_;
  std::map<uint32_t, cache::Token> metadata_cache_tokens_;
  uint64_t file_id_ = 0;
  uint64_t timestamp_nanos_ = 0;
  segment::WriteResult write_result_;
  FlushCause flush_cause_ = FlushCause::kTimeout;
  std::optional<core::TimePoint> flush_start_;
  core::Duration write_to_dur_{0}, new_file_dur_{0}, put_file_dur_{0};
  core::CancelFunc cc_;
  Batcher* batcher_;
  std::unique_ptr<segment::Builder> builder_;
  core::TimePoint start_;
  std::vector<std::shared_ptr<ClientBatch>> batches_;
  size_t num_records_ = 0;
  std::vector<logging::Attr> attrs_;
  uint64_t sequence_;
};

}  // namespace internal
}  // namespace vt::stream::batcher
