/*
 * Puts a measuring layer around a cache. The constructor binds one counter or timer per operation
 * and outcome, so a call only moves series it already holds. Keyed calls share one path: mark the
 * clock, await the wrapped cache, record the elapsed time whether it succeeded or failed, then
 * sort the returned error into a counter. Closing is passed on unmeasured.
 */
#include "morva/internal/component/cache/metrics.h"

#include <chrono>
#include <utility>

#include "morva/internal/component/component.h"

namespace morva::component::cache {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

// A span mark of the process clock, and the nanoseconds since one.
int64_t Mark() { return vt::core::SystemClock().SpanMark(); }
// start must come from Mark, as both read the same clock.
int64_t Since(int64_t start) { return vt::core::SystemClock().SpanNanos(start); }

class metricsCache final : public V1 {
 public:
  metricsCache(V1Ptr c, const metrics::TypePtr& stats) : c_(std::move(c)) {
    const metrics::Labels op = {"operation"};
    auto success = stats->GetCounterVec("cache_success", op);
    auto error = stats->GetCounterVec("cache_error", op);
    auto latency = stats->GetTimerVec("cache_latency_ns", op);
    // Misses are bound for "get" alone, as duplicates are for "add" below; the other operations
    // have no such series.
    mGetNotFound = stats->GetCounterVec("cache_not_found", op)->With({"get"});
    mGetError = error->With({"get"});
    mGetSuccess = success->With({"get"});
    mGetLatency = latency->With({"get"});
    mSetError = error->With({"set"});
    mSetSuccess = success->With({"set"});
    mSetLatency = latency->With({"set"});
    mAddDupe = stats->GetCounterVec("cache_duplicate", op)->With({"add"});
    mAddError = error->With({"add"});
    mAddSuccess = success->With({"add"});
    mAddLatency = latency->With({"add"});
    mDelError = error->With({"delete"});
    mDelSuccess = success->With({"delete"});
    mDelLatency = latency->With({"delete"});
  }

  Task<vt::core::Result<std::string>> Get(Context ctx, std::string key) override {
    const int64_t start = Mark();
    vt::core::Result<std::string> r = co_await c_->Get(std::move(ctx), std::move(key));
    mGetLatency->Timing(Since(start));
    // One Get moves exactly one of three counters, so their sum is the number of finished gets. A
    // miss is still returned to the caller as an error.
    if (r.ok()) {
      mGetSuccess->Incr(1);
    } else if (vt::core::Is(r.error(), ErrKeyNotFound())) {
      mGetNotFound->Incr(1);
    } else {
      mGetError->Incr(1);
    }
    co_return r;
  }

  Task<Error> Set(Context ctx, std::string key, std::string value,
                  std::optional<vt::core::Duration> ttl) override {
    const int64_t start = Mark();
    Error err = co_await c_->Set(std::move(ctx), std::move(key), std::move(value), ttl);
    mSetLatency->Timing(Since(start));
    (err ? mSetError : mSetSuccess)->Incr(1);
    co_return err;
  }

  Task<Error> SetMulti(Context ctx, std::map<std::string, TTLItem> items) override {
    // Taken before the map is moved into the call below, after which its size can't be relied on.
    // The single result stands for the whole batch: with 3 items, a failure adds 3 to the errors,
    // even if the cache stored some of them.
    const int64_t n = static_cast<int64_t>(items.size());
    const int64_t start = Mark();
    Error err = co_await c_->SetMulti(std::move(ctx), std::move(items));
    mSetLatency->Timing(Since(start));
    (err ? mSetError : mSetSuccess)->Incr(n);
    co_return err;
  }

  Task<Error> Add(Context ctx, std::string key, std::string value,
                  std::optional<vt::core::Duration> ttl) override {
    const int64_t start = Mark();
    Error err = co_await c_->Add(std::move(ctx), std::move(key), std::move(value), ttl);
    mAddLatency->Timing(Since(start));
    if (!err) {
      mAddSuccess->Incr(1);
    } else if (vt::core::Is(err, ErrKeyAlreadyExists())) {
      mAddDupe->Incr(1);
    } else {
      mAddError->Incr(1);
    }
    co_return err;
  }

  // One latency sample for the call; the outcomes are counted item by item, as Add counts them.
  Task<std::vector<Error>> AddMulti(Context ctx, std::vector<KeyedItem> items) override {
    const int64_t start = Mark();
    // Forwarded as one batch so that a cache's own AddMulti is used. The inherited one would go
    // through Add above and record a latency sample per item.
    std::vector<Error> errs = co_await c_->AddMulti(std::move(ctx), std::move(items));
    mAddLatency->Timing(Since(start));
    // For example, results of none, ErrKeyAlreadyExists and another error add one each to success,
    // duplicate and error.
    int64_t ok = 0, dupes = 0, failed = 0;
    for (const Error& err : errs) {
      if (!err) {
        ++ok;
      } else if (vt::core::Is(err, ErrKeyAlreadyExists())) {
        ++dupes;
      } else {
        ++failed;
      }
    }
    if (ok > 0) mAddSuccess->Incr(ok);
    if (dupes > 0) mAddDupe->Incr(dupes);
    if (failed > 0) mAddError->Incr(failed);
    co_return errs;
  }

  Task<Error> Delete(Context ctx, std::string key) override {
    const int64_t start = Mark();
    // Deletes have no counter for absent keys: if the cache reports one as an error, it counts as
    // an error.
    Error err = co_await c_->Delete(std::move(ctx), std::move(key));
    mDelLatency->Timing(Since(start));
    (err ? mDelError : mDelSuccess)->Incr(1);
    co_return err;
  }

  // Not a coroutine: the wrapped cache's task is handed straight to the caller. The measured calls
  // touch members after their await, so the wrapper must outlive them.
  Task<Error> Close(Context ctx) override { return c_->Close(std::move(ctx)); }

 private:
  V1Ptr c_;
  metrics::StatCounterPtr mGetNotFound, mGetError, mGetSuccess;
  metrics::StatTimerPtr mGetLatency;
  metrics::StatCounterPtr mSetError, mSetSuccess;
  metrics::StatTimerPtr mSetLatency;
  metrics::StatCounterPtr mAddDupe, mAddError, mAddSuccess;
  metrics::StatTimerPtr mAddLatency;
  metrics::StatCounterPtr mDelError, mDelSuccess;
  metrics::StatTimerPtr mDelLatency;
};

}  // namespace

// Neither pointer may be null: stats is used during construction, c without a check at the first
// call.
V1Ptr MetricsForCache(V1Ptr c, const metrics::TypePtr& stats) {
  return std::make_shared<metricsCache>(std::move(c), stats);
}

}  // namespace morva::component::cache
