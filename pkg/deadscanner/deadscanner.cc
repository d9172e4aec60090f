/*
 * Walks the listing of each bucket, narrows it to old enough segment files of one cluster, asks
 * which are dead and deletes those. Run goes bucket by bucket down to ScanPrefix, which pulls the
 * listing in chunks on the blocking pool, filters it into batches and hands them to CheckBatch.
 * CheckBatch starts one task per dead file, held back by the rate limiter and then the semaphore.
 * The tasks share a Scan, which counts and logs their results under its mutex. ScanPrefix waits
 * for its tasks before it returns, because they use the scanner's semaphore and clock through
 * plain pointers.
 */
#include "pkg/deadscanner/deadscanner.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "pkg/core/sprintf.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xretry/ddsketch.h"
#include "pkg/xsync/weighted.h"

namespace vt::deadscanner {

using core::Error;
using core::Result;
using core::Task;

namespace {

// Objects taken from the listing per call on the blocking pool.
constexpr size_t kListChunk = 256;
// Delete results per progress line.
constexpr size_t kProgressEvery = 100;

struct DeleteResult {
  uint64_t file_id = 0;
  std::string key;
  core::Duration latency{0};
  Error err;
};

// A context without a deadline counts as no time left, so ScanPrefix tests for the deadline first
// to report that case with its own error.
double SecondsLeft(const core::Context& ctx, const core::Clock& clock) {
  auto left = ctx.Remaining(clock);
  return left ? std::chrono::duration<double>(*left).count() : 0;
}

bool IsCancel(const Error& e) {
  return core::Is(e, core::Kind::kCanceled) || core::Is(e, core::ErrCanceled());
}

}  // namespace

// Zero stands for unset. A negative BatchSize is replaced too, while a negative Concurrency,
// RatelimitRate, RatelimitBurst or MinimumAgeSec stays as it is for New to refuse.
void DeadscannerConfig::SetDefaults() {
  if (MinimumAgeSec == 0) MinimumAgeSec = 7200;
  if (BatchSize <= 0) BatchSize = 1000;
  if (TimeLimitSec == 0) TimeLimitSec = 5;
  if (Concurrency == 0) Concurrency = 16;
  if (RatelimitRate == 0) RatelimitRate = 16;
  if (RatelimitBurst == 0) RatelimitBurst = 16;
  if (NowFn == nullptr) NowFn = &core::SystemClock();
  if (!Pool) {
    // The default pool belongs to the executor, so the deleter does nothing; an ordinary
    // shared_ptr would destroy the pool with its last owner.
    Pool = std::shared_ptr<boost::asio::thread_pool>(&core::Executor::Default().blocking_pool(),
                                                     [](boost::asio::thread_pool*) {});
  }
}

void DeadscannerResult::Merge(const DeadscannerResult& o) {
  ErrorCount += o.ErrorCount;
  ScannedCount += o.ScannedCount;
  CheckedCount += o.CheckedCount;
  InvalidCount += o.InvalidCount;
  DeletedCount += o.DeletedCount;
}

// The state of the scan of one prefix that its delete tasks share.
struct Deadscanner::Scan {
  std::string bucket;
  std::string prefix;
  logging::Logger log;
  // File IDs with their keys, gathered for the next CheckBatch. Only the scanning coroutine
  // touches it, so it needs no lock.
  std::vector<std::pair<uint64_t, std::string>> pending;

  // Guards the fields from here to max_ms; deletes is used without it.
  std::mutex mu;
  int64_t deleted = 0;  // successful deletes
  int64_t errors = 0;   // failed deletes
  std::vector<DeleteResult> unlogged;
  int64_t ticks = 0;
  int64_t logged = 0;
  // Covers the whole scan, failed deletes included, so the quantiles in a progress line are
  // cumulative and not those of its batch.
  xretry::DDSketch latencies = *xretry::DDSketch::Create(0.01);
  double max_ms = 0;
  xsync::WaitGroup deletes;

