/*
 * Answers Kafka fetch requests by repeating attempts until one reads data, the client's wait ends
 * or the entries have all failed. An attempt resolves and authorizes the topics, looks up the
 * pointers of the valid partitions, plans one read per partition with something to read, starts
 * some of them early and gathers the results in request order. The steps share an Attempt, whose
 * entries, answers and jobs are matched by position, so their order must not change. Bytes are
 * charged to a limiter shared by the attempts, and the charge leaves with the answer. Finished
 * reads also start the read of what follows, for the client's next fetch.
 */
#include "pkg/kafka/agent/fetch/handler.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include "pkg/acls/model.h"
#include "pkg/client/library.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/ids.h"
#include "pkg/kafka/agent/fetch/next_reads.h"
#include "pkg/kafka/agent/fetch/shared_lookups.h"
#include "pkg/kafka/utils/requests.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/proto_value.h"
#include "pkg/logging/stage_timer.h"
#include "pkg/ratelimit/ratelimiter.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/wait.h"

namespace vt::kafka::agent::fetch {

namespace {

// The items of a container as a list of log values, each made by `one`.
template <class Items, class F>
logging::Value ListValue(const Items& items, F&& one) {
  std::vector<logging::Value> list;
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(one(item));
  return logging::ValuesValue(std::move(list));
}

logging::Value SummaryValue(const std::vector<FetchSummary>& summary) {
  return ListValue(summary, [](const FetchSummary& s) {
    return logging::Value::Group(
        {logging::StringAttr("stream", s.stream), logging::Int64Attr("shard", s.shard),
         logging::Int64Attr("offset", s.offset), logging::Int64Attr("records", s.records)});
  });
}

logging::Value PartitionsWithErrorValue(const std::map<TopicPartition, types::KafkaError>& failed) {
  return ListValue(failed, [](const auto& entry) {
    const auto& [tp, err] = entry;
    return logging::Value::Group({logging::StringAttr("topic", *tp.topic),
                                  logging::Int64Attr("partition", tp.partition),
                                  logging::StringAttr("error", err.Error())});
  });
}

// "[1 2 ... 16]": the topic ID's bytes in decimal.
std::string TopicIDText(const kafkaproto::Uuid& id) {
  std::string s = "[";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += std::to_string(id[i]);
  }
  s.push_back(']');
  return s;
}

logging::Value TopicEntryValue(const kafkaproto::FetchRequest::FetchTopic& t) {
  return logging::Value::Group(
      {logging::StringAttr("Topic", t.Topic),
       logging::StringAttr("TopicID", TopicIDText(t.TopicId)),
       logging::Attr("Partitions",
                     ListValue(t.Partitions, [](const kafkaproto::FetchRequest::FetchPartition& p) {
                       return logging::Value::Group(
                           {logging::Int64Attr("Partition", p.Partition),
                            logging::Int64Attr("CurrentLeaderEpoch", p.CurrentLeaderEpoch),
                            logging::Int64Attr("FetchOffset", p.FetchOffset),
                            logging::Int64Attr("LastFetchedEpoch", p.LastFetchedEpoch),
                            logging::Int64Attr("LogStartOffset", p.LogStartOffset),
                            logging::Int64Attr("PartitionMaxBytes", p.PartitionMaxBytes)});
                     }))});
}

logging::Value ForgottenTopicsValue(
    const std::vector<kafkaproto::FetchRequest::ForgottenTopic>& topics) {
  return ListValue(topics, [](const kafkaproto::FetchRequest::ForgottenTopic& t) {
    std::vector<int64_t> parts(t.Partitions.begin(), t.Partitions.end());
    return logging::Value::Group({logging::StringAttr("Topic", t.Topic),
                                  logging::StringAttr("TopicID", TopicIDText(t.TopicId)),
                                  logging::Attr("Partitions", logging::Int64sValue(parts))});
  });
}

// Names an attempt in its stage timings.
int64_t NextTraceID() {
  // Numbers start at 1, which leaves 0 for attempts whose stage timer is off. Relaxed order is
  // enough, as the value only has to be unique.
  static std::atomic<int64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Goes by the text because a cancellation reaches this point wrapped in another error's message,
// such as "error fetching records from storage: context canceled". Wrapping code has to keep those
// words for the retry loop and the metrics to recognise it.
bool IsCancellation(const types::KafkaError& e) {
  const std::string text = e.Error();
  return text.find("context canceled") != std::string::npos ||
         text.find("context deadline exceeded") != std::string::npos;
}

// One partition read that runs at most once, in whichever task reaches it first: a task the
// prefetch started, or the gathering itself.
struct ReadJob {
  std::shared_ptr<const PartitionReadRequest> read;
  // Filled in by FetchAttemptOnce after planning and before the first Pump, because RunJob hands
  // it to the read.
  core::Context ctx;
  // Expected bytes of this read; Pump adds it up to decide when enough has been started early.
  int64_t estimate = 0;
  NextReadKey key;
  // The read made ahead for this partition by the last fetch, when the lookup agreed with it.
  std::shared_ptr<NextRead> ahead;
  // Where the read of the stretch after this one is started, with its budget.
  std::shared_ptr<NextReads> nexts;
  std::shared_ptr<FetchLimiter> budget;
  std::atomic<bool> started{false};
  core::Event done;
  PartitionReadOutcome outcome;  // written once, before done fires
  // The offset the stretch after this one is read from once it is looked up, with the
  // stretches of the attempt's other partitions (NextReads::StartAfterLookup); before done.
  std::optional<int64_t> lookupAfter;

  bool Started() const { return started.load(); }
};

// The lookup bounds the read at a stop offset (the last stable offset of a READ_COMMITTED
// fetch) at or before the fetch offset: its pointers hold nothing readable from there yet.
bool StopsAtOrBefore(const streampb::GetRecordsResponse& r, int64_t fetch_offset) {
  // A stop of 0 means the lookup set none. The sign is checked before the cast, since -1 would
  // turn into the largest unsigned value and lie beyond every stop. With a stop of 50, a fetch at
  // 50 has nothing to read and a fetch at 49 still has one offset.
  return r.stop_at_offset() != 0 && fetch_offset >= 0 &&
         r.stop_at_offset() <= static_cast<uint64_t>(fetch_offset);
}

// A READ_COMMITTED read ends at the last stable offset, which the lookup gives as its stop when
// a transaction is still open below the high watermark: the answer names that, not the high
// watermark beyond it.
void BoundLastStableOffset(const streampb::GetRecordsResponse& r, bool committed,
                           kafkaproto::FetchResponse::PartitionData* p) {
  // Leaves the answer alone when it carries an error, when there is no stop, or when the stable
  // offset is negative; the last check also keeps the cast below meaningful. With a stable offset
  // of 120, a stop of 100 lowers it to 100, while a stop of 130 changes nothing.
  if (!committed || p->ErrorCode != 0 || r.stop_at_offset() == 0 || p->LastStableOffset < 0) {
    return;
  }
  if (r.stop_at_offset() < static_cast<uint64_t>(p->LastStableOffset)) {
    p->LastStableOffset = static_cast<int64_t>(r.stop_at_offset());
  }
}

// Takes the read made ahead when it ended with records and they fit the attempt's byte budget;
// its watermarks become those of this fetch's lookup.
core::Task<bool> AdoptAhead(const std::shared_ptr<ReadJob>& job) {
  NextRead& ahead = *job->ahead;
  // The read may still be running, so it is awaited under this job's context. An error from the
  // wait counts only if the read has not finished in the meantime.
  if (!ahead.done.IsSet()) {
    core::Error err = co_await xsync::AwaitEvent(ahead.done, job->ctx);
    if (err && !ahead.done.IsSet()) co_return false;
  }
  FetchEncodeResult& res = ahead.outcome.result;
  AggregateFetchState& agg = *job->read->agg;
  // A read that did its own lookup knows its pointers only once it is done, so they are compared
  // with this fetch's lookup here. Without recorded pointers there is nothing to compare, and the
  // read is refused.
  if (ahead.lookedUp &&
      (!ahead.used || !NextReadAgrees(*ahead.used, *job->read->resp, job->key.offset))) {
    co_return false;
  }
  // A read that just fits is taken: with 100 bytes left, a read of 100 is adopted and one of 101
  // is refused. After a refusal RunJob reads the partition again under this attempt's own limits.
  if (ahead.outcome.err || !res.HasData() ||
      agg.remainingTotalBytes() < res.readTotalUncompressedBytes) {
    co_return false;
  }
  // The bytes were read outside this attempt's totals, so they are entered here as if the attempt
  // had read them itself.
  agg.decRemainingTotalBytes(res.readTotalUncompressedBytes);
  agg.incReadTotalUncompressedBytes(res.readTotalUncompressedBytes);
  agg.incReadTotalCompressedBytes(res.readTotalCompressedBytes);
  Watermarks w = WatermarksOf(job->read->resp->extended_shard_info());
  res.partitionResp.HighWatermark = w.high;
  // Set to the high watermark first; for a READ_COMMITTED fetch, Gather lowers it through
  // BoundLastStableOffset when the lookup gave a stop.
  res.partitionResp.LastStableOffset = w.high;
  res.partitionResp.LogStartOffset = w.logStart;
  job->outcome = std::move(ahead.outcome);
  co_return true;
}

// The consumer asks for what follows next as soon as it has this answer: reading it starts the
// moment this read is done, while the other partitions are gathered and the answer is written.
void StartNextRead(ReadJob& job) {
  const FetchEncodeResult& res = job.outcome.result;
  if (!job.nexts || job.outcome.err || !res.HasData()) return;
  // The offset right after the batch: base offset 103 with last delta 2 covers 103 to 105, so the
  // next read starts at 106.
  const int64_t after = res.partitionBatch.base_offset + res.partitionBatch.last_offset_delta + 1;
  // A stretch that needs a new lookup is only noted here. FetchAttemptOnce collects the noted ones
  // after gathering and passes them to StartAfterLookup together.
  if (job.nexts->NeedsLookup(*job.read, after)) {
    job.lookupAfter = after;
    return;
  }
  job.nexts->StartAfter(job.key, *job.read, after, job.budget);
}

core::Task<void> RunJob(std::shared_ptr<ReadJob> job) {
  // The exchange lets one caller through. A later caller returns at once, although the read may
  // still be running, so whoever needs the outcome must wait for done as WaitJob does.
  if (job->started.exchange(true)) co_return;
  logging::StageTimer timer;
  auto attrs = [&job] {
    return std::vector<logging::Attr>{
        logging::Int64Attr("partition", job->read->req.Partition),
        logging::Int64Attr("fetch_offset", job->read->req.FetchOffset),
        logging::Int64Attr("bytes",
                           static_cast<int64_t>(job->outcome.result.partitionBuffer.size()))};
  };
  if (job->ahead) {
    auto adopting = AdoptAhead(job);
    const bool adopted = co_await std::move(adopting);
    if (!adopted) {
      // Dropping the pointer does two things: the block below reads the partition afresh, and
      // Gather does not keep the budget of a read that the answer did not use.
      job->ahead->cancel();
      job->ahead.reset();
    }
    timer.Done(job->ctx, adopted ? "partition_read_made_ahead" : "partition_read_ahead_refused",
               attrs);
  }
  if (!job->ahead) {
    auto read = FetchAndEncodePartition(job->ctx, job->read);
    job->outcome = co_await std::move(read);
    timer.Done(job->ctx, "partition_read", attrs);
  }
  // Must come before done is set. Afterwards the gathering may move the batch out of the outcome,
  // and FetchAttemptOnce relies on lookupAfter being final once done is set.
  StartNextRead(*job);
  job->done.Set();
}

// RunJob on a task of its own from the executor's queue: a task started from another runs on
// the starter's thread up to its first wait, so the attempt that starts many reads would do
// the first steps of each (footers, the file cache's first ranged reads) one after another.
core::Task<void> RunJobQueued(std::shared_ptr<ReadJob> job) {
  co_await ResumeQueued();
  co_await RunJob(std::move(job));
}

// Runs the read here unless it already started, then waits for it under ctx.
core::Task<core::Error> WaitJob(std::shared_ptr<ReadJob> job, core::Context ctx) {
  // Does the read on this task if Pump has not started it; otherwise it returns at once and the
  // wait below covers the task that is doing it.
  co_await RunJob(job);
  if (job->done.IsSet()) co_return core::Error();
  core::Error err = co_await xsync::AwaitEvent(job->done, ctx);
  // A finished read wins over a wait that was cancelled at the same moment, so its data is not
  // thrown away.
  if (job->done.IsSet()) co_return core::Error();
  co_return err;
}

struct CancelOnExit {
  explicit CancelOnExit(core::CancelFunc f) : fn(std::move(f)) {}
  // Runs on each way out of the scope, early co_return included, so the context and its timer do
  // not outlive the work done under them.
  ~CancelOnExit() { fn(); }
  core::CancelFunc fn;
};

core::Task<core::Result<std::vector<std::shared_ptr<const streampb::GetRecordsResponse>>>>
LookupAhead(std::shared_ptr<SharedPointerLookups> lookups, core::Context ctx,
            std::vector<streampb::GetRecordsBatchRequest::Stream> streams) {
  // Sent at once, as the lookups of a consumer working through a backlog are.
  auto asking = lookups->Lookup(std::move(ctx), std::move(streams), true);
  core::Result<SharedLookupAnswer> got = co_await std::move(asking);
  if (!got.ok()) co_return got.error();
  co_return std::move(got->answers);
}

// A requested partition: the index of its lookup answer, or the error it failed with before
// the lookup.
struct PlannedPartition {
  int64_t answer = -1;
  std::optional<types::KafkaError> err;
};

// The attempt's budget together with the reads made ahead that its answer took.
struct BudgetHolds {
  std::shared_ptr<FetchBudgetHold> own;
  std::vector<std::shared_ptr<void>> taken;
};

}  // namespace

// The state of one attempt, shared by its steps.
struct FetchHandler::Attempt {
  FetchClientRequest req;
  FetchStatistics stats;
  // The reads take their bytes through this; the hold below is what gives them back.
  std::shared_ptr<FetchRequestLimiter> limiter;
  std::shared_ptr<FetchBudgetHold> budget;
  std::shared_ptr<AggregateFetchState> agg;
  ClusterState cluster;
  std::vector<streampb::GetRecordsBatchRequest::Stream> streams;
  std::vector<std::shared_ptr<const streampb::GetRecordsResponse>> answers;
  // What the lookup saw of the partitions. It goes out with the outcome, and the retry loop
  // watches these for new records.
  std::vector<SeenPartition> seen;
  // Per requested partition, in request order. A request may list one partition more than
  // once, so an entry is known by its place, not by its topic and partition.
  std::vector<PlannedPartition> entries;
  // One read per partition with pointers, in request order.
  std::vector<std::shared_ptr<ReadJob>> plan;
  // By answer index; empty for an answer without pointers.
  std::vector<std::shared_ptr<ReadJob>> jobs;
  std::vector<int64_t> estimates;
  // Reading ahead: a read starts whenever a token is free, until the estimates started pass
  // 80 % of MaxBytes or 16 MiB; the gathering gives a token back after each successful read.
  int64_t concurrency = 1;
  size_t started = 0;
  // Counts the tokens in use, not the free ones: Pump adds one per read it starts, and Gather
  // takes one off to make room for the next.
  int64_t tokens = 0;
  // Only grows. Finished reads are not subtracted, so the cap limits what one attempt starts early
  // in total, not what is in flight.
  int64_t started_bytes = 0;
  bool prefetch_done = false;
  int64_t prefetch_cap = 0;
  std::unique_ptr<kafkaproto::FetchResponse> resp;
  // Own the bytes that the Records views in resp point into, so they have to live as long as the
  // response.
  std::vector<std::shared_ptr<const BatchBytes>> buffers;
  std::vector<std::shared_ptr<void>> taken_budgets;

