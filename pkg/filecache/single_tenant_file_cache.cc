/*
 * Streams ranged reads of one tenant's files, choosing for each 16 MiB region whether the bytes
 * come through ReadLocal, from the region's actor or straight from object storage. Opening a read
 * only validates and partitions it; the loading starts with the caller's first Read. Groups served
 * in this agent are copied in the reader's own task, and the first group that is not hands itself
 * and all later ones to a producer task behind a pipe. Small actor reads pass through a batcher
 * keyed by actor ID, which calls back into issueBatch. If an actor call cannot be opened while the
 * context is live, the bytes are read without the actor.
 */
#include "pkg/filecache/single_tenant_file_cache.h"

#include <algorithm>
#include <cstring>

#include "pkg/common/no_metrics.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/xerrors/invariant.h"

namespace vt::filecache {

using ivro::virtual_::PipeWriter;
using ivro::virtual_::ReadCloser;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kCopyBufferSize = 262144;

// The six tag sets are built once and returned by reference, so recording a load builds no tags.
// Each source owns two neighbouring slots, success first: a failed "remote" load is 4 + 1 = slot
// 5. A source that is neither "direct" nor "remote" counts as "remote_batched".
const instrumentation::TagSet& LoadTags(const char* source, bool ok) {
  auto make = [](const char* src, const char* outcome) {
    return instrumentation::types::NewTagSet(
        {logging::StringAttr("outcome", outcome), logging::StringAttr("source", src)});
  };
  static const instrumentation::TagSet tags[6] = {
      make("direct", "success"),       make("direct", "error"),   make("remote_batched", "success"),
      make("remote_batched", "error"), make("remote", "success"), make("remote", "error")};
  int i = std::string_view(source) == "direct" ? 0 : std::string_view(source) == "remote" ? 4 : 2;
  return tags[i + (ok ? 0 : 1)];
}

// Copies exactly n bytes of r into w; an early end of r is an unexpected end.
core::Task<core::Error> CopyN(core::Context ctx, ReadCloser& r, PipeWriter& w, int64_t n) {
  // The buffer is no larger than the copy itself. For n = 300,000 it holds 262,144 bytes, and the
  // copy takes at least two rounds, since a read may return less than was asked for.
  std::string buf(std::min<int64_t>(n, kCopyBufferSize), '\0');
  int64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - done, buf.size()));
    core::Result<size_t> got = co_await r.Read(ctx, buf.data(), want);
    if (!got.ok()) {
      // An end of stream inside the loop means bytes are still owed, so a plain EOF must not get
      // out: the caller would take a truncated range for a complete one.
      if (core::Is(got.error(), core::ErrEOF())) co_return ShortRangeError(n, done);
      co_return got.error();
    }
    if (core::Error e = co_await w.Write(ctx, std::string_view(buf.data(), *got))) co_return e;
    done += static_cast<int64_t>(*got);
  }
  co_return core::Error();
}

// The reader's end of a call. Every read fails once the context has ended, and an end before
// `total` bytes is an unexpected end.
class PipeStream final : public RangeStream {
 public:
  PipeStream(core::Context ctx, std::shared_ptr<ReadCloser> r, int64_t total,
             core::Registration on_done)
      : ctx_(std::move(ctx)), r_(std::move(r)), total_(total), onDone_(std::move(on_done)) {}
  ~PipeStream() override { Close(); }

  core::Task<core::Result<size_t>> Read(char* p, size_t len) override {
    if (closed_) co_return core::Error("reader is already closed");
    if (core::Error e = ctx_.Err()) co_return e;
    if (delivered_ >= total_) co_return core::ErrEOF();
    // Never asks for more than the call still owes, so surplus bytes in the pipe would not reach
    // the caller.
    size_t want = static_cast<size_t>(std::min<int64_t>(total_ - delivered_, len));
    core::Result<size_t> got = co_await r_->Read(ctx_, p, want);
    if (!got.ok()) {
      if (core::Is(got.error(), core::ErrEOF())) co_return ShortRangeError(total_, delivered_);
      co_return got.error();
    }
    delivered_ += static_cast<int64_t>(*got);
    co_return *got;
  }

  // Runs once, whether called by the user or by the destructor. Replacing the registration gives
  // up the context hook that would otherwise close the writer.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    r_->Close();
    onDone_ = core::Registration();
  }

 private:
  core::Context ctx_;
  std::shared_ptr<ReadCloser> r_;
  int64_t total_;
  int64_t delivered_ = 0;
  bool closed_ = false;
  core::Registration onDone_;
};

// Collects what is written to it.
class StringSink final : public PipeWriter {
 public:
  // The string is borrowed and must outlive the sink. Data is appended, so the order of the writes
  // is the order of the bytes.
  explicit StringSink(std::string* out) : out_(out) {}
  core::Task<core::Error> Write(core::Context ctx, std::string_view data) override {
    if (core::Error e = ctx.Err()) co_return e;
    out_->append(data);
    co_return core::Error();
  }
  void CloseWithError(core::Error) override {}

 private:
  std::string* out_;
};

