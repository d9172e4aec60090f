// The upload task of a flushed file and the commit loop of the produce batcher.

#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/batcher/batcher.h"
#include "pkg/stream/batcher/mem_file.h"
#include "pkg/stream/pb/stream_error.h"
#include "pkg/stream/segment/throughput_limiter.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "pkg/xerrors/invariant.h"

namespace vt::stream::batcher {

using internal::MemFile;

namespace {

// Adapts an upload's plain error to the Result<bool> that the retrier works with; the value true
// only marks success and carries no data.
core::Task<core::Result<bool>> UploadAttemptResult(core::Task<core::Error> attempt) {
  core::Error err = co_await std::move(attempt);
  if (err) co_return err;
  co_return true;
}

}  // namespace

core::Task<core::Error> Batcher::UploadAttempt(std::shared_ptr<Batcher> self, core::Context ctx,
                                               std::string key,
                                               std::shared_ptr<PooledFileBytes> bytes,
                                               int64_t part_size_hint) {
  // The use is counted before the store sees the bytes, because the store closes it on its own and
  // a close without a counted use stops the process.
  bytes->IncRefCount();
  std::string bucket = self->cfg_.BucketURL;
  std::shared_ptr<FileBytes> value = bytes;
  core::Error err = co_await self->store_->PutBytes(
      std::move(ctx), std::move(bucket), std::move(key), std::move(value), part_size_hint);
  if (err) co_return core::Errorf("PutBytes failed, err: %w", err);
  co_return core::Error();
}

// Takes one flushed file through file ID, encoding, throughput wait and upload, then hands it on
// with TransitionSequence or ends it with TransitionFailed. The shared pointers taken by value
// keep the batcher and the file alive across every suspension.
core::Task<void> Batcher::FlushAsync(std::shared_ptr<Batcher> self, core::Context ctx,
                                     std::shared_ptr<MemFile> f) {
  core::Clock& clock = self->clock_;
  const core::TimePoint start = clock.Now();
  core::Duration new_file_dur{0}, write_to_dur{0};
  uint64_t file_id = 0;
  segment::WriteResult wr;
  core::Error err;

  {
    const Statistics s = self->Stats();
    std::vector<logging::Attr> attrs;
    attrs.push_back(logging::Int64Attr("inflight_byte_count", s.InflightByteCount));
    attrs.push_back(logging::Int64Attr("inflight_records", s.InflightRecords));
    attrs.push_back(logging::Int64Attr("inflight_client_batches", s.InflightClientBatches));
    attrs.push_back(logging::Int64Attr("inflight_files", s.InflightFiles));
    f->AppendAttrs(std::move(attrs));
  }
  // One deadline spans all the steps below, so time spent waiting for the file ID or the limiter
  // leaves less for the upload.
  auto p = core::WithTimeout(ctx, self->cfg_.FlushTimeout, clock);
  core::Context step = p.first;
  core::CancelFunc cancel_step = p.second;

  // Runs a single pass; the loop exists so that a failing step can break to the shared tail, which
  // cancels the context and records the timings.
  for (bool once = true; once; once = false) {
    const core::TimePoint id_start = clock.Now();
    core::Result<uint64_t> id = co_await self->client_->NextFileID(step);
    new_file_dur = clock.Since(id_start);
    if (!id.ok()) {
      err = core::Errorf("error getting allocated file ID: %w", id.error());
      break;
    }
    file_id = *id;
    std::string key =
        segmentpath::Path(self->client_->VirtualClusterID(), file_id, self->cfg_.BucketURL);

    segment::Builder* builder;
    {
      // The lock covers only the read of the pointer; the encoding below uses the builder without
      // it, so the run loop is not held up.
      std::lock_guard lock(f->mu);
      builder = f->builder_.get();
    }
    const int64_t part_size_hint = builder->EstimatedSizeBytes();
    {
      std::vector<logging::Attr> attrs;
      attrs.push_back(logging::Int64Attr("part_size_hint", part_size_hint));
      attrs.push_back(logging::StringAttr("file_key", key));
      f->AppendAttrs(std::move(attrs));
    }
    const core::TimePoint write_start = clock.Now();

    std::unique_ptr<FileBuffer> buf = self->buffer_pool_->Get();
    buf->data.clear();
    // Reserving the estimate up front avoids repeated regrowth while the file is written; a low
    // estimate only costs a reallocation.
    buf->data.reserve(static_cast<size_t>(part_size_hint));
    FileBuffer* raw = buf.get();
    segment::WriteResult* wr_out = &wr;
    // The raw pointers stay valid because this coroutine's frame owns the buffer and the write
    // result, and it stays suspended until the blocking call has ended.
    auto write = [builder, raw, wr_out, step] {
      streamtypes::StringWriteStream out(&raw->data);
      return builder->WriteTo(step, &out, wr_out);
    };
    core::Error werr = co_await core::RunBlocking(std::move(write));
    if (!werr) {
      // The file's bytes wait here, by timer, for the throughput its writing reserved.
      segment::ThroughputLimiter& limiter = builder->throughput_limiter();
      // Read before the wait, so that the error text can give the amount owed when the wait began.
      const int64_t owed = limiter.Owed();
      core::Task<core::Error> earned = limiter.AwaitEarned(step);
      core::Error lerr = co_await std::move(earned);
      if (lerr) {
        werr = core::Errorf("error acquiring throughput limiter to write: %d bytes, err: %w", owed,
                            lerr);
      }
    }
    if (werr) {
      // No PooledFileBytes owns the buffer yet, so it is put back by hand. Past this branch the
      // wrapper returns it, and a second Put here would be wrong.
      self->buffer_pool_->Put(std::move(buf));
      write_to_dur = clock.Since(write_start);
      err = core::Errorf("failed writing records to buffer, err: %w", werr);
      break;
    }

    auto bytes = std::make_shared<PooledFileBytes>(std::move(buf), self->buffer_pool_);
    // Named, not temporaries: GCC 12 mishandles temporaries in a co_await expression.
    xretry::FastRetrier<bool>::Attempt attempt =
        [self, key, bytes, part_size_hint](core::Context c) -> core::Task<core::Result<bool>> {
      return UploadAttemptResult(UploadAttempt(self, c, key, bytes, part_size_hint));
    };
    std::function<void(bool)> discard = [](bool) {};
    // Without this signal the buffer would never return to the pool, even with every use closed.
    std::function<void()> on_complete = [bytes] { bytes->MarkRetrierDone(); };
    core::Result<bool> up = co_await self->fast_retry_->DoCtx(
        step, std::move(attempt), std::move(discard), std::move(on_complete));
    // Covers encoding, throughput wait and upload together, but not the file ID request, which is
    // timed apart.
    write_to_dur = clock.Since(write_start);
    if (!up.ok()) {
      err = core::Errorf("fastRetry failed, err: %w", up.error());
      break;
    }
  }
  cancel_step();

  {
    // Stored before either transition, so the timings are in place when the file ends.
    std::lock_guard lock(f->mu);
    f->flush_start_ = start;
    f->write_to_dur_ = write_to_dur;
    f->new_file_dur_ = new_file_dur;
  }
  if (err) {
    f->TransitionFailed(core::Errorf("flushAsync failed, err: %w", err));
    // The upload is over, so nothing uses the failed file's builder any more.
    std::unique_ptr<segment::Builder> builder;
    {
      std::lock_guard lock(f->mu);
      // The lock was released after the transition, so the state is checked again; a file in
      // another state keeps its builder.
      if (f->state_ == MemFileState::kFailed) builder = std::move(f->builder_);
    }
    self->ReturnBuilder(std::move(builder));
    co_return;
  }
  const auto nanos = static_cast<uint64_t>(clock.WallNow().time_since_epoch().count());
  f->TransitionSequence(file_id, nanos, std::move(wr));
}

// Runs one commit at a time. Lists that arrive during a commit wait in the channel and are then
// merged in arrival order: waiting lists of 2, 1 and 1 files become one request with 4 entries.
// The loop ends when Receive gives an error.
core::Task<void> Batcher::RunCommit(std::shared_ptr<Batcher> self, core::Context ctx) {
  for (;;) {
    auto r = co_await self->commit_ch_.Receive(ctx);
    if (!r.ok()) co_return;
    FileList files = std::move(*r);
    while (auto more = self->commit_ch_.TryReceive()) {
      files.insert(files.end(), more->begin(), more->end());
    }
    co_await self->Commit(ctx, std::move(files));
  }
}

// Commits the files in one call and ends them from its answer. Position is the only link between
// them: request entry, error and response i all belong to files[i], so the list must keep its
// order throughout.
core::Task<void> Batcher::Commit(core::Context ctx, FileList files) {
  auto req = std::make_shared<streampb::PutFileBatchRequest>();
  for (const auto& f : files) {
    f->FillPutFileRequest(cfg_.BucketURL, req->add_requests());
  }
  const core::TimePoint start = clock_.Now();
  core::Result<streampb::PutFileBatchResponse> resp = co_await client_->PutFileBatch(ctx, req);
  const core::Duration took = clock_.Since(start);
  // The call failed as a whole, so there are no per-file answers and every file gets the same
  // error.
  if (!resp.ok()) {
    const core::Error err = core::Errorf("PutFileBatch failed, err: %w", resp.error());
    for (const auto& f : files) f->TransitionFailed(err);
    co_return;
  }
  const streampb::PutFileBatchResponse& br = *resp;
  const auto n = static_cast<int>(files.size());
  // Must come before any indexing by i below. With 3 files and 2 entries in both lists, the errors
  // are reported first: expected 3 actual 2.
  if (br.errors_size() != n || br.responses_size() != n) {
    const bool errors = br.errors_size() != n;
    for (const auto& f : files) {
      f->TransitionFailed(xerrors::NewInvariantViolation(
          errors ? core::Errorf("batchResp mismatched number of errors, expected %d actual %d", n,
                                br.errors_size())
                 : core::Errorf("batchResp mismatched number of responses, expected %d actual %d",
                                n, br.responses_size())));
    }
    co_return;
  }
  // Set before the transitions below end the files; each file gets the duration of the whole call.
  for (const auto& f : files) f->SetPutFileDuration(took);
  // The offsets of every committed file are assigned on the blocking pool (they sort a whole
  // file's records), without any file's lock, so the run loop never waits on them.
  using Assigned = core::Result<std::vector<segment::OffsetAssignment>>;
  // A null builder marks a job to skip, and the result starts as an error so that an unassigned
  // job cannot pass for a success.
  struct Job {
    segment::Builder* builder = nullptr;
    const streampb::PutFileResponse* resp = nullptr;
    Assigned result{core::Error("not assigned")};
  };
  // The closure shares ownership of the jobs, while their response pointers reach into the answer
  // held by this suspended frame. The vector has its full size from the start, so index i matches
  // files[i].
  auto jobs = std::make_shared<std::vector<Job>>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (br.errors(i).code() != 0) continue;
    (*jobs)[i].builder = files[i]->BuilderForCommit();
    (*jobs)[i].resp = &br.responses(i);
  }
  auto assign = [jobs] {
    for (Job& j : *jobs) {
      if (j.builder != nullptr) j.result = internal::AssignCommittedOffsets(j.builder, *j.resp);
    }
  };
  co_await core::RunBlocking(std::move(assign));
  // Successes go first: once the run loop sees a file of this call failed it fails every file
  // behind it, and a file the control plane committed must not be reported failed.
  for (int i = 0; i < n; ++i) {
    // The result may itself be an error from assigning the offsets; TransitionSuccess takes both
    // cases.
    if ((*jobs)[i].builder != nullptr) files[i]->TransitionSuccess(std::move((*jobs)[i].result));
  }
  // With codes 0, 5, 0 the loop above ends files 0 and 2 first, and only then does this one fail
  // file 1.
  for (int i = 0; i < n; ++i) {
    if (br.errors(i).code() != 0) {
      // Wrapping with %w keeps the item's error in the chain, where a later search for its record
      // can reach it.
      files[i]->TransitionFailed(
          core::Errorf("batchResp contained err: %w", pb::NewItemStreamError(br.errors(i))));
    }
  }
}

}  // namespace vt::stream::batcher