  void Pump() {
    // The read that crosses the cap is still started. With a concurrency of 2, a cap of 8 MB and
    // estimates of 5 MB, the first read brings the sum to 5, the second to 10, and prefetching
    // ends there. Planned reads left over are run by Gather when it reaches them, if the byte
    // budget lasts.
    while (!prefetch_done && started < plan.size() && tokens < concurrency) {
      std::shared_ptr<ReadJob> job = plan[started++];
      ++tokens;
      // The first read goes on here; the others beside it.
      if (started == 1) {
        core::Spawn(RunJob(job));
      } else {
        core::Spawn(RunJobQueued(job));
      }
      started_bytes += job->estimate;
      if (started_bytes > prefetch_cap) prefetch_done = true;
    }
  }
};

FetchHandler::FetchHandler(FetchHandlerConfig cfg, FetchHandlerDeps deps)
    : cfg_(std::move(cfg)), deps_(std::move(deps)) {
  // One limiter for the whole handler: attempts of concurrent requests and the reads made ahead
  // draw on the same budget.
  limiter_ = NewFetchLimiter(cfg_.MaxInflightFetchUncompressedBytes);
  if (!deps_.footers) {
    deps_.footers = std::make_shared<filecache::FooterCache>(deps_.files, cfg_.FooterCacheEntries);
  }
  if (deps_.clock == nullptr) deps_.clock = &core::SystemClock();
  if (!deps_.logger.GetLogger()) deps_.logger = logging::NewDefaultContextLogger();
  stats_log_throttler_ = ratelimit::NewLocalRateLimiter(0.1, 1, *deps_.clock);
  if (!deps_.sleep) {
    // The callback keeps the bare pointer, so the clock has to outlive the handler's sleeps.
    core::Clock* clock = deps_.clock;
    deps_.sleep = [clock](core::Context ctx, core::Duration d) -> core::Task<core::Error> {
      return xsync::AwaitSleep(std::move(ctx), d, *clock);
    };
  }
  if (!deps_.jitter) {
    // Generator and mutex are shared pointers so that copies of the callback use the same pair.
    // The mutex is needed because concurrent requests draw from one std::mt19937, which does not
    // synchronise itself. The result is 0 to 24, both included.
    auto rng = std::make_shared<std::mt19937>(std::random_device{}());
    auto mu = std::make_shared<std::mutex>();
    deps_.jitter = [rng, mu] {
      std::lock_guard lock(*mu);
      return static_cast<int>(std::uniform_int_distribution<int>(0, 24)(*rng));
    };
  }
  // Has to be set before lookups_ is built, which shares it; the retry loop watches the same
  // object to learn of new records.
  if (!deps_.arrivals) deps_.arrivals = std::make_shared<RecordArrivals>();
  lookups_ = std::make_shared<SharedPointerLookups>(deps_.pointers, deps_.arrivals, *deps_.clock);
  std::shared_ptr<SharedPointerLookups> lookups = lookups_;
  // Captures the shared lookups rather than this, so a read made ahead can finish its lookup
  // without reaching back into the handler.
  NextLookupFn lookup = [lookups](core::Context c,
                                  std::vector<streampb::GetRecordsBatchRequest::Stream> s) {
    return LookupAhead(lookups, std::move(c), std::move(s));
  };
  next_reads_ = std::make_shared<NextReads>(*deps_.clock, kNextReadsMaxBytes, kNextReadTTL,
                                            std::move(lookup));
  auto rd = std::make_shared<PartitionReadDeps>();
  rd->footers = deps_.footers;
  rd->files = deps_.files;
  rd->statePool = NewFetchPartitionStatePool();
  rd->objectClusterID = cfg_.StreamClientVirtualClusterID;
  rd->defaultCodec = cfg_.DefaultFetchCodec;
  rd->metrics = deps_.metrics;
  read_deps_ = std::move(rd);
}

core::Task<FetchOutcome> FetchHandler::HandleFetch(core::Context parent, FetchClientRequest req) {
  // The deadline covers the whole request, waits between attempts included.
  // FetchUntilDataOrTimeout depends on the context having one and refuses a request without it.
  auto p = core::WithTimeout(parent, FetchDeadline(req.Request->MaxWaitMs), *deps_.clock);
  core::Context ctx = p.first;
  CancelOnExit cancel(p.second);
  if (auto kerr = FetchValidateEnforceRequest(req.Request, cfg_.Limits)) {
    FetchOutcome refused;
    refused.err = *kerr;
    co_return refused;
  }
  // Counts entries, a partition listed twice counting as two, to match numEntriesWithError, which
  // the retry loop compares it with.
  int64_t num_partitions = 0;
  for (const auto& t : req.Request->Topics) {
    num_partitions += static_cast<int64_t>(t.Partitions.size());
  }
  co_return co_await FetchUntilDataOrTimeout(ctx, num_partitions, std::move(req));
}

// Runs attempts until one has read bytes, the client's wait is over, each entry has failed or the
// context ends. The outcome of the last attempt that was not cut off is returned, so a client
// whose wait runs out still gets that attempt's empty answer with its watermarks.
core::Task<FetchOutcome> FetchHandler::FetchUntilDataOrTimeout(core::Context ctx,
                                                               int64_t num_partitions,
                                                               FetchClientRequest req) {
  const core::TimePoint start = deps_.clock->Now();
  FetchOutcome kept;
  bool have_result = false;
  // The start of the last attempt that ran, and whether it served an answer.
  core::TimePoint attempt_start = start;
  bool last_served = false;
  auto deadline = ctx.Deadline();
  // A request refused here runs no attempt; the closing instrumentation still records it.
  if (!deadline) {
    xerrors::NewInvariantViolation(
        core::Error("error getting request deadline: ctx with no deadline"));
    kept.err = types::ErrKafkaStorageError;
  } else if (cfg_.EnableTenantSafetyGuardsAtFetch && !req.VirtualClusterID) {
    xerrors::NewInvariantViolation(core::Error("missing virtual cluster id"));
    deps_.logger.Error(ctx, "invalid request: we need a virtual cluster id here",
                       logging::StringAttr("error", "missing virtual cluster id"));
    kept.err = types::ErrKafkaStorageError.WithSubError("invalid request");
  }
  // The answer without data is due once the client's wait has passed.
  const core::TimePoint wait_until =
      deadline ? start + std::min(FetchMaxWait(req.Request->MaxWaitMs), *deadline - start) : start;
  // Set before the loop starts, so it covers the refusals above but not the errors of attempts,
  // which are retried.
  const bool refused = kept.err.has_value();
  for (int attempt = 1; !refused; ++attempt) {
    if (kept.stats.readUncompressedBytes != 0 || ctx.Err()) break;
    // The first attempt is exempt, so a request with a wait of 0 still reads once.
    if (attempt > 1 && deps_.clock->Now() >= wait_until) break;
    // Every entry of the request failed: later attempts would answer the same. Entries, not
    // the keys of partitionsWithError, since a partition may be listed more than once.
    if (num_partitions != 0 && kept.stats.numEntriesWithError >= num_partitions) break;
    if (attempt > 1) {
      // A timer await: the request holds no thread while it waits for data. Records committed
      // here on one of its partitions end the wait early.
      const core::Duration left = wait_until - deps_.clock->Now();
      // The backoff is cut to the time left: with 300 ms of backoff and 120 ms of wait remaining,
      // the sleep is 120 ms.
      const core::Duration step =
          std::min<core::Duration>(FetchRetryBackoff(attempt, deps_.jitter()), left);
      // The sleep gets a context of its own so that an arrival can end it without cancelling the
      // request.
      auto wake = core::WithCancel(ctx);
      CancelOnExit end_wake(wake.second);
      core::Event woken;
      core::CancelFunc cancel_wait = wake.second;
      auto on_woken = [cancel_wait] { cancel_wait(); };
      // Hooked up before the watch begins, so an arrival that sets the event right away still ends
      // the sleep. Both registrations are held until the sleep is over.
      core::Registration woken_cancels = woken.OnSet(std::move(on_woken));
      core::Registration watch = deps_.arrivals->Watch(kept.seen, woken);
      core::Error slept = co_await deps_.sleep(wake.first, step);
      // The sleep may have ended for three reasons. The request's own end is checked first, then
      // the arrival, which also shows up as a cancelled sleep and must lead to another attempt. A
      // failed sleep without an arrival stops the loop.
      if (ctx.Err()) break;
      if (!woken.IsSet()) {
        if (slept) break;
        // Waited out: the last attempt's answer stands.
        if (deps_.clock->Now() >= wait_until) break;
      }
    }
    attempt_start = deps_.clock->Now();
    FetchOutcome o = co_await FetchAttempt(ctx, req);
    last_served = !o.err && o.answer;
    // An attempt cut off by the request's end is dropped, and the outcome of the attempt before it
    // stands. A cancellation inside the attempt while the request still runs is treated as an
    // ordinary error and retried.
    if (o.err && IsCancellation(*o.err) && ctx.Err()) break;
    if (o.err) {
      deps_.logger.Warn(ctx, "error while fetching data before timeout, retrying...",
                        logging::StringAttr("error", o.err->Error()),
                        logging::Attr("topic_partitions_with_error",
                                      PartitionsWithErrorValue(o.stats.partitionsWithError)),
                        logging::Int64Attr("fetch_attempt", attempt));
    }
    // The previous attempt's answer, and its charge on the memory budget, go here.
    kept = std::move(o);
    have_result = true;
  }
  // The stats logged belong to the attempt that began at attempt_start; when the last attempt
  // failed or was cut off there is no such pair, and no sample is taken.
  if (last_served) MaybeEmitFetchStatsLog(ctx, attempt_start, kept.stats, req);
  // Reached when the context ended before an attempt had an outcome to keep, for instance when the
  // first one was cut off.
  if (!have_result && !refused) {
    kept.err = types::ErrKafkaStorageError.WithSubError(
        core::Sprintf("Fetch request timed out before reaching the storage layer: %s",
                      core::FormatDuration(deps_.clock->Now() - start)));
  }
  // An error and an answer do not go out together; dropping the answer also returns its share of
  // the memory budget.
  if (kept.err) kept.answer.reset();
  EmitFetchInstrumentation(ctx, req, kept, start);
  co_return kept;
}

void FetchHandler::EmitFetchInstrumentation(const core::Context& ctx, const FetchClientRequest& req,
                                            const FetchOutcome& kept, core::TimePoint start) const {
  // Stands in when no metrics were configured, so the calls below need no null checks.
  static const instrumentation::NoopMetrics noop;
  const instrumentation::MetricsScope& m = deps_.metrics ? *deps_.metrics : noop;
  const kafkaproto::FetchRequest& fr = *req.Request;
  const FetchStatistics& stats = kept.stats;
  const instrumentation::TagSet none;
  const instrumentation::BucketSet& bytes = instrumentation::RequestBytesBucketSet();
  m.DistributionRaw("agent_kafka_fetch_bytes_max", none, fr.MaxBytes, bytes);
  m.DistributionRaw("agent_kafka_fetch_bytes_min", none, fr.MinBytes, bytes);
  m.DistributionRaw("agent_kafka_fetch_topics_count", none, static_cast<double>(fr.Topics.size()),
                    instrumentation::DefaultBucketSet());
  m.LatencyRaw(
      "agent_kafka_fetch_request_latency",
      utils::GetKafkaFetchEmptyResponseAndOutcomeTagSet(stats.readUncompressedBytes == 0, !kept.err,
                                                        kept.err && IsCancellation(*kept.err)),
      deps_.clock->Now() - start, instrumentation::LowLatencyBucketSet());
  // A failed request is recorded with its sizes, topic count and latency alone; the figures below
  // describe an answer.
  if (kept.err) return;
  const std::string library = client::Library(req.ClientLibrary).ToMetricTag();
  const instrumentation::TagSet library_tags = utils::ClientLibraryTags(library);
  m.DistributionRaw("agent_kafka_fetch_partitions_count", library_tags,
                    static_cast<double>(stats.numValidPartitions),
                    instrumentation::DefaultBucketSet());
  if (deps_.logger.Enabled(ctx, logging::LevelDebug)) {
    deps_.logger.Debug(ctx, "fetched",
                       logging::Attr("summary", SummaryValue(stats.operationSummary)),
                       logging::Attr("topic_partitions_with_error",
                                     PartitionsWithErrorValue(stats.partitionsWithError)));
  }
  m.DistributionRaw("agent_kafka_fetch_bytes_remaining", library_tags,
                    static_cast<double>(stats.remainingBytes), bytes);
  // The distribution, the counter and its log-line twin, uncompressed then compressed.
  auto bytes_read = [&](const instrumentation::TagSet& tags,
                        const instrumentation::TagSet& forward_tags, int64_t uncompressed,
                        int64_t compressed) {
    m.DistributionRaw("agent_kafka_fetch_uncompressed_bytes", tags,
                      static_cast<double>(uncompressed), bytes);
    m.IncCounterRaw("agent_kafka_fetch_uncompressed_bytes_counter", tags, uncompressed);
    if (deps_.cheap) {
      deps_.cheap->IncCounter("agent_kafka_fetch_uncompressed_bytes_counter", forward_tags,
                              uncompressed);
    }
    m.DistributionRaw("agent_kafka_fetch_compressed_bytes", tags, static_cast<double>(compressed),
                      bytes);
    m.IncCounterRaw("agent_kafka_fetch_compressed_bytes_counter", tags, compressed);
    if (deps_.cheap) {
      deps_.cheap->IncCounter("agent_kafka_fetch_compressed_bytes_counter", forward_tags,
                              compressed);
    }
  };
  // Either one set per topic or one for the whole request, never both, so summing a metric over
  // its tags does not count bytes twice.
  if (cfg_.EnableHighCardinalityMetrics) {
    for (const BytesReadStatistics& b : stats.bytesReadPerTopic) {
      bytes_read(utils::KafkaTopicTags(b.topic), utils::KafkaForwardControlPlaneTopicTags(b.topic),
                 b.readUncompressedBytes, b.readCompressedBytes);
    }
  } else {
    bytes_read(library_tags, utils::ClientLibraryForwardControlPlaneTags(library),
               stats.readUncompressedBytes, stats.readCompressedBytes);
  }
}

// The sample is marked important, so it travels with the lines forwarded to the control plane:
// it carries the client's ID, principal and address.
void FetchHandler::MaybeEmitFetchStatsLog(const core::Context& ctx, core::TimePoint attempt_start,
                                          const FetchStatistics& stats,
                                          const FetchClientRequest& req) const {
  if (req.Request == nullptr || !deps_.logger.Enabled(ctx, logging::LevelLogAnalytics)) return;
  // Asked for after the level check, so a disabled log line does not use up the throttle's
  // allowance.
  if (!stats_log_throttler_->TryAcquire(ctx)) return;
  const kafkaproto::FetchRequest& fr = *req.Request;
  constexpr size_t kMaxLoggedTopics = 10;
  // Just the first ten topics are described. The partition count below covers those alone while
  // num_topics is the full number: twelve topics of three partitions each log num_topics 12 and
  // num_partitions 30.
  const size_t logged = std::min(fr.Topics.size(), kMaxLoggedTopics);
  std::vector<std::string> names;
  std::vector<int64_t> partitions_by_topic;
  std::vector<logging::Value> raw_topics;
  names.reserve(logged);
  partitions_by_topic.reserve(logged);
  raw_topics.reserve(logged);
  int64_t max_partition_bytes = 0;
  int64_t num_partitions = 0;
  for (size_t i = 0; i < logged; ++i) {
    const auto& t = fr.Topics[i];
    names.push_back(t.Topic.empty() ? "topic_id_" + TopicIDText(t.TopicId) : t.Topic);
    partitions_by_topic.push_back(static_cast<int64_t>(t.Partitions.size()));
    raw_topics.push_back(TopicEntryValue(t));
    for (const auto& p : t.Partitions) {
      // Takes the first limit that is not 0 rather than the largest: limits of 0, 5 and 9 log 5.
      if (max_partition_bytes == 0) max_partition_bytes = p.PartitionMaxBytes;
    }
    num_partitions += static_cast<int64_t>(t.Partitions.size());
  }
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->Now() - attempt_start)
          .count();
  deps_.logger.Analytics(
      ctx, "sample_fetch_statistics", logging::ForwardFromAgentToTavix(),
      logging::Int64Attr("duration_ms", duration_ms),
      logging::StringAttr("client_id", req.ClientID),
      logging::StringAttr("acl_principal", req.AclPrincipal),
      logging::StringAttr("connection_remote_address", req.ConnectionRemoteAddress),
      logging::Int64Attr("isolation_level", fr.IsolationLevel),
      logging::Int64Attr("session_id", fr.SessionId),
      logging::Int64Attr("session_epoch", fr.SessionEpoch),
      logging::Attr("forgotten_topics", ForgottenTopicsValue(fr.ForgottenTopicsData)),
      logging::Int64Attr("min_bytes", fr.MinBytes), logging::Int64Attr("max_bytes", fr.MaxBytes),
      logging::Int64Attr("max_partition_bytes", max_partition_bytes),
      logging::Int64Attr("max_wait_millis", fr.MaxWaitMs),
      logging::Int64Attr("version", req.Version),
      logging::Attr("topic_names", logging::Value::Strings(std::move(names))),
      logging::Attr("num_partitions_by_topic",
                    logging::Int64sValue(std::move(partitions_by_topic))),
      logging::Attr("raw_topics", logging::ValuesValue(std::move(raw_topics))),
      logging::Int64Attr("num_topics", static_cast<int64_t>(fr.Topics.size())),
      logging::Int64Attr("num_partitions", num_partitions),
      logging::Int64Attr("num_valid_partitions", stats.numValidPartitions),
      logging::Int64Attr("read_bytes_compressed", stats.readCompressedBytes),
      logging::Int64Attr("read_bytes_uncompressed", stats.readUncompressedBytes),
      logging::Int64Attr("remaining_bytes", stats.remainingBytes),
      logging::Int64Attr("num_pointers", stats.numPointers),
      logging::Int64Attr("prefetch_concurrency", stats.prefetchConcurrency),
      logging::Int64Attr("partition_quantile_bytes", stats.partitionQuantileBytes),
      logging::Int64Attr("num_queriable_topic_partitions", stats.numQueriableTopicPartitions));
}

