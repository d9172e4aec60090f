#pragma once

// The produce batcher: gathers the client batches of many Produce requests into one in-memory
// segment file per batch time-out (or until the file is full), uploads each file, commits the
// uploaded files to the control plane strictly in creation order, and hands every client batch
// its per-record offsets and outcomes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/futures/future.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/stream/batcher/config.h"
#include "pkg/stream/batcher/interfaces.h"
#include "pkg/stream/batcher/pooled_bytes.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/xretry/fast_retrier.h"
#include "pkg/xsync/channel.h"

namespace vt::stream::batcher {

// What a caller submits. The batcher takes the records over.
struct SegmentRecordBatch {
  // Stream ID to the token of the cached topic metadata the records were built from; used to
  // drop that metadata when the control plane reports a closed shard.
  std::map<uint32_t, cache::Token> MetadataCacheTokens;
  std::vector<segment::Record> Records;
};

// One entry per submitted record, in the order of the records.
struct SubmitResult {
  std::vector<uint64_t> Offsets;
  std::vector<uint64_t> StreamFirstOffsets;
  std::vector<int32_t> Outcomes;  // streampb::BatchOutcome
};

// Resolved once the batch has its place in the batcher's order.
using SequencedPromise = futures::Future<std::monostate>;

// What a record counts against InflightMaxBytes: its key, value and header bytes and the memory
// the record and its headers take beside them.
int64_t InflightRecordBytes(const segment::Record& r);

// The idle builders a batcher keeps.
inline constexpr size_t kMaxIdleBuilders = 16;

// "prior flush failed": joined to the error of a failed file for every file behind it.
const core::Error& ErrPriorFlushFailed();

enum class MemFileState : uint8_t {
  kUnknown = 0,
  kOpen = 1,
  kFlush = 2,
  kSequence = 3,
  kCommit = 4,
  kFailed = 5,
  kSuccess = 6,
};
// "MemFileStateOpen", ...; "MemFileStateInvalid" for any other value.
std::string_view MemFileStateName(MemFileState s);

enum class FlushCause : uint8_t { kTimeout = 0, kBufferFull = 1 };

namespace internal {
struct ClientBatch;
class MemFile;
}  // namespace internal

// The interval of the state-transition tick and of the watchdog.
inline constexpr core::Duration kTransitionInterval = std::chrono::milliseconds(5);
inline constexpr core::Duration kWatchdogInterval = std::chrono::seconds(120);
inline constexpr core::Duration kWatchdogMaxSubmitAge = std::chrono::seconds(60);

class Batcher : public std::enable_shared_from_this<Batcher> {
 public:
  // Submits one client batch and waits for the outcome of the file that holds it. The three
  // lists of the result have one entry per record. has_been_sequenced, when given, is resolved
  // as soon as the batch is in the input queue.
  core::Task<core::Result<SubmitResult>> SubmitForKafka(
      core::Context ctx, SegmentRecordBatch batch,
      std::optional<SequencedPromise> has_been_sequenced);

  // Whether new work must be held back, and which limit caused it.
  std::pair<InflightMetric, bool> ShouldBackpressure();
  Statistics Stats() const;

  // The run loop and the commit loop; returns the context's error once it ends.
  core::Task<core::Error> Run(core::Context ctx);

  const BatcherConfig& Config() const { return cfg_; }
  size_t IdleBuildersForTest() const;
  // Records still held by the idle builders.
  size_t IdleBuilderRecordsForTest() const;
  void SetStatsForTest(Statistics s);
  // Called, under the file's lock, each time a file enters a state. Set before Run.
  using TransitionObserver = std::function<void(uint64_t sequence, MemFileState state)>;
  void SetTransitionObserverForTest(TransitionObserver fn) { observer_ = std::move(fn); }
  size_t IdleBuffersForTest() const { return buffer_pool_->Idle(); }

  ~Batcher();