// Copies what is written to it into a caller's buffer of `cap` bytes; more is refused.
class BufferSink final : public PipeWriter {
 public:
  BufferSink(char* p, size_t cap) : p_(p), cap_(cap) {}
  core::Task<core::Error> Write(core::Context ctx, std::string_view data) override {
    if (core::Error e = ctx.Err()) co_return e;
    // n_ never exceeds cap_, so the subtraction cannot wrap, whereas n_ + size > cap_ could
    // overflow. With cap_ 10 and 8 bytes written, a write of 4 is refused as 2 bytes past the 10,
    // and nothing of it is copied.
    if (data.size() > cap_ - n_) {
      co_return xerrors::NewInvariantViolation(core::Errorf(
          "a local read wrote %d bytes past the %d asked for", n_ + data.size() - cap_, cap_));
    }
    std::memcpy(p_ + n_, data.data(), data.size());
    n_ += data.size();
    co_return core::Error();
  }
  void CloseWithError(core::Error) override {}
  size_t written() const { return n_; }

 private:
  char* p_;
  size_t cap_;
  size_t n_ = 0;
};

// Gathers small writes (a chunk cache hands over 64 KiB at a time) into writes of up to
// kCoalescedWrite bytes. Each write to the call's pipe waits for its reader to take the bytes, a
// hand-over between two tasks; fewer, larger writes spend less of a read's time in them.
class CoalescingWriter final : public PipeWriter {
 public:
  static constexpr size_t kCoalescedWrite = 1048576;
  explicit CoalescingWriter(PipeWriter& out) : out_(out) {}
  core::Task<core::Error> Write(core::Context ctx, std::string_view data) override {
    if (core::Error e = ctx.Err()) co_return e;
    buf_.append(data);
    // The size is tested after the append, so sixteen writes of 64 KiB go out as one of 1,048,576
    // bytes, and a large last piece can make a write bigger than that. What stays below the mark
    // waits for Flush, which the user of this class must call at the end because no destructor
    // does it.
    if (buf_.size() < kCoalescedWrite) co_return core::Error();
    co_return co_await Flush(std::move(ctx));
  }
  // Writes what is gathered.
  core::Task<core::Error> Flush(core::Context ctx) {
    if (buf_.empty()) co_return core::Error();
    // The buffer must stay unchanged until the write has finished, since the writer gets a view of
    // it. It is emptied even when the write fails, so a later Flush does not send the same bytes
    // again.
    core::Error err = co_await out_.Write(std::move(ctx), buf_);
    buf_.clear();
    co_return err;
  }
  void CloseWithError(core::Error err) override { out_.CloseWithError(std::move(err)); }

 private:
  PipeWriter& out_;
  std::string buf_;
};

// Turns offset and length into start and exclusive end: {16777200, 16} becomes [16777200,
// 16777216). Order and number of ranges are kept, because the reply is one run of bytes with
// nothing to mark where a range ends.
getStreamAtMultiRequest ToMulti(const std::vector<StreamRequest>& reqs) {
  getStreamAtMultiRequest m;
  for (const StreamRequest& r : reqs) m.Requests.push_back({r.Offset, r.Offset + r.Length});
  return m;
}

core::Task<core::Error> RunIssueBatch(
    std::weak_ptr<SingleTenantFileCache> weak, core::Context ctx, std::string key,
    std::vector<batcher::BatchPtr<BatchableStreamRequests, BatchResult>> batches) {
  // The strong pointer is held in the coroutine, so the cache cannot be destroyed while its batch
  // is running. If the cache is already gone the batch fails with an error.
  std::shared_ptr<SingleTenantFileCache> self = weak.lock();
  if (!self) co_return core::Error("file cache is closed");
  co_return co_await self->issueBatch(std::move(ctx), std::move(key), std::move(batches));
}

}  // namespace

// The cost of a request is its size in bytes. The batcher limits batches by it, and issueBatch
// uses the same number to cut the reply apart, so it must equal the bytes the ranges ask for.
int64_t BatchableStreamRequests::GetCost() const {
  int64_t n = 0;
  for (const GetStreamAtRequest& r : Requests) n += r.EndOffset - r.StartOffset;
  return n;
}

std::shared_ptr<SingleTenantFileCache> SingleTenantFileCache::New(
    core::Context ctx, std::string tenant, std::shared_ptr<RangeReader> blob_store,
    InvokeActorStreamFn invoke, instrumentation::Scope scope, SingleTenantOptions opts,
    core::Clock& clock) {
  // The scope is copied here because it is moved into the batcher further down.
  std::shared_ptr<SingleTenantFileCache> c(new SingleTenantFileCache(
      std::move(tenant), std::move(blob_store), std::move(invoke), scope, opts));
  batcher::BatchHolderConfig cfg;
  cfg.CleanEvery = std::chrono::milliseconds(100);
  cfg.MaxInactivePeriod = std::chrono::milliseconds(100);
  cfg.BatcherConfig.MaxItemsPerBatch = 4096;
  // The same number as kBatchedRemoteThreshold. Unless batching is forced, a single group costs
  // less than this, as planLoad sends larger ones elsewhere.
  cfg.BatcherConfig.CumulativeCostLimit = 262144;
  cfg.BatcherConfig.BatchTimeout = std::chrono::milliseconds(5);
  // A region's small read goes out at once while none of its reads is in flight; those that
  // come meanwhile are gathered and go out together when it ends.
  cfg.BatcherConfig.FlushWhenIdle = true;
  cfg.Name = "file_cache_batcher";
  // The cache owns the batcher and the batcher owns this function; a strong pointer here would
  // close a cycle and neither would ever be freed.
  std::weak_ptr<SingleTenantFileCache> weak = c;
  batcher::KeyedBatchFn<std::string, BatchableStreamRequests, BatchResult> fn =
      [weak](core::Context bctx, std::string key,
             std::vector<batcher::BatchPtr<BatchableStreamRequests, BatchResult>> batches) {
        return RunIssueBatch(weak, std::move(bctx), std::move(key), std::move(batches));
      };
  c->batcher_ = std::make_shared<
      batcher::ShardedBatchersHolder<std::string, BatchableStreamRequests, BatchResult>>(
      std::move(ctx), std::move(scope), cfg, std::move(fn), 64, clock);
  return c;
}

