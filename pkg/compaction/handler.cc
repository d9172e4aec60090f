/*
 * Runs a compaction job as a chain of coroutine steps that pass one Job record along.
 * HandleStreamJob owns that record and its cleanup, while Run checks the input, plans, reserves
 * memory, opens streams, merges, closes the outputs and assembles the answer. Blocking bucket
 * calls go to the blocking I/O pool, and merge work goes in slices to the handler's own threads.
 * Two semaphores are shared by all jobs of a handler: one bounds the slices that run at once, the
 * other the estimated bytes held. Memory is taken before the first stream is opened and given back
 * after the last one is dropped.
 */
#include "pkg/compaction/handler.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

#include "pkg/core/sprintf.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/stream/pb/jobs.h"
#include "pkg/stream/segment/merger.h"
#include "pkg/stream/segment/streams.h"
#include "pkg/stream/segment/throughput_limiter.h"
#include "pkg/stream/segment/validations.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/weighted.h"

namespace vt::compaction {

namespace seg = stream::segment;
using agentpoolpb::CompactionJobInput;
using agentpoolpb::JobInput;
using agentpoolpb::JobOutput;
using core::Error;
using core::Result;
using core::Task;

namespace {

constexpr int64_t MiB = 1024 * 1024;
// Opens of input files in flight at once per job.
constexpr size_t kOpenConcurrency = 16;

// Zero and negative settings both become 4. The constructor sizes the thread pool and the slot
// semaphore from this one function, so the two counts agree.
int MergeThreads(const HandlerConfig& cfg) { return cfg.MergeThreads > 0 ? cfg.MergeThreads : 4; }

// Matches on the error's kind as well as on the two sentinel errors, so a cancellation is
// recognised in either form. CheckL0 uses it to tell an interrupted footer read from a broken
// file.
bool IsCanceled(const Error& err) {
  return core::Is(err, core::Kind::kCanceled) || core::Is(err, core::Kind::kDeadlineExceeded) ||
         core::Is(err, core::ErrCanceled()) || core::Is(err, core::ErrDeadlineExceeded());
}

}  // namespace

// Traced for a budget of 33,554,432: 932,067 keys need a capacity of 2,097,151, because 1,048,575
// slots hold only 917,504 at 7/8. The table takes 77,594,603 bytes, the old one 38,797,291 and the
// bitmaps 5,825,420, together 122,217,314, more than three times the budget itself.
int64_t KeySetBytes(int64_t budget) {
  // One slot: the 32-byte digest and the 4-byte insertion number, plus its control byte. The
  // table's capacity is a power of two minus one, filled to at most 7/8 of it; while it grows, the
  // old table of half the capacity is still held.
  constexpr int64_t kSlotBytes = 32 + 4 + 1;
  constexpr int64_t kGroupBytes = 16;
  // The budget counts only the 32-byte digest and the 4-byte number of a key, so the key count
  // comes from 36 bytes and not from the 37 of a slot.
  const int64_t keys = budget / 36;
  // Steps through 1, 3, 7, 15 and so on until 7/8 of the slots hold the keys. Below 8 slots the
  // integer division gives zero, so a tiny table counts as usable to its last slot.
  int64_t capacity = 1;
  while (capacity - capacity / 8 < keys) capacity = capacity * 2 + 1;
  const int64_t table = capacity * kSlotBytes + kGroupBytes;
  const int64_t old_table = (capacity / 2) * kSlotBytes + kGroupBytes;
  // Two bitmaps of insertion numbers: at most 2 bytes per number held and a small header for
  // each of the 65,536 containers that 32-bit numbers can fill.
  const int64_t bitmaps = 2 * (2 * keys + 65536 * 16);
  // The old table is included because the peak comes during growth, when both tables exist
  // together.
  return table + old_table + bitmaps;
}

namespace {

// Bytes a merge of this shape holds while it runs.
int64_t EstimateMergeBytes(size_t inputs, size_t used_outputs, bool compacted, int64_t buffer,
                           uint64_t page_size, int64_t part_size) {
  // Run opens the inputs of both passes before the merge begins, so the second pass adds to the
  // first instead of reusing its share. With 10 inputs a pass counts 32 MiB plus 2.5 MiB, and two
  // passes count 69 MiB.
  const int64_t passes = compacted ? 2 : 1;
  // Each pass reads pages of up to 16 MiB and decompresses them into a buffer as large.
  const int64_t per_pass = 2 * 16 * MiB + static_cast<int64_t>(inputs) * 256 * 1024;
  int64_t bytes = passes * per_pass;
  // Only outputs that receive a batch are charged, since the others get a NoWrites stream without
  // buffers. A part size below 8 MiB is still counted as 8 MiB.
  bytes += static_cast<int64_t>(used_outputs) *
           (2 * static_cast<int64_t>(page_size) + std::max<int64_t>(part_size, 8 * MiB));
  // The page-copying writer's scratch, or the compacted-topic writer's key set.
  bytes += compacted ? KeySetBytes(buffer) : 32 * MiB;
  return bytes;
}

// The write stream of an output that receives no batch: the merger writes nothing to it.
class NoWrites final : public blob::WriteCloseStream {
 public:
  // Reaching this means the plan and the merger disagree about which outputs are used, so it
  // reports an invariant violation with zero bytes written instead of dropping the data silently.
  stream::streamtypes::IOResult Write(const char*, size_t) override {
    return {0, xerrors::NewInvariantViolation(Error("cannot write to null write stream"))};
  }
  Error WriteByte(uint8_t) override {
    return xerrors::NewInvariantViolation(Error("cannot write to null write stream"));
  }
  // Succeeds because Run closes every entry of the outputs list without asking which ones are
  // real.
  Error Close() override { return {}; }
};

}  // namespace

// Everything one job holds; the handler's steps fill it in order.
struct Handler::Job {
  core::Context ctx;
  // Borrowed from the caller of HandleStreamJob, which must keep the job alive until the returned
  // task has finished; Assemble still reads the id and priority from it at the end.
  const JobInput* input = nullptr;
  std::shared_ptr<streamclient::StreamClient> client;
  CompactionJobInput in;  // a copy: the planner sorts its files
  bool compacted = false;
  bool l0 = false;
  bool vellumtide = false;
  // Stays 0 for a one-pass merge; for a compacted topic it limits the merger's buffer and also
  // feeds the key set part of the memory estimate.
  int64_t buffer = 0;
  std::unique_ptr<seg::Merger> merger;
  std::vector<seg::MergeOp> ops;
  // The same input files opened twice, one stream per file and pass, so that each pass reads from
  // its own position. The second list stays empty for a one-pass merge.
  std::vector<blob::ReadStreamPtr> first, second;
  bool has_second = false;
  size_t n_outputs = 0;
  // Indexed like the outputs. An entry of 0 marks an output for which no file was created, and
  // Assemble relies on that.
  std::vector<uint64_t> file_ids;
  std::vector<blob::WriteStreamPtr> outputs;
  std::vector<seg::WriteResult> results;
  logging::Logger logger;
  // Nonzero only once the semaphore has granted the share, so that a job which fails earlier gives
  // nothing back.
  int64_t held_bytes = 0;
};

std::shared_ptr<Handler> Handler::New(core::Context shutdown, ids::VirtualClusterID vcid,
                                      HandlerConfig cfg, const instrumentation::Scope& scope,
                                      blob::StorePtr store) {
  std::vector<logging::Attr> tags;
  tags.push_back(logging::StringAttr("module", "compaction_handler"));
  // The constructor is private, which std::make_shared could not call, so the object is created
  // here with new.
  return std::shared_ptr<Handler>(new Handler(std::move(shutdown), std::move(vcid), std::move(cfg),
                                              scope.WithLoggerTags(tags), std::move(store)));
}

// The initializers of the pool and the semaphores read the member cfg_, not the parameter, which
// has already been moved from. This works because cfg_ is declared before them in the class;
// moving its declaration below them would make them read an unconstructed object.
Handler::Handler(core::Context shutdown, ids::VirtualClusterID vcid, HandlerConfig cfg,
                 instrumentation::Scope scope, blob::StorePtr store)
    : shutdown_(std::move(shutdown)),
      vcid_(std::move(vcid)),
      cfg_(std::move(cfg)),
      scope_(std::move(scope)),
      store_(std::move(store)),
      pool_(std::make_unique<boost::asio::thread_pool>(MergeThreads(cfg_))),
      merge_slots_(MergeThreads(cfg_)),
      memory_(cfg_.MemoryBudgetBytes > 0 ? cfg_.MemoryBudgetBytes : kDefaultMemoryBudgetBytes) {
  if (cfg_.MinCompactionBufferBytes == 0) cfg_.MinCompactionBufferBytes = 33'554'432;
}

// Joining in the destructor body lets posted slices finish while the other members still exist; a
// last slice may still log through scope_ in CheckL0.
Handler::~Handler() { pool_->join(); }

Task<Result<JobOutput>> Handler::HandleStreamJob(
    core::Context ctx, const JobInput& job, std::shared_ptr<streamclient::StreamClient> client) {
  Job j;
  j.ctx = std::move(ctx);
  j.input = &job;
  j.client = std::move(client);
  j.in = job.compaction_job();
  j.logger = scope_.Logger().With("job_id", job.job_id());
  // Whatever ends the job, a throw included, its streams are dropped and its memory given back:
  // a share kept by a job that is gone would starve every later one.
  Result<JobOutput> r = Error("compaction job did not run");
  // The exception is stored because C++ does not allow co_await inside a catch handler, and the
  // cleanup below has to await. It is rethrown once the cleanup is done.
  std::exception_ptr thrown;
  try {
    r = co_await Run(j);
  } catch (...) {
    thrown = std::current_exception();
  }
  // Streams go first and the memory share second: releasing the share while their buffers are
  // still held would let another job start on memory that is not yet free.
  co_await CloseAll(j, r.ok() && !thrown);
  if (j.held_bytes > 0) memory_.Release(j.held_bytes);
  if (thrown) std::rethrow_exception(thrown);
  co_return r;
}

// Returns early on the first error and frees nothing itself. Whatever a step has put into the Job
// by then is cleaned up by HandleStreamJob, so new resources belong in the Job and not in locals
// here.
Task<Result<JobOutput>> Handler::Run(Job& j) {
  CompactionJobInput& in = j.in;
  if (in.files_size() == 0) co_return Error("cannot perform compaction with zero input files");
  const double throughput = stream::pb::MaxWriteThroughput(in);
  // A job without lane types gets them derived before the input check, so the check and Assemble
  // both see one filled list. Assemble reads an entry of it for each lane.
  if (in.output_lane_types_size() == 0) {
    for (streampb::LaneType t : stream::pb::OutputLaneTypes(in)) in.add_output_lane_types(t);
  }
  if (Error e = CheckCompactionInput(in, cfg_.InputBucketURLs)) co_return e;
  j.compacted = in.compaction_type() == agentpoolpb::COMPACTION_TYPE_COMPACTED;
  j.vellumtide = featureflags::vellumtideVCIs().Contains(vcid_.String());
  seg::FanInMergePlanner planner(j.logger, j.vellumtide);
  j.l0 = featureflags::EnableL0Metadata(vcid_.String());
  j.buffer = j.compacted ? stream::pb::CompactionBufferSize(in, cfg_.MinCompactionBufferBytes) : 0;

  seg::MergerOptions mo;
  mo.WriterOptions = seg::WriterOptions{
      j.l0 ? stream::streamtypes::kFileVersion2 : stream::streamtypes::kFileVersion1, throughput};
  mo.CompressionType = cfg_.CompressionType;
  mo.CompactedTopic = j.compacted;
  mo.MaxCompactionBufferSize = j.buffer;
  mo.Type = j.compacted ? seg::kMergerTypeTwoPass : seg::kMergerTypeOnePass;
  mo.EnableTenantSafetyGuardsAtCompaction = cfg_.EnableTenantSafetyGuardsAtCompaction;
  mo.EnableL0Metadata = j.l0;
  mo.Clock = cfg_.Clock;
  auto merger = seg::Merger::New(scope_.Logger(), vcid_, mo);
  if (!merger.ok()) co_return core::Errorf("could not create merger: %w", merger.error());
  j.merger = std::move(*merger);

  // The planner works on this copy and may reorder it. The order is written back below, because
  // OpenInputs opens streams by position in j.in and the merger must get them in the order that
  // was planned.
  std::vector<streampb::FileMetadata> files(in.files().begin(), in.files().end());
  std::vector<int32_t> lanes(in.output_lanes().begin(), in.output_lanes().end());
  const auto* move = in.has_compacted_topics_move() ? &in.compacted_topics_move() : nullptr;
  if (Error e = planner.Plan(files, lanes, in.output_lane_mapping_type(), move)) {
    co_return core::Errorf("compaction Plan failed, err: %w", e);
  }
  for (int i = 0; i < static_cast<int>(files.size()); ++i) *in.mutable_files(i) = files[i];
  j.ops = planner.Ops();

  // The output for moved compacted topics, if there is one, comes after the lanes: three lanes and
  // a move give four outputs, with the move at index 3. Assemble maps results back by the same
  // rule.
  j.n_outputs = static_cast<size_t>(in.output_lanes_size()) +
                (stream::pb::HasCompactedTopicsMove(in) ? 1u : 0u);
  std::vector<bool> used(j.n_outputs, false);
  size_t n_used = 0;
  for (const auto& op : j.ops) {
    // Checked here once, because the loop below, OpenOutputs and Assemble all use this index on
    // vectors without a check of their own.
    if (op.NewFileIndex >= j.n_outputs) {
      co_return xerrors::NewInvariantViolation(
          core::Errorf("merge op names output %d of %d", op.NewFileIndex, j.n_outputs));
    }
    // Counts distinct outputs, not operations: operations aimed at outputs 0, 0 and 2 give 2.
    if (!used[op.NewFileIndex]) ++n_used;
    used[op.NewFileIndex] = true;
  }
  const int64_t need =
      EstimateMergeBytes(files.size(), n_used, j.compacted, j.buffer,
                         seg::MergedPageSize(j.vellumtide), PartSizeHint(in, j.n_outputs));
  // A job that could never fit is refused rather than run on less memory than it takes.
  if (need > memory_.Size()) {
    co_return core::Errorf(
        "compaction job needs %d bytes of merge memory, more than the compaction memory budget "
        "of %d bytes",
        need, memory_.Size());
  }
  // The whole estimate is taken in one request before any stream is opened, so a job that waits
  // here holds no buffers and no part of the budget that another job may need.
  if (Error e = co_await memory_.Acquire(j.ctx, need)) {
    co_return core::Errorf("compaction waiting for merge memory: %w", e);
  }
  // Recorded directly after the grant, with no await or return between, so that every later exit
  // gives the share back.
  j.held_bytes = need;

  if (Error e = co_await OpenInputs(j, false)) {
    co_return core::Errorf("could not prepare streams for first pass: %w", e);
  }
  if (j.compacted) {
    if (Error e = co_await OpenInputs(j, true)) {
      co_return core::Errorf("could not prepare streams for second pass: %w", e);
    }
  }
  if (Error e = co_await OpenOutputs(j)) co_return e;

  seg::MergeOptions mopts;
  for (const auto& retention : in.tombstone_retention_nanos()) {
    mopts.TombstoneRetentionNanos[retention.first] = retention.second;
  }
  mopts.RetentionCutoffTime = core::WallTime(std::chrono::nanoseconds(in.retention_cutoff_time()));
  // The merge runs in slices on the handler's threads: each slice goes on until an output's
  // writer owes throughput tokens, and the job waits for them by timer between slices, holding
  // neither a thread nor a merge slot while it waits.
  std::vector<stream::streamtypes::ReadStream*> first;
  // These are plain pointers; ownership stays in the Job. The streams must outlive the last slice,
  // since CheckL0 reads the first set again after the merge.
  for (auto& s : j.first) first.push_back(s.get());
  std::optional<std::vector<stream::streamtypes::ReadStream*>> second;
  if (j.has_second) {
    second.emplace();
    for (auto& s : j.second) second->push_back(s.get());
  }
  std::vector<stream::streamtypes::WriteStream*> outs;
  for (auto& o : j.outputs) outs.push_back(o.get());
  // Captures locals by reference, which holds because Run stays suspended until the slice is over.
  // It moves the stream lists out, so it can be run only once.
  std::function<Error()> begin = [&j, &first, &second, &outs, mopts]() {
    return j.merger->Begin(j.ctx, j.ops, std::move(first), std::move(second), outs, mopts);
  };
  Task<Error> began = MergeSlice(j, std::move(begin));
  Error merge_err = co_await std::move(began);
  bool merged = false;
  // Each round first pays what Begin or the previous step left owing and only then asks for a
  // thread. An error from the wait or the step ends the loop, and merged turns true when Step
  // reports that nothing is left.
  while (!merge_err && !merged) {
    Task<Error> earned = AwaitThroughput(j);
    merge_err = co_await std::move(earned);
    if (merge_err) break;
    std::function<Error()> step = [&j, &merged]() -> Error {
      auto done = j.merger->Step(j.ctx);
      if (!done.ok()) return done.error();
      merged = *done;
      return Error();
    };
    Task<Error> stepped = MergeSlice(j, std::move(step));
    merge_err = co_await std::move(stepped);
  }
  if (!merge_err) {
    const bool l0 = j.l0;
    // The L0 check runs inside this slice because it reads input footers, which would otherwise
    // block the executor, and because it needs the input streams that CloseAll will close. It only
    // logs, so its outcome does not change the job's result.
    std::function<Error()> finish = [this, &j, l0]() -> Error {
      auto r = j.merger->Finish(j.ctx);
      if (!r.ok()) return r.error();
      j.results = std::move(*r);
      if (l0) CheckL0(j);
      return Error();
    };
    Task<Error> finished = MergeSlice(j, std::move(finish));
    merge_err = co_await std::move(finished);
  }
  // The footers' tokens too are earned before the outputs are closed into the bucket.
  if (!merge_err) {
    Task<Error> earned = AwaitThroughput(j);
    merge_err = co_await std::move(earned);
  }
  if (merge_err) co_return core::Errorf("compaction Merge failed, err: %w", merge_err);

  // Closing completes the uploads, one output after another on the blocking pool. The result is
  // assembled only after every close has succeeded, so it does not name a file whose close failed.
  for (size_t i = 0; i < j.outputs.size(); ++i) {
    blob::WriteCloseStream* w = j.outputs[i].get();
    auto close = [w]() { return w->Close(); };
    Error e = co_await core::RunBlockingIO(std::move(close));
    if (e) co_return core::Errorf("compaction Close failed (outputIdx:%d), err: %w", i, e);
  }
  Error err;
  JobOutput out = Assemble(j, &err);
  if (err) co_return err;
  co_return out;
}

// Takes a slot, runs the slice on the pool and returns the slot. Waiting happens in the semaphore
// under the job's context, so a canceled job can leave the line without occupying a thread.
Task<Error> Handler::MergeSlice(Job& j, std::function<Error()> slice) {
  if (Error e = co_await merge_slots_.Acquire(j.ctx, 1)) {
    co_return core::Errorf("waiting for a merge slot: %w", e);
  }
  // An allocation that fails inside the merge fails this job, never the agent.
  auto guarded = [slice = std::move(slice)]() -> Error {
    try {
      return slice();
    } catch (const std::bad_alloc& e) {
      return core::Errorf("out of memory while merging: %s", e.what());
    }
  };
  Task<Error> run = core::RunOnPool(*pool_, std::move(guarded));
  Error err;
  // Exceptions other than bad_alloc can still arrive through the await. They are held until the
  // slot is released, since a lost slot would lower the number of merges for the life of the
  // handler.
  std::exception_ptr thrown;
  try {
    err = co_await std::move(run);
  } catch (...) {
    thrown = std::current_exception();
  }
  merge_slots_.Release(1);
  if (thrown) std::rethrow_exception(thrown);
  co_return err;
}

Task<Error> Handler::AwaitThroughput(Job& j) {
  for (seg::ThroughputLimiter* limiter : j.merger->Limiters()) {
    // Read before the wait so that the error can state the debt as it stood when the wait began.
    const int64_t owed = limiter->Owed();
    Task<Error> earned = limiter->AwaitEarned(j.ctx);
    Error e = co_await std::move(earned);
    if (e) {
      co_return core::Errorf("error acquiring throughput limiter to write: %d bytes, err: %w", owed,
                             e);
    }
  }
  co_return Error();
}

// Up to 16 detached workers share one list of files: 40 files are opened by 16 workers, 5 files by
// 5. Results are stored by file index, so the order in which opens finish does not matter.
Task<Error> Handler::OpenInputs(Job& j, bool second) {
  // Shared with the opening tasks, which may outlive this call when the job's context ends
  // first; they then close what they opened late.
  struct Target {
    std::string bucket, key;
    uint64_t file_id = 0;
  };
  struct Shared {
    std::vector<Target> targets;
    std::vector<Result<blob::ReadStreamPtr>> opened;
    std::atomic<size_t> next{0};
    xsync::WaitGroup wg;
  };
  auto sh = std::make_shared<Shared>();
  const size_t n = static_cast<size_t>(j.in.files_size());
  const std::string vci = j.client->VirtualClusterID().String();
  sh->targets.resize(n);
  sh->opened.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const streampb::FileMetadata& f = j.in.files(static_cast<int>(i));
    const std::string* url = FindBucketURL(j.in, f.bucket_id());
    if (url == nullptr) {
      // The failure is stored at this file's index and its target keeps an empty key, which the
      // workers skip. The other files are still opened, and the error surfaces in the collecting
      // loop.
      sh->opened.emplace_back(xerrors::NewInvariantViolation(
          core::Errorf("compaction FindBucketURL failed for BucketID %d and buckets %v",
                       f.bucket_id(), BucketsText(j.in))));
      continue;
    }
    Target& t = sh->targets[i];
    t.bucket = *url;
    t.key = stream::segmentpath::Path(vci, f.file_id(), *url);
    t.file_id = f.file_id();
    // A placeholder keeps both vectors aligned. They reach full length before the first worker
    // starts, so the workers never cause a reallocation.
    sh->opened.emplace_back(Error("not opened"));
  }
  // Everything is passed as a parameter and nothing is captured. Parameters are copied into the
  // coroutine's frame, while captures would live in this local lambda, which may be gone before a
  // detached worker ends.
  auto worker = [](std::shared_ptr<Shared> sh, core::Context ctx,
                   blob::StorePtr store) -> Task<void> {
    for (;;) {
      // The atomic increment hands each index to exactly one worker, so writing to that index's
      // result needs no lock.
      const size_t i = sh->next.fetch_add(1);
      if (i >= sh->opened.size()) break;
      const Target t = sh->targets[i];
      if (t.key.empty()) continue;  // no bucket: refused above
      // This task is detached: what it let escape would stop the agent.
      auto open = [store, ctx, t]() -> Result<blob::ReadStreamPtr> {
        Result<blob::ReadStreamPtr> s = Error("not opened");
        try {
          s = store->GetStream(ctx, t.bucket, t.key);
        } catch (const std::bad_alloc& e) {
          s = core::Errorf("out of memory: %s", e.what());
        }
        if (!s.ok()) {
          return core::Errorf("compaction GetStream failed for FileID(%d), err: %w", t.file_id,
                              s.error());
        }
        return s;
      };
      sh->opened[i] = co_await core::RunBlockingIO(std::move(open));
    }
    sh->wg.Done();
  };
  const size_t workers = std::min(n, kOpenConcurrency);
  // All workers are counted before the first is spawned; otherwise a quick one could bring the
  // group to zero while others had yet to start.
  sh->wg.Add(static_cast<int64_t>(workers));
  for (size_t w = 0; w < workers; ++w) core::Spawn(worker(sh, j.ctx, store_));
  // The job's context ended while workers may still be writing results, so the list cannot be
  // touched here. A second detached task waits under a background context until they are done and
  // then closes what was opened; the shared pointer keeps the list alive for it.
  if (Error e = co_await sh->wg.Wait(j.ctx)) {
    auto close_late = [](std::shared_ptr<Shared> sh) -> Task<void> {
      const core::Context background;
      (void)co_await sh->wg.Wait(background);
      for (auto& s : sh->opened) {
        if (s.ok() && *s) (void)(*s)->Close();
      }
    };
    core::Spawn(close_late(sh));
    co_return core::Errorf("error opening input streams: %w", e);
  }
  // Streams that did open are moved into the Job even when another file failed, so that CloseAll
  // can close them. The error kept is the one with the lowest index.
  std::vector<blob::ReadStreamPtr>& dst = second ? j.second : j.first;
  Error first_err;
  for (size_t i = 0; i < n; ++i) {
    if (!sh->opened[i].ok()) {
      if (!first_err) {
        first_err = core::Errorf("WaitAllSlice: future at index: %d resolved with error: %w", i,
                                 sh->opened[i].error());
      }
      continue;
    }
    dst.push_back(std::move(*sh->opened[i]));
  }
  if (second) j.has_second = true;
  // All opens may succeed just as the context ends; this stops the job before it creates outputs.
  if (!first_err && j.ctx.IsDone()) first_err = j.ctx.Err();
  if (first_err) co_return core::Errorf("error opening input streams: %w", first_err);
  co_return Error();
}