 private:
  friend class internal::MemFile;
  friend std::shared_ptr<Batcher> NewBatcher(core::Context, std::shared_ptr<ObjectStore>,
                                             std::shared_ptr<MetadataCache>,
                                             std::shared_ptr<StreamClient>, instrumentation::Scope,
                                             BatcherConfig, core::Clock&);
  using FileList = std::vector<std::shared_ptr<internal::MemFile>>;
  struct LoopSignals;

  Batcher(core::Context shutdown, std::shared_ptr<ObjectStore> store,
          std::shared_ptr<MetadataCache> cache, std::shared_ptr<StreamClient> client,
          instrumentation::Scope scope, BatcherConfig cfg, core::Clock& clock);

  // Counters, each under statsmu_.
  void IncrInflightBatch(internal::ClientBatch& b);
  void DecrInflightBatch(internal::ClientBatch& b);
  void IncrInflightFiles();
  void DecrInflightFiles();

  // The run loop's steps; only the run loop calls them.
  void Open();
  void AppendBatch(const core::Context& ctx, std::shared_ptr<internal::ClientBatch> b);
  void Flush(const core::Context& ctx, const std::shared_ptr<internal::MemFile>& f,
             FlushCause cause);
  core::Task<void> Transition(core::Context ctx);
  void HandleErrors();
  void HandleSuccesses();
  core::Task<void> HandleSequences(core::Context ctx);
  void WatchdogTick(const core::Context& ctx);
  // Once the run loop's context ended: refuses new batches and fails every batch and file that
  // no upload task or commit call will end any more.
  void FailInFlightOnStop(const core::Error& cause);

  static core::Task<void> FlushAsync(std::shared_ptr<Batcher> self, core::Context ctx,
                                     std::shared_ptr<internal::MemFile> f);
  static core::Task<core::Error> UploadAttempt(std::shared_ptr<Batcher> self, core::Context ctx,
                                               std::string key,
                                               std::shared_ptr<PooledFileBytes> bytes,
                                               int64_t part_size_hint);
  static core::Task<void> RunCommit(std::shared_ptr<Batcher> self, core::Context ctx);
  core::Task<void> Commit(core::Context ctx, FileList files);

  std::unique_ptr<segment::Builder> TakeBuilder();
  void ReturnBuilder(std::unique_ptr<segment::Builder> b);
  const instrumentation::MetricsScope& Metrics() const;

  TransitionObserver observer_;
  core::Context shutdown_ctx_;
  mutable std::mutex statsmu_;
  Statistics stats_;
  instrumentation::Scope scope_;
  BatcherConfig cfg_;
  std::shared_ptr<StreamClient> client_;
  std::shared_ptr<MetadataCache> cache_;
  std::shared_ptr<ObjectStore> store_;
  core::Clock& clock_;
  xsync::Channel<std::shared_ptr<internal::ClientBatch>> in_{4};
  std::shared_ptr<xretry::FastRetrier<bool>> fast_retry_;
  std::shared_ptr<BufferPool> buffer_pool_;
  mutable std::mutex builder_pool_mu_;
  std::vector<std::unique_ptr<segment::Builder>> builder_pool_;

  // Run loop state.
  FileList inflight_;
  std::shared_ptr<internal::MemFile> building_;
  uint64_t sequence_ = 0;
  std::optional<core::TimePoint> last_submit_at_;
  xsync::Channel<FileList> commit_ch_{4};
};

// Fills the defaults, validates (an invalid configuration stops the process) and builds the
// batcher; starts nothing.
std::shared_ptr<Batcher> NewBatcher(core::Context shutdown, std::shared_ptr<ObjectStore> store,
                                    std::shared_ptr<MetadataCache> cache,
                                    std::shared_ptr<StreamClient> client,
                                    instrumentation::Scope scope, BatcherConfig cfg,
                                    core::Clock& clock = core::SystemClock());

}  // namespace vt::stream::batcher