// Used both for the real actor call and for the ownership lookup in servedHere. The two must agree
// on replicas and selection strategy, or the lookup could answer for a different set of agents
// than the call would reach.
ivro::types::CreateIfNotExist SingleTenantFileCache::CreateOptions(
    int64_t extra_replicas, std::string instantiate_payload) {
  ivro::types::CreateIfNotExist c;
  // Needs a value of 0 or more, which FileCacheOptions::Validate ensures for caches made by
  // GetFileCache; a -1 would turn into the largest uint64_t.
  c.Options.ExtraReplicas = static_cast<uint64_t>(extra_replicas);
  c.Options.ReplicationStrategy = ivro::types::kReplicaSelectionStrategySorted;
  c.Options.Retry.PerAttemptTimeout = std::chrono::seconds(5);
  c.Options.Retry.PerAttemptTimeoutGrowthMultiplier = 2.0;
  c.Options.Retry.MaxNumRetries = 1;
  c.SkipActivation = false;
  c.InstantiatePayload = std::move(instantiate_payload);
  return c;
}

// The stream of one call. Each region this agent reads through its own chunk cache is copied
// from the cache straight into the reader's buffer, by the reader's own task as it reads: no
// producer task, no pipe and no gathering buffer between the two. From the first region that is
// read otherwise (an actor of another agent, the bucket itself), the rest of the call goes
// through a producer task and a pipe.
class SingleTenantFileCache::CallStream final : public RangeStream {
 public:
  // total_ is read through the member call_, which is declared and so initialised before it; the
  // parameter `call` is already moved from by then.
  CallStream(std::shared_ptr<SingleTenantFileCache> cache, std::shared_ptr<Call> call)
      : cache_(std::move(cache)), call_(std::move(call)), total_(call_->total) {}
  ~CallStream() override { Close(); }

  core::Task<core::Result<size_t>> Read(char* p, size_t len) override {
    if (closed_) co_return core::Error("reader is already closed");
    // Once the pipe exists it answers every further read, including its end and its errors. The
    // group fields below are stale from then on, because startProducing trims the group list.
    if (piped_) co_return co_await piped_->Read(p, len);
    if (core::Error e = call_->ctx.Err()) co_return e;
    // A failed local read is final. Retrying would record the call a second time and could return
    // bytes after the caller had been told of an error.
    if (failed_) co_return failed_;
    if (delivered_ >= total_) co_return core::ErrEOF();
    if (len == 0) co_return static_cast<size_t>(0);
    // The next group with bytes left, decided as it is reached.
    while (group_ < call_->groups.size() && groupLeft() == 0) nextGroup();
    if (group_ == call_->groups.size()) {
      failed_ = ShortRangeError(total_, delivered_);
      co_return failed_;
    }
    const actorStreamReqs& g = call_->groups[group_];
    // The choice is made once per group, before any of its bytes are delivered, so ownership
    // moving to another agent does not switch the path in the middle of a group.
    if (!here_) {
      auto deciding = cache_->readHere(*call_, g);
      if (!co_await std::move(deciding)) {
        // groupPos_ is 0 here, so the producer starts at a whole group. With 16 bytes delivered of
        // a 100-byte call, the pipe is told to expect the remaining 84.
        piped_ = cache_->startProducing(call_, group_, total_ - delivered_);
        co_return co_await piped_->Read(p, len);
      }
      here_ = true;
    }
    // One read never crosses into the next group, so a caller may get fewer bytes than it asked
    // for and has to read again.
    const size_t want = static_cast<size_t>(std::min<int64_t>(groupLeft(), len));
    auto reading = cache_->readHereInto(*call_, g, groupPos_, p, want);
    core::Error err = co_await std::move(reading);
    if (err) {
      cache_->recordLoad("direct", err, groupTotal());
      cache_->recordCall(*call_, err);
      failed_ = err;
      co_return err;
    }
    groupPos_ += static_cast<int64_t>(want);
    delivered_ += static_cast<int64_t>(want);
    // The load is recorded when the group's last byte is delivered, and the call when the last
    // byte of all is. Calls that end in the pipe are recorded by produce instead, so neither path
    // counts the other's.
    if (groupLeft() == 0) cache_->recordLoad("direct", core::Error(), groupTotal());
    if (delivered_ == total_) cache_->recordCall(*call_, core::Error());
    co_return want;
  }