// Goes through the outputs in turn and creates a file only for those named by an operation. The
// part size is computed as in Run's memory estimate, and the two have to stay equal for the
// reserved share to fit.
Task<Error> Handler::OpenOutputs(Job& j) {
  j.file_ids.assign(j.n_outputs, 0);
  j.outputs.resize(j.n_outputs);
  std::vector<bool> used(j.n_outputs, false);
  for (const auto& op : j.ops) used[op.NewFileIndex] = true;
  const int64_t part = PartSizeHint(j.in, j.n_outputs);
  const std::string vci = j.client->VirtualClusterID().String();
  std::shared_ptr<streamclient::FileIDQueue> ids;
  for (size_t i = 0; i < j.n_outputs; ++i) {
    // The file id stays 0 here, which tells Assemble that this output must come back empty.
    if (!used[i]) {
      j.outputs[i] = std::make_unique<NoWrites>();
      continue;
    }
    // Requested on the first used output, so a plan without operations takes no allocator. It is
    // given the handler's shutdown context, while each wait for an id ends with the job's own
    // context.
    if (!ids) ids = j.client->FileIDAllocator(shutdown_);
    auto id = co_await ids->Get(j.ctx);
    if (!id.ok()) co_return core::Errorf("compaction failed getting file ID: %w", id.error());
    j.file_ids[i] = *id;
    std::string key = stream::segmentpath::Path(vci, *id, cfg_.BucketURL);
    blob::PutStreamOptions opts;
    opts.PartSizeHint = part;
    blob::StorePtr store = store_;
    core::Context ctx = j.ctx;
    std::string bucket = cfg_.BucketURL;
    auto put = [store, ctx, bucket, key, opts]() {
      return store->PutStream(ctx, bucket, key, opts);
    };
    auto w = co_await core::RunBlockingIO(std::move(put));
    if (!w.ok()) {
      co_return core::Errorf("compaction PutStream failed (outputIdx:%d), err: %w", i, w.error());
    }
    j.outputs[i] = std::move(*w);
  }
  co_return Error();
}