// Turns the request's partitions into entries and lookup streams. A returned error fails the whole
// attempt, while an error stored in an entry fails that partition and lets the others be served.
// Topics named by ID get their name written back into the request.
core::Task<std::optional<types::KafkaError>> FetchHandler::ResolveAndAuthorize(
    core::Context ctx, FetchClientRequest req, AclRequestContext acl, std::shared_ptr<Attempt> a) {
  kafkaproto::FetchRequest& fr = *req.Request;
  FetchStatistics* stats = &a->stats;
  // Warm the caches for every topic at once.
  std::vector<std::string> names;
  std::vector<uint32_t> ids;
  for (const auto& t : fr.Topics) {
    auto pt = ParseTopic(t);
    if (!pt.ok()) co_return types::ErrInvalidTopic.WithSubError(pt.error().message());
    // An ID of 0 means the topic was given by name. IDs from a version below 13 are left out of
    // the preload and refused in the loop below.
    if (pt->id == 0) {
      names.push_back(pt->name);
    } else if (req.Version >= 13) {
      ids.push_back(static_cast<uint32_t>(pt->id));
    }
  }
  core::Error preload_err = co_await deps_.topics->Preload(ctx, std::move(names), std::move(ids));
  if (preload_err) co_return types::ErrKafkaStorageError.WithSubError(preload_err.message());
  const bool committed = fr.IsolationLevel == 1;
  for (auto& t : fr.Topics) {
    auto pt = ParseTopic(t);
    if (!pt.ok()) co_return types::ErrInvalidTopic.WithSubError(pt.error().message());
    uint32_t stream_id = static_cast<uint32_t>(pt->id);
    // An unknown topic keeps stream_id 0. That value is not looked up, because its entries get an
    // error and add no shard to the stream.
    bool unknown = false;
    if (pt->id != 0) {
      if (req.Version < 13) {
        co_return types::ErrInvalidTopic.WithSubError("topic IDs need Fetch version 13 or later");
      }
      auto name = co_await deps_.topics->TopicName(ctx, stream_id);
      if (!name.ok()) {
        co_return types::ErrKafkaStorageError.WithSubError(
            core::Errorf("error translating topicID:%d to Name: %w", stream_id, name.error())
                .message());
      }
      if (!*name) {
        co_return types::ErrUnknownTopicId.WithSubError(
            core::Sprintf("topicID:%d does not exist", stream_id));
      }
      // The request is reached through a pointer that copies of FetchClientRequest share, so
      // Gather and the logs see the name too.
      t.Topic = **name;
    } else {
      auto id = co_await deps_.topics->StreamID(ctx, t.Topic);
      if (!id.ok()) {
        co_return types::ErrKafkaStorageError.WithSubError(
            core::Sprintf("error looking up stream metadata for topic: %s, err: %s", t.Topic,
                          id.error().message()));
      }
      if (!*id) {
        unknown = true;
      } else {
        stream_id = **id;
      }
    }
    // A missing topic is authorized like any other, so that only a client that may read it
    // learns that it does not exist.
    auto ok = co_await deps_.authorizer->AuthorizeTopicRead(ctx, acl, t.Topic);
    if (!ok.ok()) {
      // A Kafka error from the authorizer reaches the client with its own code; other failures
      // become a storage error.
      if (auto kerr = types::FindKafkaError(ok.error())) co_return *kerr;
      co_return types::ErrKafkaStorageError.WithSubError(
          core::Errorf("error authorizing topic(%s) %w", t.Topic, ok.error()).message());
    }
    const bool authorized = *ok;
    streampb::GetRecordsBatchRequest::Stream s = LookupStream(stream_id, committed);
    const auto name = std::make_shared<const std::string>(t.Topic);
    for (const auto& p : t.Partitions) {
      TopicPartition tp;
      tp.topic = name;
      tp.partition = p.Partition;
      // Added before the checks, so failed partitions have an entry as well. Gather walks the
      // request with a running index and needs exactly one entry per listed partition.
      PlannedPartition& entry = a->entries.emplace_back();
      if (!authorized) {
        deps_.logger.Error(ctx, "topic_partition unauthorized",
                           logging::StringAttr("acl_request_context",
                                               acl.KafkaPrincipal + "@" + acl.ClientAddress),
                           logging::StringAttr("topic", t.Topic),
                           logging::Int64Attr("partition", p.Partition));
        entry.err = types::ErrTopicAuthorizationFailed;
      } else if (unknown) {
        entry.err = types::ErrUnknownTopicOrPartition;
      } else if (p.FetchOffset < 0) {
        // A negative offset fails just its own entry, while a negative partition number below
        // fails the attempt. The offset is checked first, so an entry with both is answered as out
        // of range.
        entry.err = types::ErrOffsetOutOfRange;
      } else if (p.Partition < 0) {
        co_return types::ErrUnknownTopicOrPartition.WithSubError(
            core::Sprintf("invalid partition < 0: %d", p.Partition));
      } else {
        AddLookupShard(&s, static_cast<uint32_t>(p.Partition), p.FetchOffset, p.PartitionMaxBytes);
        // The shard's place in the lookup becomes the entry's answer index. If the second of three
        // partitions fails, the entries hold 0, -1 and 1, and numValidPartitions ends at 2.
        entry.answer = stats->numValidPartitions++;
      }
      if (entry.err) {
        // Duplicates share one key in this map, which is why failed entries are counted
        // separately.
        stats->partitionsWithError.insert_or_assign(tp, *entry.err);
        ++stats->numEntriesWithError;
      }
    }
    // A stream without shards would ask for nothing. Streams and shards are kept in request order,
    // which the answers are matched by.
    if (s.shards_size() > 0) a->streams.push_back(std::move(s));
  }
  co_return std::nullopt;
}