  // A group read in this agent leaves nothing open between reads; only the pipe has something to
  // close.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (piped_) piped_->Close();
  }

 private:
  int64_t groupTotal() const {
    int64_t n = 0;
    for (const StreamRequest& r : call_->groups[group_].reqs) n += r.Length;
    return n;
  }
  int64_t groupLeft() const { return groupTotal() - groupPos_; }
  void nextGroup() {
    ++group_;
    groupPos_ = 0;
    here_ = false;
  }

  std::shared_ptr<SingleTenantFileCache> cache_;
  std::shared_ptr<Call> call_;
  int64_t total_;
  int64_t delivered_ = 0;
  size_t group_ = 0;
  int64_t groupPos_ = 0;
  bool here_ = false;
  bool closed_ = false;
  core::Error failed_;
  std::unique_ptr<RangeStream> piped_;
};

// Does no I/O: a missing file or a failing store shows up in Read, not here. The returned stream
// holds a shared pointer to the cache, so the caller may drop its own while still reading. The
// cache must itself be owned by a shared_ptr for shared_from_this to work.
core::Result<std::unique_ptr<RangeStream>> SingleTenantFileCache::GetStreamRangeMulti(
    const core::Context& ctx, std::string_view bucket, std::string_view name, int64_t file_size,
    const std::vector<StreamRequest>& stream_reqs) {
  VT_RETURN_IF_ERROR(ValidateStreamRequestList(stream_reqs));
  auto groups = partitionRequests(tenant_, bucket, name, stream_reqs);
  if (!groups.ok()) return core::Errorf("error partitioning stream requests: %w", groups.error());
  // Checked after the ranges, so a bad range list is reported first even when the deadline is
  // missing too.
  if (!ctx.Deadline()) {
    return xerrors::NewInvariantViolation(
        core::Error("all contexted passed to GetStreamRangeMulti must have a deadline"));
  }
  auto call = std::make_shared<Call>();
  call->ctx = ctx;
  call->bucket = std::string(bucket);
  call->name = std::string(name);
  call->fileSize = file_size;
  for (const StreamRequest& r : stream_reqs) call->total += r.Length;
  call->numRequests = stream_reqs.size();
  call->groups = std::move(*groups);
  // Kept apart from groups.size() because startProducing erases the groups already served, while
  // the metrics report how many the call had at the start.
  call->numGroups = call->groups.size();
  call->start = SteadyClock::now();
  return std::unique_ptr<RangeStream>(std::make_unique<CallStream>(shared_from_this(), call));
}

std::unique_ptr<RangeStream> SingleTenantFileCache::startProducing(std::shared_ptr<Call> call,
                                                                   size_t from_group,
                                                                   int64_t total) {
  // Drops the groups the reader has already received; the producer would otherwise send their
  // bytes again.
  call->groups.erase(call->groups.begin(),
                     call->groups.begin() + static_cast<std::ptrdiff_t>(from_group));
  call->total = total;
  ivro::virtual_::Pipe pipe = ivro::virtual_::NewPipe();
  call->writer = pipe.writer;
  // The hook holds the writer weakly, so a registered hook does not by itself keep the pipe's
  // writer alive after the producer has let go of it.
  std::weak_ptr<PipeWriter> weak_writer = pipe.writer;
  core::Context hook_ctx = call->ctx;
  core::Registration on_done = call->ctx.OnDone([weak_writer, hook_ctx] {
    if (auto w = weak_writer.lock()) {
      w->CloseWithError(core::Errorf(
          "file cache pipe writer closed by context.AfterFunc due to context error: %w",
          hook_ctx.Err()));
    }
  });
  // Copied before `call` is moved into the producer, because the stream needs the context as well.
  core::Context ctx = call->ctx;
  core::Spawn(produce(shared_from_this(), std::move(call)));
  return std::make_unique<PipeStream>(std::move(ctx), pipe.reader, total, std::move(on_done));
}

core::Task<bool> SingleTenantFileCache::readHere(const Call& call, const actorStreamReqs& group) {
  LoadPlan plan = planLoad(group, opts_.Switches);
  // A contiguous run of 1 MiB or more is read here whichever agent owns the region.
  // ForceLoadDirect is the exception: its reads go to the bucket, by way of the producer.
  if (plan.path == LoadPath::kDirect) co_return opts_.ReadLocal && !opts_.Switches.ForceLoadDirect;
  co_return co_await servedHere(call.ctx, group.actorID);
}

// Fills p with exactly len bytes or returns an error. `from` counts bytes within the group, not
// within the file, and the caller keeps from + len inside the group's total.
core::Task<core::Error> SingleTenantFileCache::readHereInto(const Call& call,
                                                            const actorStreamReqs& group,
                                                            int64_t from, char* p, size_t len) {
  // The group's bytes [from, from + len) as ranges of the file.
  std::vector<GetStreamAtRequest> ranges;
  int64_t skip = from;
  int64_t left = static_cast<int64_t>(len);
  for (const StreamRequest& r : group.reqs) {
    if (left == 0) break;
    // For pieces {100, 50} and {200, 50} with from = 40 and len = 30, the first piece gives [140,
    // 150) and the second [200, 220). With from = 60 the first piece is passed over, skip drops to
    // 10, and the read is [210, 240).
    if (skip >= r.Length) {
      skip -= r.Length;
      continue;
    }
    const int64_t start = r.Offset + skip;
    const int64_t take = std::min(r.Length - skip, left);
    ranges.push_back({start, start + take});
    left -= take;
    skip = 0;
  }
  BufferSink sink(p, len);
  instantiatePayload file = fileOf(call.bucket, call.name, call.fileSize);
  auto reading = opts_.ReadLocal(call.ctx, std::move(file), group.actorID, std::move(ranges), sink);
  core::Error err = co_await std::move(reading);
  // A local read that succeeds with too few bytes has to become an error, since the caller
  // advances its position by the full len.
  if (!err && sink.written() != len) {
    err = ShortRangeError(static_cast<int64_t>(len), static_cast<int64_t>(sink.written()));
  }
  if (err) {
    co_return core::Errorf("error invoking getStreamAt operation: %w",
                           core::Errorf("error reading the region in this agent: %w", err));
  }
  co_return core::Error();
}