// Runs for every job. After a success Run has already closed the outputs, and clearing them only
// frees them; input close errors are ignored because nothing more is read. It all happens on the
// blocking pool, as closing or dropping a stream may block.
Task<void> Handler::CloseAll(Job& j, bool success) {
  // A failed job uploads nothing: its write streams are dropped unclosed, which aborts the
  // upload, instead of being closed into partial files.
  auto drop = [&j, success]() {
    if (!success) j.outputs.clear();
    for (auto* v : {&j.second, &j.first}) {
      for (auto& s : *v) {
        if (s) (void)s->Close();
      }
      v->clear();
    }
    j.outputs.clear();
  };
  co_await core::RunBlockingIO(std::move(drop));
}

// Compares the L0 metadata gathered by the merger with the footers of the input files and logs the
// outcome. Returning early is harmless to the merge, whose results are already stored.
void Handler::CheckL0(Job& j) {
  const logging::Logger& log = scope_.Logger();
  const core::Context bg;
  std::vector<stream::streamtypes::ReadStream*> first;
  for (auto& s : j.first) first.push_back(s.get());
  auto footers = seg::ReadFooters(first);
  if (!footers.ok()) {
    // The context is checked too, since a read cut short by cancellation may come back as some
    // other error, and that should not be logged as an invariant violation.
    if (IsCanceled(footers.error()) || j.ctx.IsDone()) {
      log.Analytics(bg, "compaction L0Metadata skipped, because context was cancelled");
    } else {
      log.InvariantViolation(bg, "compaction ReadFooters failed", logging::Error(footers.error()));
    }
    return;
  }
  std::vector<streampb::FileMetadata> files(j.in.files().begin(), j.in.files().end());
  auto l0 = j.merger->GetL0Metadata();
  auto validated = seg::ValidateL0Metadata(files, *footers, l0);
  std::vector<logging::Attr> footer_versions, page_indexes;
  std::string versions, batch_first, page_first, min_indexes, outcomes, l0_text;
  for (const auto& f : *footers) {
    versions += std::to_string(f.version()) + " ";
    for (uint64_t v : f.batch_first_file_index()) batch_first += std::to_string(v) + " ";
    for (uint64_t v : f.page_first_file_index()) page_first += std::to_string(v) + " ";
  }
  // The per-file texts are built only for a failed validation. A bar ends each file's outcomes and
  // each metadata list, so that the flat strings can be matched up again.
  if (!validated.ok()) {
    for (const auto& f : files) {
      min_indexes += std::to_string(f.file_index_min()) + " ";
      for (int o : f.outcomes()) outcomes += std::to_string(o) + " ";
      outcomes += "| ";
    }
    for (const auto& list : l0) {
      for (const auto& m : list) l0_text += std::to_string(m.FirstFileIndex) + " ";
      l0_text += "| ";
    }
    log.NonPagingInvariantViolation(
        bg, "compaction ValidateL0Metadata failed", logging::Error(validated.error()),
        "is_compacted", j.compacted, "l0_metadata", l0_text, "file_min_indexes", min_indexes,
        "file_outcomes", outcomes, "footers_batch_first_indexes", batch_first,
        "footers_page_first_indexes", page_first, "footers_versions", versions);
    return;
  }
  log.Analytics(bg, "successful L0 Metadata validation", "input_level", j.in.level(),
                "pages_validated_with_l0_metadata", *validated, "footer_versions", versions,
                "footer_page_first_file_indexes", page_first);
}