core::Task<FetchOutcome> FetchHandler::FetchAttempt(core::Context ctx, FetchClientRequest req) {
  const core::TimePoint start = deps_.clock->Now();
  FetchOutcome out = co_await FetchAttemptOnce(ctx, std::move(req));
  if (deps_.metrics) {
    const core::Error failed = out.err ? out.err->AsError() : core::Error();
    deps_.metrics->LatencyRaw(
        "agent_kafka_fetch_single_attempt_latency",
        utils::GetKafkaKeyAndOutcomeTagSet(kafkaproto::FetchRequest::kKey, failed),
        deps_.clock->Now() - start, instrumentation::LowLatencyBucketSet());
    deps_.metrics->IncCounter("agent_kafka_fetch_single_attempt_outcome",
                              utils::GetKafkaFetchEmptyResponseAndOutcomeTagSet(
                                  out.stats.readUncompressedBytes <= 0, !out.err, false),
                              1);
  }
  co_return out;
}

// Reports the bytes used so far: with max_bytes 1000 and 400 remaining, that is 600. Once the
// remaining bytes have been set to zero, the full max_bytes is reported.
void FetchHandler::EmitPartial(std::string_view source, int32_t max_bytes,
                               const AggregateFetchState& agg) {
  if (!deps_.metrics) return;
  auto tags =
      instrumentation::types::NewTagSet({logging::StringAttr("source", std::string(source))});
  deps_.metrics->IncCounterRaw("agent_kafka_fetch_partial_response_error_scenario_counter", tags,
                               1);
  deps_.metrics->Distribution(
      "agent_kafka_fetch_partial_response_error_scenario_num_bytes_distribution", tags,
      static_cast<double>(max_bytes - agg.remainingTotalBytes()),
      instrumentation::RequestBytesBucketSet());
}

