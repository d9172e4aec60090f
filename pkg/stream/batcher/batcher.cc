/*
 * Runs the loop that moves submitted record batches into an open file, hands full or timed-out
 * files to upload tasks and queues uploaded ones for commit. SubmitForKafka counts a batch, sends
 * it through in_ and waits on its done event. The run loop owns building_, inflight_, sequence_
 * and last_submit_at_, which therefore have no lock, while the statistics and the builder pool
 * have mutexes of their own. Timers never touch files: they raise flags that wake the loop, which
 * then does the work itself.
 */
#include "pkg/stream/batcher/batcher.h"

#include <algorithm>

#include "pkg/chaos/chaos_async.h"
#include "pkg/common/no_metrics.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/stop.h"
#include "pkg/stream/batcher/mem_file.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/wait.h"

namespace vt::stream::batcher {

using internal::ClientBatch;
using internal::MemFile;

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed at exit.
const core::Error& ErrPriorFlushFailed() {
  static const core::Error* e = new core::Error("prior flush failed");
  return *e;
}

namespace {

// Refused submissions and the files failed once the run loop has stopped.
const core::Error& ErrBatcherStopped() {
  static const core::Error* e = new core::Error("batcher stopped");
  return *e;
}

}  // namespace

int64_t InflightRecordBytes(const segment::Record& r) {
  // A null key or value counts as zero bytes. A record with a 3-byte key, a 10-byte value and one
  // header with a 2-byte key and no value comes to 15 plus the sizes of one Record and one
  // RecordHeader.
  int64_t n = static_cast<int64_t>((r.Key ? r.Key->size() : 0) + (r.Value ? r.Value->size() : 0));
  n += static_cast<int64_t>(sizeof(segment::Record));
  for (const segment::RecordHeader& h : r.Headers) {
    n += static_cast<int64_t>(h.Key.size() + (h.Value ? h.Value->size() : 0) +
                              sizeof(segment::RecordHeader));
  }
  return n;
}

namespace {

// Calls fn every period on the clock until stopped. Ticks that fall behind are dropped, as a
// ticker does, rather than delivered in a burst.
class Ticker {
 public:
  Ticker(core::Clock& clock, core::Duration period, std::function<void()> fn)
      : st_(std::make_shared<State>()) {
    st_->clock = &clock;
    st_->period = period;
    st_->fn = std::move(fn);
    Arm(st_, clock.Now() + period);
  }
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop() {
    std::shared_ptr<core::Timer> t;
    {
      std::lock_guard lock(st_->mu);
      st_->stopped = true;
      t = std::move(st_->timer);
    }
    if (t) t->Stop();
  }

 private:
  // Shared with the timer callbacks, because one may start after the Ticker is destroyed; it then
  // finds stopped set and returns without calling fn.
  struct State {
    std::mutex mu;
    bool stopped = false;
    std::shared_ptr<core::Timer> timer;
    core::Clock* clock = nullptr;
    core::Duration period{0};
    std::function<void()> fn;
  };

  static void Arm(const std::shared_ptr<State>& st, core::TimePoint due) {
    core::Duration d = std::max(core::Duration(0), due - st->clock->Now());
    auto t = st->clock->AfterFunc(d, [st, due] {
      {
        std::lock_guard lock(st->mu);
        if (st->stopped) return;
      }
      st->fn();
      core::TimePoint next = due + st->period;
      const core::TimePoint now = st->clock->Now();
      // With a period of 5 ms, a tick due at 10 ms that finishes at 22 ms is followed by one at 27
      // ms, not by those for 15 and 20.
      if (next <= now) next = now + st->period;
      Arm(st, next);
    });
    std::lock_guard lock(st->mu);
    // Stop may have run after the callback checked the flag, and it could not have seen this
    // timer, so the timer is stopped here.
    if (st->stopped) {
      t->Stop();
      return;
    }
    st->timer = std::move(t);
  }