// Builds the answer in memory only. Failure is reported through err, and Run then discards the
// partly filled output that is returned.
JobOutput Handler::Assemble(Job& j, Error* err) {
  const CompactionJobInput& in = j.in;
  JobOutput out;
  out.set_job_type(agentpoolpb::COMPACTION_JOB_TYPE);
  out.set_job_id(j.input->job_id());
  out.set_job_priority(j.input->job_priority());
  auto* result = out.mutable_compaction_result();
  auto* co = result->mutable_output();
  uint64_t index_min = 0, index_max = 0, ts_min = 0, ts_max = 0, input_size = 0;
  uint8_t level = 0;
  for (int i = 0; i < in.files_size(); ++i) {
    const auto& f = in.files(i);
    co->add_input_file_ids(f.file_id());
    // The ranges start from the first file because a minimum that started at 0 would stay there:
    // index minimums of 100 and 50 must give 50.
    if (i == 0) {
      index_min = f.file_index_min();
      index_max = f.file_index_max();
      ts_min = f.min_timestamp_nanos();
      ts_max = f.max_timestamp_nanos();
    }
    index_min = std::min(index_min, f.file_index_min());
    index_max = std::max(index_max, f.file_index_max());
    ts_min = std::min(ts_min, f.min_timestamp_nanos());
    ts_max = std::max(ts_max, f.max_timestamp_nanos());
    level = std::max(level, static_cast<uint8_t>(f.level()));
    input_size += f.uncompressed_size_hint();
  }
  co->set_bucket_url(cfg_.BucketURL);
  co->set_lane_generation(in.lane_generation());
  uint64_t output_size = 0;
  std::vector<int32_t> lanes(in.output_lanes().begin(), in.output_lanes().end());
  for (size_t i = 0; i < j.results.size(); ++i) {
    const seg::WriteResult& r = j.results[i];
    int32_t lane_id = -1;
    streampb::LaneType lane_type = streampb::LANE_TYPE_UNKNOWN;
    // With lanes 7 and 9 and a move, result 0 goes to lane 7, result 1 to lane 9 and result 2 to
    // the move's lane. A further result, or a third one without a move, is an error.
    if (i < lanes.size()) {
      lane_id = lanes[i];
      lane_type = static_cast<streampb::LaneType>(in.output_lane_types(static_cast<int>(i)));
    } else if (i == lanes.size() && in.has_compacted_topics_move()) {
      lane_id = in.compacted_topics_move().compacted_topics_output_lane_id();
      lane_type = streampb::LANE_TYPE_COMPACTED;
    } else {
      *err = core::Errorf("failed to find outputLaneID for result %d, err: %w", i,
                          xerrors::NewInvariantViolation(Error(
                              "unable to map outputLaneID because CompactedTopicsMove missing")));
      return out;
    }
    if (r.EmptyOutput) {
      // An empty result with a real id would mean that a file was created which the output does
      // not list, so the job fails instead of skipping it.
      if (j.file_ids[i] != 0) {
        *err = xerrors::NewInvariantViolation(
            Error("this result is empty, it should have been detected earlier and we should not "
                  "have created a file for it"));
        return out;
      }
      continue;
    }
    const seg::FileMetadata& m = r.FileMetadata;
    streampb::FileMetadata* md = co->add_output_file_metadatas();
    md->set_file_id(j.file_ids[i]);
    md->set_index_offset(r.FooterWriteResult.Offset);
    md->set_index_length(r.FooterWriteResult.Length);
    md->set_uncompressed_size_hint(m.UncompressedSizeHint);
    // The five lists run in parallel: position k in each describes the same stream and shard, so
    // they must have equal lengths.
    for (size_t k = 0; k < m.StreamIDs.size(); ++k) {
      md->add_stream_ids(m.StreamIDs[k]);
      md->add_shard_ids(m.ShardIDs[k]);
      md->add_counts(m.Counts[k]);
      md->add_offsets(m.Offsets[k]);
      md->add_uncompressed_size_hints(m.UncompressedSizeHints[k]);
    }
    // One above the highest input level, so inputs at levels 0 and 1 give outputs at level 2.
    md->set_level(static_cast<uint8_t>(level + 1));
    // Every output gets the index and time range of all inputs together, not the narrower range of
    // the batches that it received.
    md->set_file_index_min(index_min);
    md->set_file_index_max(index_max);
    md->set_min_timestamp_nanos(ts_min);
    md->set_max_timestamp_nanos(ts_max);
    md->set_lane_id(lane_id);
    md->set_lane_type(lane_type);
    output_size += m.UncompressedSizeHint;
  }
  co->set_empty_output(j.ops.empty());
  // Again parallel lists, one entry per operation. The output index is turned into a file id here,
  // which is nonzero-checked nowhere but was assigned in OpenOutputs for each output that an
  // operation names.
  for (const seg::MergeOp& op : j.ops) {
    co->add_stream_ids(op.StreamID);
    co->add_shard_ids(op.ShardID);
    co->add_offsets(op.Offset);
    co->add_counts(op.Count);
    co->add_old_file_ids(op.OldFileID);
    co->add_new_file_ids(j.file_ids[op.NewFileIndex]);
    co->add_new_batch_indexes(op.NewBatchIndex);
    co->add_uncompressed_size_hints(op.UncompressedSizeHint);
  }
  result->set_uncompressed_input_size(input_size);
  result->set_uncompressed_output_size(output_size);
  return out;
}

}  // namespace vt::compaction