// Fills the attempt's answers, one per valid partition in lookup order. With no valid partition
// nothing is asked, and the attempt goes on to answer with the entries' errors.
core::Task<std::optional<types::KafkaError>> FetchHandler::FetchPointers(
    core::Context ctx, std::shared_ptr<Attempt> a) {
  FetchStatistics& stats = a->stats;
  const kafkaproto::FetchRequest& fr = *a->req.Request;
  if (!a->streams.empty()) {
    // A partition with a read made ahead belongs to a consumer working through a backlog: its
    // lookup goes out at once. Lookups of consumers at the end go through the batcher, which
    // sends them at once while it is idle and gathers only those behind a lookup in flight.
    bool backlog = false;
    // One held partition is enough to send the whole lookup at once. The read itself is taken
    // later, in Plan, when its answer is known.
    for (const NextReadKey& k : PartitionKeys(*a)) backlog = backlog || next_reads_->Holds(k);
    auto got = co_await lookups_->Lookup(ctx, a->streams, backlog);
    if (!got.ok()) {
      co_return types::ErrKafkaStorageError.WithSubError(
          core::Errorf("error getting records from stream client: %w", got.error()).message());
    }
    a->seen = std::move(got->seen);
    a->answers = std::move(got->answers);
  } else {
    for (const auto& t : fr.Topics) {
      const auto name = std::make_shared<const std::string>(t.Topic);
      for (const auto& p : t.Partitions) {
        TopicPartition tp;
        tp.topic = name;
        tp.partition = p.Partition;
        // With no stream to look up, each partition must have failed already; one without an error
        // means the entries and streams disagree.
        if (!stats.partitionsWithError.contains(tp)) {
          co_return types::ErrBrokerNotAvailable.WithSubError(
              xerrors::NewInvariantViolation(
                  core::Error("streams to be fetched are empty, but not all the topic-partitions "
                              "have errors"))
                  .message());
        }
      }
    }
  }
  // Answers are matched to partitions by index alone, so one too few or too many would hand a
  // partition the records of another. The attempt fails instead.
  if (static_cast<int64_t>(a->answers.size()) != stats.numValidPartitions) {
    co_return types::ErrKafkaStorageError.WithSubError(
        xerrors::NewInvariantViolation(core::Errorf("received %d metadata pointers, expected %d",
                                                    a->answers.size(), stats.numValidPartitions))
            .message());
  }
  for (const auto& answer : a->answers) stats.numPointers += answer->pointers_size();
  if (deps_.metrics) {
    deps_.metrics->IncCounterRaw("agent_kafka_fetch_num_pointers_counter", {}, stats.numPointers);
    deps_.metrics->DistributionRaw("agent_kafka_fetch_num_pointers_distribution", {},
                                   static_cast<double>(stats.numPointers),
                                   instrumentation::DefaultBucketSet());
  }
  co_return std::nullopt;
}