// Takes the cache and the call by shared pointer, so both live until the task ends even if the
// reader has gone. Groups are loaded strictly one after another because they share one writer and
// their bytes must arrive in request order.
core::Task<void> SingleTenantFileCache::produce(std::shared_ptr<SingleTenantFileCache> self,
                                                std::shared_ptr<Call> call) {
  core::Error err;
  for (const actorStreamReqs& g : call->groups) {
    err = co_await self->loadGroup(*call, g);
    // Later groups are not tried: their bytes would land where the failed group's belong.
    if (err) break;
  }
  // The writer is closed on success as well as on failure, and before the metrics, so the reader
  // does not wait for them.
  call->writer->CloseWithError(err);
  self->recordCall(*call, err);
}

void SingleTenantFileCache::recordCall(const Call& call, const core::Error& err) const {
  const instrumentation::MetricsScope& m = common::NoMetrics::Or(scope_.Metrics().get());
  const instrumentation::TagSet& tags =
      err ? instrumentation::TagSetOutcomeError() : instrumentation::TagSetOutcomeSuccess();
  const auto groups = static_cast<int64_t>(call.numGroups);
  m.IncCounter("agent_file_cache_client_get_stream_range.outcome", tags, 1);
  m.IncCounter("agent_file_cache_client_get_stream_range_partitioned_requests.counter", tags,
               groups);
  m.Distribution("agent_file_cache_client_get_stream_range_partitioned_requests.distribution", tags,
                 static_cast<double>(groups), instrumentation::DefaultBucketSet());
  // The time runs from GetStreamRangeMulti to the last byte or the failure, so it includes pauses
  // the caller makes between its reads.
  m.Latency("agent_file_cache_client_get_stream_range_latency", tags,
            SteadyClock::now() - call.start, instrumentation::LowLatencyBucketSet());
}

core::Task<core::Error> SingleTenantFileCache::loadGroup(const Call& call,
                                                         const actorStreamReqs& group) {
  LoadPlan plan = planLoad(group, opts_.Switches);
  // A direct plan is settled before ownership is asked, which spares large runs the lookup.
  if (plan.path == LoadPath::kDirect)
    co_return co_await loadDirect(call, group.actorID, plan.direct);
  auto asking = servedHere(call.ctx, group.actorID);
  if (co_await std::move(asking)) co_return co_await loadOwn(call, group);
  // This starting value is replaced by one of the two branches below.
  core::Result<std::shared_ptr<ReadCloser>> s = core::Error("no read path");
  if (plan.path == LoadPath::kRemoteBatched) {
    s = co_await loadRemoteBatched(call, group);
  } else {
    s = co_await loadRemote(call, group);
  }
  // The fallback is possible only here, while none of the group's bytes are in the pipe. After
  // CopyN has begun, a second source would repeat bytes already sent, so a failure there ends the
  // call.
  if (!s.ok()) {
    // No actor could be reached (an empty ring, no live replica): the bucket still has the
    // bytes, so the read goes there rather than failing the fetch.
    if (call.ctx.Err()) {
      // With the context over, a second read would fail as well, so the actor's error is returned
      // as it is.
      co_return core::Errorf("error invoking getStreamAt operation: %w", s.error());
    }
    co_return co_await loadDirectFallback(call, group, s.error());
  }
  int64_t n = 0;
  // The actor's reply holds the ranges back to back, so its length is the sum of the pieces and
  // not the span they cover.
  for (const StreamRequest& r : group.reqs) n += r.Length;
  core::Error err = co_await CopyN(call.ctx, **s, *call.writer, n);
  (*s)->Close();
  if (err) co_return core::Errorf("error copying single actor stream into output: %w", err);
  co_return core::Error();
}

core::Task<bool> SingleTenantFileCache::servedHere(core::Context ctx, std::string actor_id) {
  // The forced paths keep their roads: ForceLoadDirect reads the bucket, the others call actors.
  if (!opts_.ReadLocal || !opts_.InvokesSelf || opts_.Switches.ForceLoadDirect ||
      opts_.Switches.ForceLoadBatchedRemote || opts_.Switches.ForceLoadRemote) {
    co_return false;
  }
  // The lookup is the one the call would make first, answered by the activation cache.
  auto asking = opts_.InvokesSelf(ctx, actor_id, CreateOptions(opts_.ExtraReplicas, ""));
  core::Result<bool> self = co_await std::move(asking);
  // Not knowing (an empty ring, say) leaves the read to the ordinary path and its fallback.
  co_return self.ok() && *self;
}