  std::shared_ptr<State> st_;
};

}  // namespace

// The run loop's wake-ups: tick flags raised by the timers, and the cancel function of the
// receive the loop is waiting in, if any.
struct Batcher::LoopSignals {
  std::mutex mu;
  bool timeout = false;
  bool transition = false;
  bool watchdog = false;
  core::CancelFunc waker;

  // The waker is taken under the lock, so it is used once, and called after the lock is released,
  // so nothing the cancellation resumes can meet the mutex held. Raising a flag twice before the
  // loop looks gives one tick.
  void Raise(bool LoopSignals::*flag) {
    core::CancelFunc w;
    {
      std::lock_guard lock(mu);
      this->*flag = true;
      w = std::move(waker);
      waker = nullptr;
    }
    if (w) w();
  }
  bool AnyLocked() const { return timeout || transition || watchdog; }
};

std::shared_ptr<Batcher> NewBatcher(core::Context shutdown, std::shared_ptr<ObjectStore> store,
                                    std::shared_ptr<MetadataCache> cache,
                                    std::shared_ptr<StreamClient> client,
                                    instrumentation::Scope scope, BatcherConfig cfg,
                                    core::Clock& clock) {
  // Defaults go in before validation, and both come before construction, because the constructor
  // sizes the buffer pool from the configuration.
  cfg.SetDefaults();
  if (core::Error err = cfg.Validate(); err) logging::StopProcess(err.message());
  std::shared_ptr<Batcher> b(new Batcher(std::move(shutdown), std::move(store), std::move(cache),
                                         std::move(client), std::move(scope), std::move(cfg),
                                         clock));
  xretry::FastRetrierOptions opts;
  opts.MinLatency = std::chrono::milliseconds(200);
  opts.MaxLatency = std::chrono::seconds(5);
  opts.InitialLatency = std::chrono::milliseconds(2500);
  auto retrier = xretry::FastRetrier<bool>::New(opts, b->scope_, "segment_batcher", clock);
  if (!retrier.ok()) logging::StopProcess(retrier.error().message());
  b->fast_retry_ = std::move(*retrier);
  return b;
}

Batcher::Batcher(core::Context shutdown, std::shared_ptr<ObjectStore> store,
                 std::shared_ptr<MetadataCache> cache, std::shared_ptr<StreamClient> client,
                 instrumentation::Scope scope, BatcherConfig cfg, core::Clock& clock)
    : shutdown_ctx_(std::move(shutdown)),
      scope_(std::move(scope)),
      cfg_(std::move(cfg)),
      client_(std::move(client)),
      cache_(std::move(cache)),
      store_(std::move(store)),
      clock_(clock),
      buffer_pool_(NewFileBufferPool(cfg_.BuilderConfig.UncompressedByteLimit)) {}

Batcher::~Batcher() = default;

const instrumentation::MetricsScope& Batcher::Metrics() const {
  return common::NoMetrics::Or(scope_.Metrics().get());
}

std::unique_ptr<segment::Builder> Batcher::TakeBuilder() {
  {
    std::lock_guard lock(builder_pool_mu_);
    if (!builder_pool_.empty()) {
      auto b = std::move(builder_pool_.back());
      builder_pool_.pop_back();
      return b;
    }
  }
  return std::make_unique<segment::Builder>();
}

void Batcher::ReturnBuilder(std::unique_ptr<segment::Builder> b) {
  if (!b) return;
  // Cleared here, not when taken: an idle builder must not hold a whole file's records.
  b->Clear();
  std::lock_guard lock(builder_pool_mu_);
  if (builder_pool_.size() < kMaxIdleBuilders) builder_pool_.push_back(std::move(b));
}

size_t Batcher::IdleBuildersForTest() const {
  std::lock_guard lock(builder_pool_mu_);
  return builder_pool_.size();
}

size_t Batcher::IdleBuilderRecordsForTest() const {
  std::lock_guard lock(builder_pool_mu_);
  size_t n = 0;
  for (const auto& b : builder_pool_) n += b->NumRecords();
  return n;
}

void Batcher::IncrInflightBatch(ClientBatch& b) {
  std::lock_guard lock(statsmu_);
  stats_.InflightByteCount += b.inflight_byte_count;
  stats_.InflightRecords += b.inflight_record_count;
  stats_.InflightClientBatches += 1;
}

// Call once per batch: zeroing the counts makes a repeat subtract no bytes or records, but
// InflightClientBatches would still lose one more.
void Batcher::DecrInflightBatch(ClientBatch& b) {
  std::lock_guard lock(statsmu_);
  stats_.InflightByteCount -= b.inflight_byte_count;
  stats_.InflightRecords -= b.inflight_record_count;
  stats_.InflightClientBatches -= 1;
  b.inflight_byte_count = 0;
  b.inflight_record_count = 0;
}

void Batcher::IncrInflightFiles() {
  std::lock_guard lock(statsmu_);
  stats_.InflightFiles += 1;
}

void Batcher::DecrInflightFiles() {
  std::lock_guard lock(statsmu_);
  stats_.InflightFiles -= 1;
}

Statistics Batcher::Stats() const {
  std::lock_guard lock(statsmu_);
  return stats_.Clone();
}

// Pressure starts above a full limit and lasts while a metric is above half of it. With
// InflightMaxFiles 10 and few bytes, it starts at 11 files, holds at 6 and lets go at 5, yet the
// flag clears only when files and bytes are both under half, so a rise back to 6 before that
// resumes it. Files are tested first and are named when both are over.
std::pair<InflightMetric, bool> Batcher::ShouldBackpressure() {
  std::lock_guard lock(statsmu_);
  const int64_t half_files = cfg_.InflightMaxFiles / 2;
  const int64_t half_bytes = cfg_.InflightMaxBytes / 2;
  const int64_t files = stats_.InflightFiles;
  const int64_t bytes = stats_.InflightByteCount;
  if (files < half_files && bytes < half_bytes) {
    stats_.HysterisisActive = false;
    return {InflightMetric::kNone, false};
  }
  if (stats_.HysterisisActive) {
    if (files > half_files) return {InflightMetric::kFiles, true};
    if (bytes > half_bytes) return {InflightMetric::kBytes, true};
  }
  if (files > cfg_.InflightMaxFiles) {
    stats_.HysterisisActive = true;
    return {InflightMetric::kFiles, true};
  }
  if (bytes > cfg_.InflightMaxBytes) {
    stats_.HysterisisActive = true;
    return {InflightMetric::kBytes, true};
  }
  return {InflightMetric::kNone, false};
}

core::Task<core::Result<SubmitResult>> Batcher::SubmitForKafka(
    core::Context ctx, SegmentRecordBatch batch,
    std::optional<SequencedPromise> has_been_sequenced) {
  int64_t size = 0;
  for (const segment::Record& r : batch.Records) {
    size += InflightRecordBytes(r);
    if (core::Error err = r.Validate(); err) {
      co_return core::Errorf("error validating record: %w", err);
    }
  }
  // The records own their bytes already, so the batch takes them over without a second copy.
  auto b = std::make_shared<ClientBatch>();
  b->num_records = batch.Records.size();
  b->records = std::move(batch.Records);
  b->metadata_cache_tokens = std::move(batch.MetadataCacheTokens);
  b->inflight_record_count = static_cast<int64_t>(b->num_records);
  b->inflight_byte_count = size;
  // Counted before the send, so batches still waiting for room in the queue weigh on backpressure
  // too.
  IncrInflightBatch(*b);

  core::Context submit_ctx = ctx;
  core::CancelCauseFunc fault_cancel;
  // An injected fault cancels a context derived from the caller's, with the fault as its cause,
  // and so takes the same path as a cancelled caller.
  if (core::Error fault = co_await chaos::MaybeFaultAsync(chaos::FaultBatcherSubmit); fault) {
    auto p = core::WithCancelCause(ctx);
    submit_ctx = p.first;
    fault_cancel = p.second;
    fault_cancel(fault);
  }

  std::shared_ptr<ClientBatch> queued = b;
  core::Error err = co_await in_.Send(submit_ctx, std::move(queued));
  if (err) {
    DecrInflightBatch(*b);
    core::Error cause = submit_ctx.Err()                           ? submit_ctx.Cause()
                        : core::Is(err, xsync::ErrChannelClosed()) ? ErrBatcherStopped()
                                                                   : err;
    co_return core::Errorf("submit failed, err: %w", cause);
  }
  if (has_been_sequenced) has_been_sequenced->Resolve(std::monostate{});

  err = co_await xsync::AwaitEvent(b->done, submit_ctx);
  // If the batch finished while the wait was being cancelled, its real outcome is returned.
  if (err && !b->done.IsSet()) {
    // The batch stays in its file; its counts are released when the file ends.
    core::Error cause = submit_ctx.Err() ? submit_ctx.Cause() : err;
    co_return core::Errorf("submit failed, err: %w", cause);
  }
  if (b->err) co_return b->err;
  co_return std::move(b->result);
}

// The file counts as in flight from here on, even while empty. sequence_ numbers files in creation
// order, and Flush appends them to inflight_ in that order.
void Batcher::Open() {
  IncrInflightFiles();
  std::unique_ptr<segment::Builder> builder = TakeBuilder();
  builder->Reset(cfg_.BuilderConfig);
  building_ = std::make_shared<MemFile>(sequence_, this, std::move(builder), clock_.Now());
  ++sequence_;
}

void Batcher::AppendBatch(const core::Context& ctx, std::shared_ptr<ClientBatch> b) {
  const std::shared_ptr<MemFile>& f = building_;
  bool full;
  {
    std::lock_guard lock(f->mu);
    // The batch's position in batches_ marks its records, so a record in the file can be traced to
    // its batch; it has to be read before the push below.
    const auto index = static_cast<uint32_t>(f->batches_.size());
    for (segment::Record& r : b->records) r.InputBatchIndex = index;
    // The builder takes the records over; the batch needs only its count from here on.
    auto res = f->builder_->AddBatch(std::move(b->records));
    full = res.ok() && *res;
    b->records = {};
    f->num_records_ += b->num_records;
    f->batches_.push_back(std::move(b));
  }
  // Flush locks the file's mutex itself, so the scope above has to end first.
  if (full) Flush(ctx, f, FlushCause::kBufferFull);
}

void Batcher::Flush(const core::Context& ctx, const std::shared_ptr<MemFile>& file,
                    FlushCause cause) {
  // Callers pass building_ by reference and Open below replaces it, so a copy keeps hold of this
  // file.
  std::shared_ptr<MemFile> f = file;
  std::vector<logging::Attr> attrs;
  std::map<uint32_t, cache::Token> tokens;
  {
    std::lock_guard lock(f->mu);
    // An empty file is left open to take batches until a later tick.
    if (f->batches_.empty()) return;
    f->flush_cause_ = cause;
    attrs.push_back(logging::Int64Attr("record_count", static_cast<int64_t>(f->num_records_)));
    attrs.push_back(
        logging::Int64Attr("client_batch_count", static_cast<int64_t>(f->batches_.size())));
    attrs.push_back(logging::DurationAttr("build_duration", clock_.Since(f->start_)));
    for (const auto& b : f->batches_) {
      for (const auto& [stream, token] : b->metadata_cache_tokens) {
        auto [it, inserted] = tokens.emplace(stream, token);
        if (!inserted && token > it->second) it->second = token;
      }
    }
  }
  Open();
  inflight_.push_back(f);
  f->AppendAttrs(std::move(attrs));
  auto p = core::WithCancel(ctx);
  f->TransitionFlush(p.second, std::move(tokens));
  core::Spawn(FlushAsync(shared_from_this(), p.first, f));
}

// Files behind a failed one cannot commit, since commits follow creation order. With files 4, 5
// and 6 in flight, 7 open and 5 failed, file 4 stays, 5 to 7 fail with the joined error and 8 is
// opened, so the loop still has a file to fill.
void Batcher::HandleErrors() {
  size_t first = inflight_.size();
  core::Error e;
  for (size_t i = 0; i < inflight_.size(); ++i) {
    auto [state, err] = inflight_[i]->State();
    if (err || state == MemFileState::kFailed) {
      first = i;
      e = err;
      break;
    }
  }
  if (first == inflight_.size()) return;
  const core::Error joined =
      e ? core::Error::Join({e, ErrPriorFlushFailed()}) : ErrPriorFlushFailed();
  for (size_t i = first; i < inflight_.size(); ++i) inflight_[i]->TransitionFailed(joined);
  inflight_.resize(first);
  building_->TransitionFailed(joined);
  Open();
}

void Batcher::HandleSuccesses() {
  std::erase_if(inflight_, [](const std::shared_ptr<MemFile>& f) {
    return f->State().first == MemFileState::kSuccess;
  });
}

core::Task<void> Batcher::HandleSequences(core::Context ctx) {
  FileList ready;
  // Only the unbroken run of uploaded files at the front is taken: with states sequence, sequence,
  // flush, sequence, the first two go and the last waits. A file in commit at the front stops the
  // scan too, so one list is finished before the next is handed over.
  for (const auto& f : inflight_) {
    if (f->State().first != MemFileState::kSequence) break;
    ready.push_back(f);
  }
  if (ready.empty()) co_return;
  // Moved on before the hand-over, so the next transition does not pick them again.
  for (const auto& f : ready) f->TransitionCommit();
  if (commit_ch_.TrySend(std::move(ready))) {
    // Never expected: at most one list waits while a commit call runs.
    core::Error err = co_await commit_ch_.Send(ctx, std::move(ready));
    // Not queued (the loop is stopping): nothing will commit these files.
    if (err) {
      for (const auto& f : ready)
        f->TransitionFailed(core::Errorf("batcher stopped, err: %w", err));
    }
  }
}

void Batcher::FailInFlightOnStop(const core::Error& cause) {
  const core::Error err = core::Errorf("batcher stopped, err: %w", cause);
  // Closed first, so that every batch a submitter managed to queue is drained below.
  in_.Close();
  while (auto b = in_.TryReceive()) {
    ClientBatch& cb = **b;
    if (cb.finished) continue;
    cb.finished = true;
    cb.err = err;
    DecrInflightBatch(cb);
    // Set last: the submitter wakes on it and then reads err, and by then the counts are released.
    cb.done.Set();
  }
  // Lists the commit loop never took; a list it took ends with its commit call, whose context
  // has ended too.
  while (auto list = commit_ch_.TryReceive()) {
    for (const auto& f : *list) f->TransitionFailed(err);
  }
  for (const auto& f : inflight_) {
    // A file still in commit belongs to the commit loop's current call, which ends it; the queued
    // ones were failed above.
    if (f->State().first != MemFileState::kCommit) f->TransitionFailed(err);
  }
  inflight_.clear();
  if (building_) building_->TransitionFailed(err);
}

core::Task<void> Batcher::Transition(core::Context ctx) {
  // The order matters: failed files are cut off first, then finished ones leave the list, because
  // one left at the front would stop the scan for uploaded files.
  HandleErrors();
  HandleSuccesses();
  co_await HandleSequences(ctx);
}

// Only logs. It speaks up when the loop has taken in no batch for over 60 seconds, or none ever,
// while bytes and files are still counted in flight.
void Batcher::WatchdogTick(const core::Context& ctx) {
  const core::TimePoint now = clock_.Now();
  if (last_submit_at_ && now - *last_submit_at_ <= kWatchdogMaxSubmitAge) return;
  const Statistics s = Stats();
  if (s.InflightByteCount == 0 || s.InflightFiles == 0) return;
  const std::string text = xerrors::FormatInvariantViolation(
      "batcher_submit_watchdog_fired - Try restarting this Agent and report this issue to "
      "Vellumtide support");
  core::Duration age = last_submit_at_ ? now - *last_submit_at_ : core::Duration(0);
  // last_submit_at_ is not a wall-clock time, so the logged time is the current wall time less the
  // age; without a submission it stays at its default.
  core::WallTime at = last_submit_at_ ? clock_.WallNow() - age : core::WallTime{};
  scope_.Logger().Error(ctx, text, s.ToAttr("stats"), logging::TimeAttr("last_submit_at", at),
                        logging::DurationAttr("last_submit_age", age));
}

core::Task<core::Error> Batcher::Run(core::Context ctx) {
  auto signals = std::make_shared<LoopSignals>();
  Ticker timeout_ticker(clock_, cfg_.BatchTimeout,
                        [signals] { signals->Raise(&LoopSignals::timeout); });
  Ticker transition_ticker(clock_, kTransitionInterval,
                           [signals] { signals->Raise(&LoopSignals::transition); });
  Ticker watchdog_ticker(clock_, kWatchdogInterval,
                         [signals] { signals->Raise(&LoopSignals::watchdog); });
  // Opened once the tickers run, so that an open file always has its time-out tick coming.
  Open();
  core::Spawn(RunCommit(shared_from_this(), ctx));

  for (;;) {
    if (ctx.IsDone()) {
      FailInFlightOnStop(ctx.Err());
      co_return ctx.Err();
    }
    // Client batches already queued go into the open file before a tick is served, so a batch
    // queued before a tick is part of the file that tick flushes. Taking only those present
    // bounds the work between two looks at the ticks.
    bool took = false;
    for (size_t n = in_.Len(); n > 0; --n) {
      auto item = in_.TryReceive();
      if (!item) break;
      last_submit_at_ = clock_.Now();
      AppendBatch(ctx, std::move(*item));
      took = true;
    }
    bool timeout, transition, watchdog;
    {
      std::lock_guard lock(signals->mu);
      timeout = std::exchange(signals->timeout, false);
      transition = std::exchange(signals->transition, false);
      watchdog = std::exchange(signals->watchdog, false);
    }
    if (watchdog) WatchdogTick(ctx);
    if (transition) co_await Transition(ctx);
    // The transition above may fail building_ and open a new file, so building_ is read only now.
    if (timeout) Flush(ctx, building_, FlushCause::kTimeout);
    // The loop sleeps only after a pass that found nothing to do, since new batches or ticks may
    // have arrived during the work.
    if (took || timeout || transition || watchdog) continue;

    auto p = core::WithCancel(ctx);
    {
      std::lock_guard lock(signals->mu);
      // The flags are checked and the waker is stored under one lock, so a tick cannot slip in
      // between: it is either seen here or cancels the receive.
      if (signals->AnyLocked()) {
        p.second();
        continue;
      }
      signals->waker = p.second;
    }
    auto r = co_await in_.Receive(p.first);
    {
      std::lock_guard lock(signals->mu);
      signals->waker = nullptr;
    }
    p.second();
    // A cancelled receive brings no batch; the loop goes round and serves the tick or the end of
    // ctx.
    if (r.ok()) {
      last_submit_at_ = clock_.Now();
      AppendBatch(ctx, std::move(*r));
    }
  }
}

void Batcher::SetStatsForTest(Statistics s) {
  std::lock_guard lock(statsmu_);
  stats_ = s;
}

}  // namespace vt::stream::batcher