namespace {

// A partition the lookup asks for.
struct LookedUp {
  // Points into the request's own partition list, which has to stay unchanged while this is in
  // use.
  const kafkaproto::FetchRequest::FetchPartition* p;
};

// The request's partitions in the order of the lookup's answers: all but those that failed.
std::vector<LookedUp> LookedUpPartitions(const kafkaproto::FetchRequest& fr,
                                         const std::vector<PlannedPartition>& entries) {
  std::vector<LookedUp> out;
  size_t k = 0;
  for (const auto& t : fr.Topics) {
    for (const auto& p : t.Partitions) {
      // The position counts failed partitions too, as entries does. Entries with answers 0, -1 and
      // 1 yield the first and the third partition.
      const size_t at = k++;
      if (at >= entries.size() || entries[at].answer < 0) continue;
      out.push_back(LookedUp{&p});
    }
  }
  return out;
}

}  // namespace

// Builds the keys in two passes: stream, shard and isolation come from the lookup streams, offset
// and byte limit from the request. The passes line up because ResolveAndAuthorize adds a shard and
// assigns an answer index in the same step. FetchPointers calls this before there are answers, so
// it must not depend on them.
std::vector<NextReadKey> FetchHandler::PartitionKeys(const Attempt& a) const {
  std::vector<NextReadKey> keys;
  for (const auto& s : a.streams) {
    for (const auto& sh : s.shards()) {
      NextReadKey k;
      k.stream = s.stream_id();
      k.shard = sh.shard_id();
      k.committed = s.include_aborted_transactions();
      k.cluster = a.cluster.virtualClusterID;
      keys.push_back(std::move(k));
    }
  }
  const std::vector<LookedUp> parts = LookedUpPartitions(*a.req.Request, a.entries);
  for (size_t i = 0; i < parts.size() && i < keys.size(); ++i) {
    keys[i].offset = parts[i].p->FetchOffset;
    keys[i].partitionMaxBytes = parts[i].p->PartitionMaxBytes;
  }
  return keys;
}