core::Task<core::Error> SingleTenantFileCache::loadOwn(const Call& call,
                                                       const actorStreamReqs& group) {
  std::vector<GetStreamAtRequest> ranges;
  int64_t n = 0;
  // The pieces stay separate ranges, so the gaps between them are not delivered. Two pieces of 100
  // bytes at 0 and 1000 give [0, 100) and [1000, 1100), and n is 200.
  for (const StreamRequest& r : group.reqs) {
    ranges.push_back({r.Offset, r.Offset + r.Length});
    n += r.Length;
  }
  instantiatePayload file = fileOf(call.bucket, call.name, call.fileSize);
  CoalescingWriter w(*call.writer);
  auto reading = opts_.ReadLocal(call.ctx, std::move(file), group.actorID, std::move(ranges), w);
  core::Error err = co_await std::move(reading);
  // Without this the bytes still gathered, for a small group all of them, would never reach the
  // pipe. It comes before recordLoad so that a failed hand-over counts as a failed load.
  if (!err) err = co_await w.Flush(call.ctx);
  recordLoad("direct", err, n);
  if (err) {
    co_return core::Errorf("error invoking getStreamAt operation: %w",
                           core::Errorf("error reading the region in this agent: %w", err));
  }
  co_return core::Error();
}

core::Task<core::Error> SingleTenantFileCache::loadDirectFallback(const Call& call,
                                                                  const actorStreamReqs& group,
                                                                  core::Error cause) {
  // No owner to ask (a ring without this agent on it, a peer gone) is not a failure of the read.
  scope_.Logger().Debug(call.ctx, "region actor unreachable, reading from object storage",
                        "actor_id", group.actorID, "error", cause.message());
  core::Error err;
  // Read piece by piece because loadDirect takes one contiguous range and a group may have gaps.
  // Each piece records a load of its own, while the fallback is counted once for the group.
  for (const StreamRequest& r : group.reqs) {
    err = co_await loadDirect(call, group.actorID, r);
    if (err) break;
  }
  countFallback(err);
  if (err) {
    // Both texts are in the message, but the actor's error is the one wrapped, so checks with
    // core::Is see the cause and not the second failure.
    co_return core::Errorf("error invoking getStreamAt operation: %w (and reading it directly: %v)",
                           cause, err);
  }
  co_return core::Error();
}

void SingleTenantFileCache::recordLoad(const char* source, const core::Error& err,
                                       int64_t bytes) const {
  const instrumentation::MetricsScope& m = common::NoMetrics::Or(scope_.Metrics().get());
  const instrumentation::TagSet& tags = LoadTags(source, !err);
  m.IncCounter("agent_file_cache_client_fetch_local_or_remote_counter", tags, 1);
  m.Distribution("agent_file_cache_client_fetch_local_or_remote_num_bytes_distribution", tags,
                 static_cast<double>(bytes), instrumentation::BytesBucketSet());
}

void SingleTenantFileCache::countFallback(const core::Error& err) const {
  const instrumentation::MetricsScope& m = common::NoMetrics::Or(scope_.Metrics().get());
  m.IncCounter(
      "agent_file_cache_client_direct_fallback_counter",
      err ? instrumentation::TagSetOutcomeError() : instrumentation::TagSetOutcomeSuccess(), 1);
}

// The tenant comes from the cache itself and not from the request, so every read made through this
// object names the same tenant.
instantiatePayload SingleTenantFileCache::fileOf(const std::string& bucket, const std::string& name,
                                                 int64_t file_size) const {
  instantiatePayload ip;
  ip.Tenant = tenant_;
  ip.Bucket = bucket;
  ip.FileName = name;
  ip.FileSize = file_size;
  return ip;
}

core::Task<core::Error> SingleTenantFileCache::loadDirect(const Call& call,
                                                          const std::string& actor_id,
                                                          StreamRequest merged) {
  // The bucket is read without ReadLocal when there is none or when ForceLoadDirect is set.
  // Otherwise "direct" means a ReadLocal call in this agent that asks no actor.
  if (!opts_.ReadLocal || opts_.Switches.ForceLoadDirect) {
    co_return co_await loadFromStore(call, merged);
  }
  std::vector<GetStreamAtRequest> ranges(1);
  ranges[0].StartOffset = merged.Offset;
  ranges[0].EndOffset = merged.Offset + merged.Length;
  instantiatePayload file = fileOf(call.bucket, call.name, call.fileSize);
  CoalescingWriter w(*call.writer);
  auto reading = opts_.ReadLocal(call.ctx, std::move(file), actor_id, std::move(ranges), w);
  core::Error err = co_await std::move(reading);
  if (!err) err = co_await w.Flush(call.ctx);
  // The label "direct" is shared with loadOwn and loadFromStore, so this metric does not tell the
  // three apart.
  recordLoad("direct", err, merged.Length);
  if (err) {
    co_return core::Errorf(
        "error invoking getStreamAt operation: %w",
        core::Errorf("error loading stream direct from object storage: %w", err));
  }
  co_return core::Error();
}