  // Called once by each delete task as it ends. The hundredth unlogged result triggers the
  // progress line, written while mu is held.
  void Record(DeleteResult r) {
    std::lock_guard lock(mu);
    if (r.err) {
      ++errors;
    } else {
      ++deleted;
    }
    const double ms = std::chrono::duration<double, std::milli>(r.latency).count();
    latencies.Add(ms);
    max_ms = std::max(max_ms, ms);
    unlogged.push_back(std::move(r));
    if (unlogged.size() >= kProgressEvery) LogProgressLocked();
  }

  void Flush() {
    std::lock_guard lock(mu);
    if (!unlogged.empty()) LogProgressLocked();
  }

  // The caller holds mu. One failed delete is enough to raise the line to error level.
  void LogProgressLocked() {
    std::vector<uint64_t> ok_ids, err_ids, dead_ids;
    std::vector<std::string> keys, texts;
    int64_t batch_errors = 0;
    for (const DeleteResult& r : unlogged) {
      dead_ids.push_back(r.file_id);
      keys.push_back(r.key);
      if (r.err) {
        ++batch_errors;
        err_ids.push_back(r.file_id);
        if (texts.size() < 3) texts.push_back(r.err.message());
      } else {
        ok_ids.push_back(r.file_id);
      }
    }
    auto quantile = [this](double q) {
      auto v = latencies.GetValueAtQuantile(q);
      return v.ok() ? *v : 0.0;
    };
    auto ids_text = [](const std::vector<uint64_t>& v) {
      std::string s;
      for (uint64_t id : v) s += (s.empty() ? "" : ",") + std::to_string(id);
      return s;
    };
    std::string key_text, err_text;
    for (const auto& k : keys) key_text += (key_text.empty() ? "" : ",") + k;
    for (const auto& t : texts) err_text += (err_text.empty() ? "" : "; ") + t;
    log.Log(
        core::Context::Background(), batch_errors > 0 ? logging::LevelError : logging::LevelInfo,
        "deadscanner_progress", "tick_number", ticks, "total_count", logged, "batch_count",
        static_cast<int64_t>(unlogged.size()), "success_file_ids", ids_text(ok_ids), "err_file_ids",
        ids_text(err_ids), "dead_file_ids", ids_text(dead_ids), "dead_file_keys", key_text,
        "error_count", batch_errors, "errors", err_text, "duration_ms_p50", quantile(0.5),
        "duration_ms_p99", quantile(0.999), "duration_ms_max", max_ms);
    // Advanced after the line is written, so total_count is what came before this batch: 250
    // results give lines with totals 0, 100 and 200 and batches of 100, 100 and 50.
    ++ticks;
    logged += static_cast<int64_t>(unlogged.size());
    unlogged.clear();
  }
};

Result<std::unique_ptr<Deadscanner>> Deadscanner::New(
    DeadscannerConfig cfg, instrumentation::Scope scope, DeadFilesFn dead_files, std::string prefix,
    std::vector<std::string> directories, blob::StorePtr store, std::string virtual_cluster_id) {
  // Defaults come first, so that zeros pass the checks below. The rate test is a negated
  // comparison, which refuses NaN as well.
  cfg.SetDefaults();
  if (prefix.empty()) return Error("prefixKey cannot be empty");
  // Values the job may not set are refused before the scanner is built.
  if (cfg.Concurrency < 1 || cfg.RatelimitBurst < 1 || !(cfg.RatelimitRate > 0) ||
      cfg.MinimumAgeSec < 0) {
    return Error("deadscanner settings must be positive");
  }
  std::unique_ptr<Deadscanner> d(new Deadscanner(std::move(scope)));
  d->cfg_ = std::move(cfg);
  d->dead_files_ = std::move(dead_files);
  d->prefix_ = std::move(prefix);
  d->directories_ = std::move(directories);
  d->store_ = std::move(store);
  d->vci_ = std::move(virtual_cluster_id);
  // An age longer than the clock can count keeps every file: held at the longest duration
  // rather than wrapped around to one that makes every file look old.
  constexpr int64_t kLongestAgeSec =
      std::chrono::duration_cast<std::chrono::seconds>(core::Duration::max()).count();
  d->minimum_age_ = std::chrono::seconds(std::min(d->cfg_.MinimumAgeSec, kLongestAgeSec));
  // One semaphore and one limiter serve all buckets and prefixes of a run, so the bounds hold for
  // the scanner as a whole.
  d->semaphore_ = std::make_unique<xsync::WeightedSemaphore>(d->cfg_.Concurrency);
  d->ratelimiter_ =
      ratelimit::NewLocalRateLimiter(d->cfg_.RatelimitRate, d->cfg_.RatelimitBurst, *d->cfg_.NowFn);
  return d;
}

// Buckets run one after another. The first failure ends the run, and its error replaces the totals
// of the buckets before it.
Task<Result<DeadscannerResult>> Deadscanner::Run(core::Context ctx) {
  DeadscannerResult total;
  for (const std::string& bucket : cfg_.BucketURLs) {
    auto r = co_await RunBucket(ctx, bucket);
    if (!r.ok()) {
      co_return core::Errorf("error while running deadscanner for bucket URL: %s, err: %w", bucket,
                             r.error());
    }
    total.Merge(*r);
  }
  co_return total;
}

Task<Result<DeadscannerResult>> Deadscanner::RunBucket(core::Context ctx,
                                                       const std::string& bucket) {
  if (!stream::segmentpath::IsDirectoryBucket(bucket))
    co_return co_await ScanPrefix(ctx, bucket, prefix_);
  DeadscannerResult total;
  for (const std::string& dir : directories_) {
    // The slash confines the listing to the directory itself: without it, directory "a" would also
    // match keys under "ab/".
    auto r = co_await ScanPrefix(ctx, bucket, dir + "/");
    if (!r.ok()) {
      co_return core::Errorf("error running deadscanner for single directory: %s, err: %w", dir,
                             r.error());
    }
    total.Merge(*r);
  }
  co_return total;
}

// Each listed object passes the filters in turn: age, cluster prefix, permissions, segment shape,
// exact path, duplicate. What is left joins pending, and a full batch goes to CheckBatch. An
// expected end sets finish_cause and still yields counts; an error goes into failure, which finish
// returns.
Task<Result<DeadscannerResult>> Deadscanner::ScanPrefix(core::Context ctx,
                                                        const std::string& bucket,
                                                        const std::string& prefix) {
  const core::Clock& clock = *cfg_.NowFn;
  if (!ctx.Deadline()) co_return Error("deadscanner context deadline must be non-zero");
  // TimeLimitSec is kept back for the work that remains once listing stops. With the default 5, a
  // deadline 8 s away leaves 3 and passes, while one 6 s away leaves 1 and is refused.
  const double budget = SecondsLeft(ctx, clock) - static_cast<double>(cfg_.TimeLimitSec);
  if (budget < 2) {
    co_return Error(
        core::Sprintf("deadscanner deadline have at least 2s remaining, found %0.1f", budget));
  }
  const logging::Logger& log = scope_.Logger();
  log.Analytics(ctx, "deadscanner_begin", "prefix", prefix);
  const core::TimePoint began = clock.Now();
  DeadscannerResult res;
  int64_t duplicates = 0;
  std::string finish_cause;
  Error failure;
  auto scan = std::make_shared<Scan>();
  scan->bucket = bucket;
  scan->prefix = prefix;
  scan->log = log;
  // The object keys of this cluster's files begin with this; nothing else is ever deleted.
  const std::string own_prefix = "vellumtide/" + vci_ + "/";

  auto finish = [&]() -> Result<DeadscannerResult> {
    // Flush takes mu itself, so it must run before the lock below; the mutex is not recursive.
    scan->Flush();
    {
      std::lock_guard lock(scan->mu);
      res.DeletedCount = scan->deleted;
      res.ErrorCount = scan->errors;
    }
    std::vector<logging::Attr> attrs;
    attrs.push_back(logging::StringAttr("prefix", prefix));
    if (!finish_cause.empty()) attrs.push_back(logging::StringAttr("finish_cause", finish_cause));
    if (failure) attrs.push_back(logging::Error(failure));
    attrs.push_back(logging::Int64Attr(
        "duration_ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - began).count()));
    attrs.push_back(logging::Int64Attr("error_count", res.ErrorCount));
    attrs.push_back(logging::Int64Attr("invalid_count", res.InvalidCount));
    attrs.push_back(logging::Int64Attr("duplicate_count", duplicates));
    attrs.push_back(logging::Int64Attr("scanned_count", res.ScannedCount));
    attrs.push_back(logging::Int64Attr("checked_count", res.CheckedCount));
    attrs.push_back(logging::Int64Attr("deleted_count", res.DeletedCount));
    log.LogAttrs(core::Context::Background(),
                 failure ? logging::LevelError : logging::LevelLogAnalytics, "deadscanner_end",
                 std::move(attrs));
    const auto& m = *scope_.Metrics();
    auto count = [&m](const char* outcome, int64_t n) {
      m.IncCounterRaw("agent_deadscanner_outcomes",
                      instrumentation::types::NewTagSet({logging::StringAttr("outcome", outcome)}),
                      n);
    };
    count("error", res.ErrorCount);
    count("invalid", res.InvalidCount);
    count("scanned", res.ScannedCount);
    count("checked", res.CheckedCount);
    count("deleted", res.DeletedCount);
    // The log and the metrics already carry the counts; with a failure the caller gets only the
    // error.
    if (failure) return failure;
    return res;
  };

  if (ctx.IsDone()) co_return finish();
  blob::StorePtr store = store_;
  auto open_list = [store, ctx, bucket, prefix] { return store->List(ctx, bucket, prefix); };
  auto list = co_await core::RunOnPool(*cfg_.Pool, std::move(open_list));
  if (!list.ok()) {
    failure = list.error();
    co_return finish();
  }
  // Shared, because each pull closure holds the iterator while it runs on a pool thread.
  std::shared_ptr<blob::ListIterator> it(std::move(*list));
  std::unordered_set<uint64_t> seen;
  std::vector<Result<blob::ListEntry>> chunk;
  size_t at = 0;
  bool listing = true;
  while (listing) {
    if (SecondsLeft(ctx, clock) < static_cast<double>(cfg_.TimeLimitSec)) {
      finish_cause = "time_limit";
      break;
    }
    if (seen.size() > kMaxSeenFileIDs) {
      finish_cause = "memory_limit";
      break;
    }
    if (ctx.IsDone()) {
      failure = ctx.Err();
      break;
    }
    if (at == chunk.size()) {
      // A chunk ends at the first error, end of listing included, and the loop leaves on that
      // entry. The iterator is therefore never called again after an error, and a chunk holds at
      // least one entry.
      auto pull = [it, ctx]() {
        std::vector<Result<blob::ListEntry>> out;
        while (out.size() < kListChunk) {
          out.push_back(it->Next(ctx));
          if (!out.back().ok()) break;
        }
        return out;
      };
      chunk = co_await core::RunOnPool(*cfg_.Pool, std::move(pull));
      at = 0;
    }
    Result<blob::ListEntry> next = std::move(chunk[at++]);
    if (!next.ok()) {
      if (IsCancel(next.error())) {
        finish_cause = "context_canceled";
        (void)co_await scan->deletes.Wait();
        scan->Flush();
        co_return DeadscannerResult{};
      }
      if (core::Is(next.error(), core::ErrEOF())) {
        finish_cause = "end_of_range";
        break;
      }
      failure = next.error();
      break;
    }
    ++res.ScannedCount;
    const blob::ListEntry& e = *next;
    // A listing without a modification time cannot show the object old enough: it may be an
    // upload that the control plane has not yet been told of, and so calls dead.
    if (e.mod_time == core::WallTime{} || clock.WallNow() - e.mod_time < minimum_age_) continue;
    if (!e.key.starts_with(own_prefix)) {
      failure = xerrors::NewInvariantViolation(core::Errorf(
          "scanned file: %s that does not contain correct virtual cluster ID: %s", e.key, vci_));
      break;
    }
    if (e.key.find("permissions") != std::string::npos) continue;
    uint64_t file_id = 0;
    if (Error err = stream::segmentpath::ExtractFileID(e.key, &file_id); err) {
      if (core::Is(err, stream::segmentpath::ErrNotSegmentPath())) {
        ++res.InvalidCount;
        continue;
      }
      failure = err;
      break;
    }
    // A segment-shaped key that is not where this cluster writes that file is not ours.
    if (e.key != stream::segmentpath::Path(vci_, file_id, bucket)) {
      ++res.InvalidCount;
      continue;
    }
    if (!seen.insert(file_id).second) {
      ++duplicates;
      continue;
    }
    scan->pending.emplace_back(file_id, e.key);
    if (scan->pending.size() >= static_cast<size_t>(cfg_.BatchSize)) {
      auto checked = co_await CheckBatch(ctx, scan);
      if (!checked.ok()) {
        failure = checked.error();
        break;
      }
      // False means the batch was cut short: its files are not counted as checked, and clearing
      // pending keeps the final check from sending them again.
      if (!*checked) {
        finish_cause = "time_limit";
        listing = false;
      } else {
        res.CheckedCount += static_cast<int64_t>(scan->pending.size());
      }
      scan->pending.clear();
    }
  }
  // Files short of a full batch are still checked, also after a time or memory limit: 2500 files
  // in batches of 1000 leave 500 here. After a failure they are left alone.
  if (!failure && !scan->pending.empty()) {
    auto checked = co_await CheckBatch(ctx, scan);
    if (!checked.ok()) {
      failure = checked.error();
    } else if (!*checked) {
      finish_cause += finish_cause.empty() ? "time_limit" : ",time_limit";
    } else {
      res.CheckedCount += static_cast<int64_t>(scan->pending.size());
    }
    scan->pending.clear();
  }
  // Every delete started by this scan is counted before the scan reports.
  (void)co_await scan->deletes.Wait();
  co_return finish();
}

Task<Result<bool>> Deadscanner::CheckBatch(core::Context ctx, std::shared_ptr<Scan> scan) {
  if (ctx.IsDone()) co_return false;
  streampb::DeadFilesRequest req;
  for (const auto& entry : scan->pending) req.add_file_ids(entry.first);
  auto resp = co_await dead_files_(ctx, req);
  if (!resp.ok()) co_return core::Errorf("check: DeadFiles failed, err: %w", resp.error());
  // The answer is matched by position: any other length would delete the wrong files.
  if (resp->dead_size() != req.file_ids_size()) {
    co_return core::Errorf("check: DeadFiles answered %d entries for %d file IDs",
                           resp->dead_size(), req.file_ids_size());
  }
  for (size_t i = 0; i < scan->pending.size(); ++i) {
    if (!resp->dead(static_cast<int>(i))) continue;
    // The rate token comes first, so that no slot is held while waiting for it. If either wait
    // fails, deletes already started go on and ScanPrefix waits for them.
    if (Error e = co_await ratelimiter_->Acquire(ctx); e) co_return false;
    if (Error e = co_await semaphore_->Acquire(ctx, 1); e) co_return false;
    // Counted before the task is spawned; otherwise Wait could return before the task had added
    // itself.
    scan->deletes.Add(1);
    // The lambda captures nothing and takes everything as parameters: a coroutine's parameters
    // live in its frame, while captures would die with the lambda at the end of this loop pass.
    auto task = [](std::shared_ptr<Scan> scan, blob::StorePtr store, core::Context ctx,
                   uint64_t file_id, std::string key, const core::Clock* clock,
                   xsync::WeightedSemaphore* sem,
                   std::shared_ptr<boost::asio::thread_pool> pool) -> Task<void> {
      const core::TimePoint start = clock->Now();
      std::string bucket = scan->bucket;
      auto del = [store, ctx, bucket, key] { return store->Delete(ctx, bucket, key); };
      Error err = co_await core::RunOnPool(*pool, std::move(del));
      DeleteResult r;
      r.file_id = file_id;
      r.key = key;
      r.latency = clock->Now() - start;
      if (err) {
        r.err =
            core::Errorf("processOneDelete fileID %d key: %q failed, err: %w", file_id, key, err);
      }
      // The order matters: the result is recorded before Done lets the scan read its totals, and
      // Release precedes Done because the scanner and its semaphore may be gone afterwards.
      scan->Record(std::move(r));
      sem->Release(1);
      scan->deletes.Done();
    };
    // The ID and key are copied into the task, since the caller clears pending once CheckBatch
    // returns.
    core::Spawn(task(scan, store_, ctx, scan->pending[i].first, scan->pending[i].second, cfg_.NowFn,
                     semaphore_.get(), cfg_.Pool));
  }
  co_return true;
}

}  // namespace vt::deadscanner