// Creates a job for each answer with something to read and sets the limits for starting them
// early. No read begins here: the jobs have no context yet, and the caller sets it before Pump.
void FetchHandler::Plan(const std::shared_ptr<Attempt>& a) {
  const kafkaproto::FetchRequest& fr = *a->req.Request;
  // The partition of each answer, in the order of the lookup.
  const std::vector<NextReadKey> keys = PartitionKeys(*a);
  const std::vector<LookedUp> parts = LookedUpPartitions(fr, a->entries);
  // Null marks an answer without a job. Gather must not wait on such a slot.
  a->jobs.assign(a->answers.size(), nullptr);
  // Reads made ahead that no fetch took in time give their budget back before this one reads.
  next_reads_->Sweep();
  for (size_t next = 0; next < parts.size() && next < a->answers.size(); ++next) {
    const kafkaproto::FetchRequest::FetchPartition& p = *parts[next].p;
    NextReadKey key = next < keys.size() ? keys[next] : NextReadKey{};
    const std::shared_ptr<const streampb::GetRecordsResponse>& answer = a->answers[next];
    // Gather tests the same two conditions before it waits for a job. If they are changed here
    // alone, it could reach a partition whose job is null.
    if (answer->pointers_size() == 0 || StopsAtOrBefore(*answer, p.FetchOffset)) continue;
    auto read = std::make_shared<PartitionReadRequest>();
    read->deps = read_deps_;
    read->limiter = a->limiter;
    read->agg = a->agg;
    read->resp = answer;
    read->req = p;
    read->cluster = a->cluster;
    read->partitionLimit = p.PartitionMaxBytes;
    auto job = std::make_shared<ReadJob>();
    job->read = std::move(read);
    job->estimate = EstimatePartitionBytes(*answer, p.FetchOffset, p.PartitionMaxBytes);
    // Has to precede the line below, which moves the key into the job.
    job->ahead = next_reads_->Take(key, *answer);
    job->key = std::move(key);
    job->nexts = next_reads_;
    job->budget = limiter_;
    a->estimates.push_back(job->estimate);
    // plan and jobs share the same object: plan gives the order for starting reads, jobs finds a
    // read by its answer index.
    a->plan.push_back(job);
    a->jobs[next] = std::move(job);
  }
  auto [concurrency, median] = DeterminePrefetchConcurrency(a->estimates, fr.MaxBytes, 16);
  a->concurrency = concurrency;
  if (deps_.metrics) {
    deps_.metrics->Distribution("agent_kafka_fetch_prefetch_concurrency_distribution", {},
                                static_cast<double>(concurrency),
                                instrumentation::DefaultBucketSet());
  }
  a->stats.prefetchConcurrency = concurrency;
  a->stats.partitionQuantileBytes = median;
  a->stats.numQueriableTopicPartitions = static_cast<int64_t>(a->plan.size());
  // For MaxBytes 10,000,000 the cap is 8,000,000; for 52,428,800 the share would be 41,943,040, so
  // the 16 MiB limit of 16,777,216 applies.
  a->prefetch_cap = std::min<int64_t>(static_cast<int64_t>(0.8 * fr.MaxBytes), 16'777'216);
}

// Builds the response in request order, waiting for the reads one after another. Failures of
// single partitions are answered in place; a returned error discards the whole response.
core::Task<std::optional<types::KafkaError>> FetchHandler::Gather(core::Context ctx,
                                                                  std::shared_ptr<Attempt> a) {
  FetchStatistics& stats = a->stats;
  const kafkaproto::FetchRequest& fr = *a->req.Request;
  AggregateFetchState& agg = *a->agg;
  const bool committed = fr.IsolationLevel == 1;
  size_t entry = 0;
  for (const auto& t : fr.Topics) {
    kafkaproto::FetchResponse::FetchableTopicResponse tr;
    tr.Topic = t.Topic;
    tr.TopicId = t.TopicId;
    int64_t topic_uncompressed = 0;
    int64_t topic_compressed = 0;
    const auto name = std::make_shared<const std::string>(t.Topic);
    for (const auto& p : t.Partitions) {
      TopicPartition tp;
      tp.topic = name;
      tp.partition = p.Partition;
      // Advanced before the branches below, so that each continue leaves the index on the next
      // partition.
      const PlannedPartition& planned = a->entries.at(entry++);
      if (planned.err) {
        EmitPartial("fetch_once", fr.MaxBytes, agg);
        tr.Partitions.push_back(
            BuildPartitionResponseWithPartialError(p, *planned.err, cfg_.NodeID));
        continue;
      }
      const auto next = static_cast<size_t>(planned.answer);
      const streampb::GetRecordsResponse& answer = *a->answers.at(next);
      // Null when the lookup gave no shard information, which BuildEmptyFetchPartitionResponse is
      // then given as it is.
      const streampb::ShardOffsetInfo* info =
          answer.has_extended_shard_info() ? &answer.extended_shard_info() : nullptr;
      auto empty = [&] {
        FetchSummary sum;
        sum.stream = t.Topic;
        sum.shard = p.Partition;
        sum.offset = p.FetchOffset;
        stats.operationSummary.push_back(std::move(sum));
        tr.Partitions.push_back(BuildEmptyFetchPartitionResponse(p, info, cfg_.NodeID));
        BoundLastStableOffset(answer, committed, &tr.Partitions.back());
      };
      // A read already started ahead is gathered even when it spent the budget itself.
      const std::shared_ptr<ReadJob>& planned_job = a->jobs.at(next);
      // Looked up before the budget check, since a read in progress may be what brought the
      // remaining bytes to zero.
      const bool started_ahead = planned_job && planned_job->Started();
      if (answer.pointers_size() == 0 || (agg.remainingTotalBytes() == 0 && !started_ahead)) {
        empty();
        continue;
      }
      // The first pointer marks the oldest offset the lookup found: with pointers from 120 on, a
      // fetch at 100 is out of range. The check above guarantees that there is a first pointer.
      if (p.FetchOffset < static_cast<int64_t>(answer.pointers(0).offset())) {
        tr.Partitions.push_back(BuildPartitionResponseWithPartialError(
            p,
            types::ErrOffsetOutOfRange.WithSubError("partition.FetchOffset < firstAvailableOffset"),
            cfg_.NodeID));
        stats.partitionsWithError.insert_or_assign(tp, types::ErrOffsetOutOfRange);
        ++stats.numEntriesWithError;
        continue;
      }
      // Nothing readable before the stop: answered as a partition without pointers (not planned).
      if (StopsAtOrBefore(answer, p.FetchOffset)) {
        empty();
        continue;
      }
      std::shared_ptr<ReadJob> job = planned_job;
      core::Error werr = co_await WaitJob(job, ctx);
      // The wait fails when the request's context ends before the read does; the attempt is then
      // given up as a whole.
      if (werr) {
        co_return types::ErrKafkaStorageError.WithSubError(
            core::Errorf("error fetching records from storage: %w", werr).message());
      }
      // Refers to the job's own outcome, which is no longer written once done is set, so it can be
      // moved from below.
      FetchEncodeResult& res = job->outcome.result;
      const core::Error& err = job->outcome.err;
      // A batch that could not be encoded fails the whole answer, unlike a read error, which costs
      // one partition.
      if (err && res.isEncodingErr)
        co_return types::ErrKafkaStorageError.WithSubError(err.message());
      topic_uncompressed += res.readTotalUncompressedBytes;
      topic_compressed += res.readTotalCompressedBytes;
      // A read that ran here instead of through Pump took no token, so the count is kept from
      // going below zero.
      if (!err && a->tokens > 0) {
        --a->tokens;
        a->Pump();
      }
      if (err && !res.HasData()) {
        if (core::Is(err, ratelimit::ErrRatelimited())) {
          // Fewer bytes left than MaxBytes means the answer already has data. It is then served as
          // it stands, and the zeroed budget leaves out the partitions whose reads have not
          // started. With nothing read yet, the client is told of the throttling instead.
          if (agg.remainingTotalBytes() < fr.MaxBytes) {
            agg.setZeroRemainingTotalBytes();
            empty();
            continue;
          }
          co_return types::ErrThrottlingQuotaExceeded.WithSubError(
              core::Sprintf("error fetching records from storage: %s", err.message()));
        }
        // One partition that cannot be read answers with its error; the others are served.
        deps_.logger.Warn(ctx, "fetch partition failed; answering it with its error",
                          logging::StringAttr("topic", t.Topic),
                          logging::Int64Attr("partition", p.Partition),
                          logging::Int64Attr("fetch_offset", p.FetchOffset),
                          logging::StringAttr("error", err.message()));
        auto kerr = types::ErrKafkaStorageError.WithSubError(
            core::Sprintf("error fetching records from storage: %s", err.message()));
        stats.partitionsWithError.insert_or_assign(tp, kerr);
        ++stats.numEntriesWithError;
        EmitPartial("fetch_partition", fr.MaxBytes, agg);
        tr.Partitions.push_back(BuildPartitionResponseWithPartialError(p, kerr, cfg_.NodeID));
        continue;
      }
      if (err) {
        agg.setZeroRemainingTotalBytes();  // keep the data, stop the other reads
        EmitPartial("fetch_partition", fr.MaxBytes, agg);
      }
      if (res.HasData()) {
        // The bytes of an adopted read are charged to that read's own budget, which is kept with
        // the answer until the records have been sent.
        if (job->ahead) a->taken_budgets.push_back(job->ahead->budget);
        auto buf = std::make_shared<const BatchBytes>(std::move(res.partitionBuffer));
        // The view is taken from the buffer's final place. Moving a BatchBytes can move short
        // contents, and a view made before the move would then point at the old storage.
        res.partitionResp.Records = kafkaproto::Bytes::View(buf->view());
        a->buffers.push_back(buf);
        // The response gets a copy, so the stable offset is bounded on the entry in tr and not on
        // the job's outcome.
        tr.Partitions.push_back(res.partitionResp);
        BoundLastStableOffset(answer, committed, &tr.Partitions.back());
        FetchSummary sum;
        sum.stream = t.Topic;
        sum.shard = p.Partition;
        sum.offset = p.FetchOffset;
        sum.records = res.partitionBatch.num_records;
        stats.operationSummary.push_back(std::move(sum));
      } else if (agg.remainingTotalBytes() == 0) {
        // A read started ahead that found the request's bytes spent by the others before its
        // first record: the partition is answered as one the budget left out.
        empty();
      } else {
        xerrors::NewInvariantViolation(
            core::Error("fetch partition yielded zero records even though we had valid pointers"));
        empty();
      }
    }
    // One element per topic, after its partitions are summed; this is what the per-topic byte
    // metrics are made from.
    if (cfg_.EnableHighCardinalityMetrics) {
      stats.bytesReadPerTopic.push_back({t.Topic, topic_uncompressed, topic_compressed});
    }
    a->resp->Responses.push_back(std::move(tr));
  }
  co_return std::nullopt;
}