core::Task<core::Error> SingleTenantFileCache::loadFromStore(const Call& call,
                                                             StreamRequest merged) {
  auto opening = OpenStoreRange(call.ctx, blobStore_, call.bucket, call.name, merged);
  core::Result<std::unique_ptr<RangeStream>> s = co_await std::move(opening);
  // Records whether the range could be opened. An error while its bytes are copied shows in the
  // outcome of the whole call.
  recordLoad("direct", s.error(), merged.Length);
  if (!s.ok()) {
    co_return core::Errorf(
        "error invoking getStreamAt operation: %w",
        core::Errorf("error loading stream direct from object storage: %w", s.error()));
  }
  std::string buf(static_cast<size_t>(std::min<int64_t>(merged.Length, kCopyBufferSize)), '\0');
  core::Error err;
  for (int64_t done = 0; done < merged.Length && !err;) {
    // The last round asks only for the rest: a merged length of 1,228,800 takes four rounds of
    // 262,144 bytes and one of 180,224.
    size_t want = static_cast<size_t>(std::min<int64_t>(merged.Length - done, buf.size()));
    err = co_await ReadFull(**s, buf.data(), want);
    if (err) break;
    err = co_await call.writer->Write(call.ctx, std::string_view(buf.data(), want));
    done += static_cast<int64_t>(want);
  }
  (*s)->Close();
  if (err) co_return core::Errorf("error copying single actor stream into output: %w", err);
  co_return core::Error();
}

core::Task<core::Result<std::shared_ptr<ReadCloser>>> SingleTenantFileCache::loadRemote(
    const Call& call, const actorStreamReqs& group) {
  int64_t n = 0;
  for (const StreamRequest& r : group.reqs) n += r.Length;
  // The whole group travels in one request, gaps left out, and comes back as one stream.
  std::string req = EncodeGetStreamAtMultiRequest(ToMulti(group.reqs));
  core::Result<std::shared_ptr<ReadCloser>> s = co_await invokeGetStreamAtMulti(
      call.ctx, group.actorID, call.bucket, call.name, call.fileSize, std::move(req));
  // The outcome is that of opening the stream; n is the number of bytes asked for, not a count of
  // bytes received.
  recordLoad("remote", s.error(), n);
  co_return s;
}

// Shared by the single and the batched remote path. The bucket and file name are references, so
// the caller has to keep them alive until it has awaited the task, as both callers do.
core::Task<core::Result<std::shared_ptr<ReadCloser>>> SingleTenantFileCache::invokeGetStreamAtMulti(
    core::Context ctx, std::string actor_id, const std::string& bucket,
    const std::string& file_name, int64_t file_size, std::string req) {
  // The actor ID alone does not carry the file size, so the file's description goes along with
  // every call for the case that the actor has to be created.
  std::string inst = EncodeInstantiatePayload(fileOf(bucket, file_name, file_size));
  ivro::types::CreateIfNotExist create = CreateOptions(opts_.ExtraReplicas, std::move(inst));
  core::Result<std::shared_ptr<ReadCloser>> s =
      co_await invoke_(ctx, "vellumtide", actor_id, "file-cache", "getStreamAtMulti",
                       std::move(req), std::move(create));
  if (!s.ok())
    co_return core::Errorf("error invoking getStreamAt operation on actor: %w", s.error());
  co_return s;
}

core::Task<core::Result<std::shared_ptr<ReadCloser>>> SingleTenantFileCache::loadRemoteBatched(
    const Call& call, const actorStreamReqs& group) {
  BatchableStreamRequests b;
  b.Requests = ToMulti(group.reqs).Requests;
  b.ActorID = group.actorID;
  b.Bucket = call.bucket;
  b.FileName = call.name;
  b.FileSize = call.fileSize;
  // Taken before b is moved into Submit, as the metric below still needs it.
  int64_t n = b.GetCost();
  // The actor ID is the batching key, and it contains tenant, bucket, file name and region, so
  // requests gathered under one key concern the same region of the same file.
  auto batcher = batcher_->GetBatcher(group.actorID);
  core::Result<BatchResult> r = co_await batcher->Submit(call.ctx, std::move(b));
  recordLoad("remote_batched", r.error(), n);
  co_return r;
}

core::Task<core::Result<std::string>> SingleTenantFileCache::readBatchedBytes(
    core::Context ctx, std::shared_ptr<ReadCloser> s, int64_t total) {
  std::string buf(static_cast<size_t>(total), '\0');
  int64_t got = 0;
  core::Error err;
  while (got < total) {
    core::Result<size_t> r =
        co_await s->Read(ctx, buf.data() + got, static_cast<size_t>(total - got));
    if (!r.ok()) {
      // An early end is not kept as an error here; the length check below reports it with both
      // numbers, such as 300 expected and 200 read.
      if (!core::Is(r.error(), core::ErrEOF())) err = r.error();
      break;
    }
    got += static_cast<int64_t>(*r);
  }
  // Reached on every way out of the loop, so the stream is closed before any of the returns.
  s->Close();
  if (err) co_return core::Errorf("error reading batched bytes: %w", err);
  if (got != total) {
    co_return core::Errorf("expected to read %d batched bytes, but read: %d", total, got);
  }
  co_return std::move(buf);
}

// The ranges must come in the order in which the batch lists them, because issueBatch cuts this
// result apart exactly as it would the actor's reply.
core::Task<core::Result<std::string>> SingleTenantFileCache::readBatchFallback(
    core::Context ctx, const BatchableStreamRequests& first, std::vector<GetStreamAtRequest> ranges,
    core::Error cause) {
  // No owner answered: this agent reads the batch itself, so that its reads do not fail.
  scope_.Logger().Debug(ctx, "region actor unreachable, reading from object storage", "actor_id",
                        first.ActorID, "error", cause.message());
  core::Result<std::string> own = co_await readOwn(ctx, first, std::move(ranges));
  countFallback(own.error());
  // As in the unbatched fallback, the actor's error is wrapped and the second one only quoted.
  if (!own.ok()) co_return core::Errorf("%w (and reading it directly: %v)", cause, own.error());
  co_return own;
}