// Runs the steps of one attempt in their fixed order: resolve, look up, plan, start, gather, seal.
// On an error the Attempt goes away with its budget hold, which returns the bytes; on success the
// hold moves into the answer.
core::Task<FetchOutcome> FetchHandler::FetchAttemptOnce(core::Context ctx, FetchClientRequest req) {
  auto a = std::make_shared<Attempt>();
  a->req = req;
  // Released on every way out unless the answer takes it, which keeps the attempt's charge
  // until the answer has been written.
  a->limiter = limiter_->NewRequestLimiter();
  // The hold is the one place that releases this limiter, because a second Release stops the
  // process.
  a->budget = std::make_shared<FetchBudgetHold>(a->limiter);
  FetchOutcome out;
  kafkaproto::FetchRequest& fr = *req.Request;
  a->agg = std::make_shared<AggregateFetchState>(fr.MaxBytes);
  if (cfg_.EnableHighCardinalityMetrics) a->stats.bytesReadPerTopic.reserve(fr.Topics.size());
  // The user names let superusers and pipeline credentials through; ACL hosts carry no port.
  AclRequestContext acl;
  acl.SASLCredentialsUsername = req.SASLCredentialsUsername;
  acl.MTLSUsername = req.MTLSUsername;
  acl.KafkaPrincipal = req.AclPrincipal;
  acl.ClientAddress = acls::ClientHostOf(req.ConnectionRemoteAddress);
  acl.VirtualClusterID = cfg_.StreamClientVirtualClusterID;
  if (req.VirtualClusterID) a->cluster.virtualClusterID = *req.VirtualClusterID;
  if (cfg_.EnableTenantSafetyGuardsAtFetch && req.VirtualClusterID) {
    auto fast = ids::VirtualClusterID(*req.VirtualClusterID).GetFastClusterID();
    // The length is checked before the copy, which has no bound of its own and writes into a fixed
    // array.
    if (!fast.ok() || fast->bytes.size() != 16) {
      out.err = types::ErrKafkaStorageError.WithSubError("invalid request");
      co_return out;
    }
    stream::segment::VirtualClusterBytes b{};
    std::copy(fast->bytes.begin(), fast->bytes.end(), b.begin());
    a->cluster.fastVirtualClusterID = b;
  }

  logging::StageTimer timer;
  const int64_t trace_id = timer.On() ? NextTraceID() : 0;
  auto traced = [trace_id] {
    return std::vector<logging::Attr>{logging::Int64Attr("fetch", trace_id)};
  };
  std::optional<types::KafkaError> kerr = co_await ResolveAndAuthorize(ctx, req, acl, a);
  timer.Done(ctx, "fetch_topics_and_acls", traced);
  if (!kerr) {
    kerr = co_await FetchPointers(ctx, a);
    timer.Done(ctx, "fetch_pointer_lookup", traced, [&] {
      return std::vector<logging::Attr>{logging::Int64Attr("pointers", a->stats.numPointers)};
    });
  }
  // Set for failed attempts as well, since the retry loop takes its watch list from the last
  // outcome.
  out.seen = a->seen;
  if (kerr) {
    out.err = std::move(kerr);
    out.stats = std::move(a->stats);
    co_return out;
  }
  Plan(a);
  a->resp = std::make_unique<kafkaproto::FetchResponse>();
  a->resp->SetVersion(req.Version);
  // The jobs need their context before Pump, as the first read may begin at once.
  for (auto& job : a->plan) job->ctx = ctx;
  a->Pump();
  timer.Done(ctx, "fetch_plan", traced, [&] {
    return std::vector<logging::Attr>{
        logging::Int64Attr("partitions", static_cast<int64_t>(a->plan.size())),
        logging::Int64Attr("concurrency", a->concurrency)};
  });
  kerr = co_await Gather(ctx, a);
  timer.Done(ctx, "fetch_gather", traced, [&] {
    return std::vector<logging::Attr>{
        logging::Int64Attr("bytes", a->agg->readTotalCompressedBytes())};
  });
  // Reads still running take no more budget; what the attempt holds stays with its answer.
  a->limiter->Seal();
  if (!kerr) {
    std::vector<NextReads::After> looked;
    for (const auto& job : a->plan) {
      // done is tested first because lookupAfter is written by the task doing the read and is
      // settled only once done is set. Reads still running are left out.
      if (!job->done.IsSet() || !job->lookupAfter) continue;
      looked.push_back(NextReads::After{job->key, job->read, *job->lookupAfter});
    }
    next_reads_->StartAfterLookup(std::move(looked), limiter_);
  }
  if (kerr) {
    out.err = std::move(kerr);
    out.stats = std::move(a->stats);
    co_return out;
  }
  // Totals are copied while the attempt still owns its stats; the move into the outcome follows.
  a->stats.readUncompressedBytes = a->agg->readTotalUncompressedBytes();
  a->stats.readCompressedBytes = a->agg->readTotalCompressedBytes();
  a->stats.remainingBytes = a->agg->remainingTotalBytes();
  out.stats = std::move(a->stats);
  FetchAnswer answer;
  answer.Response = std::move(a->resp);
  answer.Buffers = std::move(a->buffers);
  auto holds = std::make_shared<BudgetHolds>();
  // Taking the hold out of the attempt keeps the charge alive when the attempt ends. The answer's
  // Budget now carries both this hold and those of adopted reads, and dropping it gives them back.
  holds->own = std::move(a->budget);
  holds->taken = std::move(a->taken_budgets);
  answer.Budget = std::move(holds);
  out.answer = std::move(answer);
  co_return out;
}

}  // namespace vt::kafka::agent::fetch