// Returns the bytes of all ranges joined in the given order, without the gaps. An error in one
// range discards what was read before it, so no partial result is returned.
core::Task<core::Result<std::string>> SingleTenantFileCache::readOwn(
    core::Context ctx, const BatchableStreamRequests& first,
    std::vector<GetStreamAtRequest> ranges) {
  std::string out;
  if (opts_.ReadLocal && !opts_.Switches.ForceLoadDirect) {
    StringSink sink(&out);
    instantiatePayload file = fileOf(first.Bucket, first.FileName, first.FileSize);
    auto reading = opts_.ReadLocal(ctx, std::move(file), first.ActorID, std::move(ranges), sink);
    core::Error err = co_await std::move(reading);
    if (err) co_return err;
    co_return std::move(out);
  }
  for (const GetStreamAtRequest& r : ranges) {
    const int64_t n = r.EndOffset - r.StartOffset;
    StreamRequest range;
    range.Offset = r.StartOffset;
    range.Length = n;
    auto opening = OpenStoreRange(ctx, blobStore_, first.Bucket, first.FileName, range);
    core::Result<std::unique_ptr<RangeStream>> st = co_await std::move(opening);
    if (!st.ok()) co_return st.error();
    const size_t at = out.size();
    // Grows the string by the size of this range and reads straight into the new tail: after
    // ranges of 100 and 50 bytes a third one starts at 150.
    out.resize(at + static_cast<size_t>(n));
    core::Error err = co_await ReadFull(**st, out.data() + at, static_cast<size_t>(n));
    (*st)->Close();
    if (err) co_return err;
  }
  co_return std::move(out);
}

// Reads all requests of one batch in a single actor call and gives each its part. No request is
// resolved until the whole read has succeeded; every failure returns first.
core::Task<core::Error> SingleTenantFileCache::issueBatch(
    core::Context ctx, std::string actor_id,
    std::vector<batcher::BatchPtr<BatchableStreamRequests, BatchResult>> batches) {
  // Must precede batches[0], which has no element in an empty list.
  if (batches.empty()) {
    co_return xerrors::NewInvariantViolation(core::Error("issueBatch received zero batches"));
  }
  const BatchableStreamRequests& first = batches[0]->Request();
  getStreamAtMultiRequest all;
  for (const auto& b : batches) {
    const BatchableStreamRequests& r = b->Request();
    // One call carries one actor ID and one file description, both taken from the first request,
    // so a request that differs would be answered with another file's bytes.
    if (r.ActorID != first.ActorID) {
      co_return xerrors::NewInvariantViolation(
          core::Errorf("issueBatch received batches with different actorIDs: %s != %s",
                       first.ActorID, r.ActorID));
    }
    if (r.Bucket != first.Bucket) {
      co_return xerrors::NewInvariantViolation(core::Errorf(
          "issueBatch received batches with different buckets: %s != %s", first.Bucket, r.Bucket));
    }
    if (r.FileName != first.FileName) {
      co_return xerrors::NewInvariantViolation(
          core::Errorf("issueBatch received batches with different fileNames: %s != %s",
                       first.FileName, r.FileName));
    }
    // Unlike bucket and name, the file size is not part of the actor ID, so two callers that
    // disagree about it can meet under one key.
    if (r.FileSize != first.FileSize) {
      co_return xerrors::NewInvariantViolation(
          core::Errorf("issueBatch received batches with different fileSizes: %d != %d",
                       first.FileSize, r.FileSize));
    }
    // Ranges are appended as they come, neither sorted nor merged. Two callers wanting the same
    // range have it read twice, which keeps the cutting below a matter of adding up costs.
    all.Requests.insert(all.Requests.end(), r.Requests.begin(), r.Requests.end());
  }
  int64_t total = 0;
  for (const GetStreamAtRequest& r : all.Requests) total += r.EndOffset - r.StartOffset;
  std::string req = EncodeGetStreamAtMultiRequest(all);
  core::Result<std::shared_ptr<ReadCloser>> s = co_await invokeGetStreamAtMulti(
      ctx, actor_id, first.Bucket, first.FileName, first.FileSize, std::move(req));
  core::Result<std::string> bytes = core::Error("batch not read");
  if (s.ok()) {
    bytes = co_await readBatchedBytes(ctx, *s, total);
  } else {
    core::Error cause = s.error();
    // An ended context rules out the fallback, as in loadGroup.
    if (ctx.Err()) co_return cause;
    bytes = co_await readBatchFallback(ctx, first, all.Requests, std::move(cause));
  }
  if (!bytes.ok()) co_return bytes.error();
  auto buf = std::make_shared<std::string>(std::move(*bytes));
  int64_t at = 0;
  for (const auto& b : batches) {
    // The parts follow the order in which the requests were appended. Costs of 100, 50 and 30 give
    // [0, 100), [100, 150) and [150, 180).
    int64_t cost = b->Request().GetCost();
    // substr makes a copy, so each waiting caller's reader is built from bytes of its own and not
    // from a view into the shared buffer.
    b->Resolve(ivro::virtual_::NewBytesReader(
        buf->substr(static_cast<size_t>(at), static_cast<size_t>(cost))));
    at += cost;
  }
  co_return core::Error();
}

}  // namespace vt::filecache
