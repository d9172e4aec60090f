#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "pkg/cache/cache.h"
#include "pkg/common/no_metrics.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/futures/future.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/instrumentation/types/tag_set.h"
#include "pkg/xsync/fatal.h"
#include "pkg/xsync/semaphore.h"
#include "pkg/xsync/wait.h"
#include "pkg/xsync/weighted.h"

namespace vt::cache {

// The metadata type of caches that carry none.
struct Nil {
  bool operator==(const Nil&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const Nil&) {
    return h;
  }
};

// The argument of a lookup: `key` identifies the entry; `metadata` travels with the request to
// the loader and takes no part in identity.
template <class K, class M = Nil>
struct Key {
  K key{};
  M metadata{};
};

// What the underlying cache holds, inside a future.
template <class V>
struct TWrapper {
  V Value{};
  core::WallTime LastRefreshed{};
  bool Exists = false;  // false: the loader answered that the key does not exist
};

// A loader's answer: a value, whether the key exists, or an error.
template <class V>
struct Loaded {
  V value{};
  bool exists = false;
  core::Error err;
};

struct RefreshPolicy {
  bool Enabled = false;
  core::Duration RefreshAfter{0};
  int64_t MaxConcurrency = 0;

  core::Error Validate() const;
};

struct LoadingCacheOptions {
  std::string Name;  // "UNKNOWN" when empty
  cache::RefreshPolicy RefreshPolicy;
  int64_t MaxLoadConcurrency = 0;  // 0: no limit

  core::Error Validate() const;
};

namespace internal {

template <class T>
std::string KeyText(const T& v) {
  if constexpr (std::is_same_v<T, Nil>) {
    return "{}";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (requires(std::ostream & os) { os << v; }) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    return "<key>";
  }
}

}  // namespace internal

// Loads a missing key once however many callers ask for it meanwhile, keeps values and "does
// not exist" answers (never failures), and with a refresh policy answers a lookup of an old
// entry at once while one background reload of that key runs.
template <class V, class K, class M = Nil>
class LoadingCache : public std::enable_shared_from_this<LoadingCache<V, K, M>> {
 public:
  using KeyT = Key<K, M>;
  using Loader = std::function<core::Task<Loaded<V>>(core::Context, const KeyT&)>;
  using FutureT = futures::Future<TWrapper<V>>;
  using Underlying = Cache<FutureT, K>;
  // The entry and true; an empty entry and false (does not exist); or an empty entry, false
  // and the error.
  using Lookup = std::tuple<Entry<V>, bool, core::Error>;

  static constexpr core::Duration kLoadTimeout = std::chrono::seconds(5);
  static constexpr core::Duration kRefreshTimeout = std::chrono::seconds(15);
  static constexpr int64_t kPreloadConcurrency = 16;

  // Invalid options stop the process. The clock measures entry ages and stamps loads (the
  // system clock in the agent; tests step a fake one).
  static std::shared_ptr<LoadingCache> New(std::unique_ptr<Underlying> c, Loader loader,
                                           instrumentation::Scope scope,
                                           LoadingCacheOptions options,
                                           core::Clock& clock = core::SystemClock(),
                                           core::Executor& ex = core::Executor::Default()) {
    if (core::Error e = options.Validate()) xsync::Fatal(e.message());
    if (options.Name.empty()) options.Name = "UNKNOWN";
    return std::shared_ptr<LoadingCache>(new LoadingCache(
        std::move(c), std::move(loader), std::move(scope), std::move(options), clock, ex));
  }

  core::Task<Lookup> Get(core::Context ctx, KeyT key) {
    if (auto hit = c_->Get(key.key); hit.second) co_return co_await HitPath(ctx, key, hit.first);

    // The load unit is taken before the miss lock, so that a wait for it never holds a lock
    // across a suspension nor stalls every other miss of the cache.
    bool unit = false;
    if (options_.MaxLoadConcurrency > 0) {
      if (core::Error err = co_await load_sem_->Acquire(ctx, 1)) {
        co_return Lookup{
            Entry<V>{}, false,
            core::Errorf("error trying to acquire semaphore for LoadingCache: %w", err)};
      }
      unit = true;
    }
    struct UnitGuard {
      xsync::LocalSemaphore* sem;
      void Release() {
        if (sem != nullptr) sem->Release(1);
        sem = nullptr;
      }
      ~UnitGuard() { Release(); }
    } guard{unit ? load_sem_.get() : nullptr};

    FutureT fut;
    Token token;
    {
      std::unique_lock lock(miss_mu_);
      if (auto hit = c_->Get(key.key); hit.second) {
        lock.unlock();
        guard.Release();
        co_return co_await HitPath(ctx, key, hit.first);
      }
      token = c_->Put(key.key, fut);
    }

    // Settles the stored future on every way out: a loader that throws, or this task ended
    // while the loader runs, fails the load for every waiter and leaves the key absent, so that
    // the next Get loads it again.
    struct Settle {
      std::shared_ptr<LoadingCache> self;
      FutureT fut;
      K key;
      Token token;
      bool done = false;
      ~Settle() {
        if (done) return;
        fut.Reject(core::Error("loading cache: the load ended without an answer"));
        self->Forget(key, token);
      }
    } settle{this->shared_from_this(), fut, key.key, token};

    // A caller that gives up does not abort a load that others may be waiting for.
    auto deadline = core::WithTimeout(core::WithoutCancel(ctx), kLoadTimeout, clock_);
    Loaded<V> r = co_await RunLoader(deadline.first, key);
    Metrics().IncCounterRaw("loading_cache_loader_outcome",
                            r.err ? tags_error_ : (r.exists ? tags_success_ : tags_not_exist_), 1);
    core::WallTime now = clock_.WallNow();
    deadline.second();
    settle.done = true;
    fut.ResolveOrReject(TWrapper<V>{r.value, now, r.exists}, r.err);
    // The stored future now holds the value: a cache bounded by weight charges it.
    if (!r.err) c_->Reweigh(key.key);

    if (r.err) {
      Forget(key.key, token);
      co_return Lookup{Entry<V>{}, false, r.err};
    }
    if (r.exists) co_return Lookup{Entry<V>{token, std::move(r.value)}, true, core::Error()};
    co_return Lookup{Entry<V>{}, false, core::Error()};
  }

  // Loads every key the underlying cache does not hold yet, at most 16 at a time; reports only
  // the end of ctx while waiting for a slot, never a load failure.
  core::Task<core::Error> PreloadMany(core::Context ctx, std::vector<KeyT> keys) {
    std::shared_ptr<xsync::LocalSemaphore> sem;
    auto wg = std::make_shared<xsync::WaitGroup>();
    auto self = this->shared_from_this();
    for (auto& key : keys) {
      if (c_->Get(key.key).second) continue;
      if (!sem) sem = std::make_shared<xsync::LocalSemaphore>(kPreloadConcurrency);
      if (core::Error err = co_await sem->Acquire(ctx, 1)) co_return err;
      wg->Add(1);
      ex_.Spawn([](std::shared_ptr<LoadingCache> self, core::Context ctx, KeyT key,
                   std::shared_ptr<xsync::LocalSemaphore> sem,
                   std::shared_ptr<xsync::WaitGroup> wg) -> core::Task<void> {
        (void)co_await self->Get(ctx, std::move(key));
        wg->Done();
        sem->Release(1);
      }(self, ctx, key, sem, wg));
    }
    (void)co_await wg->Wait();
    co_return core::Error();
  }

  // Drops the entry that the token of a found Get designates. Only a MapCache keeps tokens;
  // over an LRUCache this stops the process ("key cannot be empty").
  void DeleteToken(Token token) { c_->DeleteToken(K{}, token); }

  // Refreshes running now (for tests and metrics).
  size_t RefreshesInFlight() const {
    std::lock_guard lock(refresh_mu_);
    return singleflight_.size();
  }

 private:
  LoadingCache(std::unique_ptr<Underlying> c, Loader loader, instrumentation::Scope scope,
               LoadingCacheOptions options, core::Clock& clock, core::Executor& ex)
      : c_(std::move(c)),
        loader_(std::move(loader)),
        scope_(std::move(scope)),
        options_(std::move(options)),
        clock_(clock),
        ex_(ex) {
    using instrumentation::types::NewTagSet;
    using logging::StringAttr;
    auto name = NewTagSet({StringAttr("cache_name", options_.Name)});
    tags_success_ = instrumentation::TagSetOutcomeSuccess().Merge(name);
    tags_error_ = instrumentation::TagSetOutcomeError().Merge(name);
    tags_not_exist_ = instrumentation::TagSetOutcomeNotExist().Merge(name);
    if (options_.MaxLoadConcurrency > 0) {
      load_sem_ = std::make_unique<xsync::LocalSemaphore>(options_.MaxLoadConcurrency);
    }
    refresh_sem_ = std::make_unique<xsync::LocalSemaphore>(
        std::max<int64_t>(0, options_.RefreshPolicy.MaxConcurrency));
  }

  // A failed load is never kept. An LRUCache keeps no tokens (its Put answers -1) and refuses
  // the token path for the key type's empty value, which outside input can be (stream ID 0), so
  // its entry goes by key.
  void Forget(const K& key, Token token) {
    if (token < 0) {
      c_->Delete(key);
    } else {
      c_->DeleteToken(key, token);
    }
  }

  // The loader's answer; a loader that throws answers with the exception's text as its error.
  core::Task<Loaded<V>> RunLoader(core::Context ctx, KeyT key) {
    std::string thrown;
    try {
      auto load = loader_(ctx, key);
      co_return co_await std::move(load);
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "unknown exception";
    }
    Loaded<V> failed;
    failed.err = core::Errorf("loading cache loader failed: %s", thrown);
    co_return failed;
  }

  const instrumentation::MetricsScope& Metrics() const {
    return common::NoMetrics::Or(scope_.Metrics().get());
  }

  static logging::Attr CacheKeyAttr(const KeyT& key) {
    return logging::GroupAttr("cache_key",
                              {logging::StringAttr("Key", internal::KeyText(key.key)),
                               logging::StringAttr("Metadata", internal::KeyText(key.metadata))});
  }

  core::Task<Lookup> HitPath(const core::Context& ctx, const KeyT& key, const Entry<FutureT>& e) {
    const FutureT& fut = e.value;
    core::Error waited = co_await xsync::AwaitEvent(fut.Done(), ctx);
    if (waited && !fut.Done().IsSet()) {
      co_return Lookup{Entry<V>{}, false,
                       core::Errorf("error waiting for value from cache: %w", waited)};
    }
    auto outcome = fut.ResultAfterDone();
    auto& w = outcome.first;
    auto& err = outcome.second;
    if (err) {
      co_return Lookup{Entry<V>{}, false,
                       core::Errorf("error waiting for value from cache: %w", err)};
    }
    MaybeRefresh(key, w, e.token);
    if (w.Exists) co_return Lookup{Entry<V>{e.token, std::move(w.Value)}, true, core::Error()};
    co_return Lookup{Entry<V>{}, false, core::Error()};
  }

  void MaybeRefresh(const KeyT& key, const TWrapper<V>& w, Token token) {
    const RefreshPolicy& p = options_.RefreshPolicy;
    if (!p.Enabled) return;
    if (clock_.WallNow() - w.LastRefreshed < p.RefreshAfter) return;
    // The unit is tried before the in-flight set is consulted.
    if (!refresh_sem_->TryAcquire(1)) {
      Metrics().IncCounterRaw("loading_cache.refresh.throttled", instrumentation::TagSet(), 1);
      scope_.Logger().Warn(core::Context::Background(),
                           "skipping refresh for key due to concurrency limit", CacheKeyAttr(key));
      return;
    }
    {
      std::lock_guard lock(refresh_mu_);
      if (!singleflight_.insert(key.key).second) {
        refresh_sem_->Release(1);
        return;
      }
    }
    ex_.Spawn(Refresh(this->shared_from_this(), key, token));
  }

  // Its result replaces the entry it refreshes only while that entry is still there: one dropped
  // and loaded again meanwhile (a topic deleted and made again) keeps its newer value.
  static core::Task<void> Refresh(std::shared_ptr<LoadingCache> self, KeyT key, Token token) {
    auto timed = core::WithTimeout(core::Context::Background(), kRefreshTimeout, self->clock_);
    auto& ctx = timed.first;
    auto& cancel = timed.second;
    Loaded<V> r = co_await self->RunLoader(ctx, key);
    if (r.err) {
      self->Metrics().IncCounterRaw("loading_cache.refresh.completed", self->tags_error_, 1);
      self->scope_.Logger().Error(ctx, "error refreshing cache value in background",
                                  CacheKeyAttr(key), logging::Error(r.err));
    } else {
      self->Metrics().IncCounterRaw("loading_cache.refresh.completed", self->tags_success_, 1);
      FutureT fresh;
      fresh.Resolve(TWrapper<V>{std::move(r.value), self->clock_.WallNow(), r.exists});
      self->c_->ReplaceToken(key.key, token, std::move(fresh));
    }
    cancel();
    self->refresh_sem_->Release(1);
    std::lock_guard lock(self->refresh_mu_);
    self->singleflight_.erase(key.key);
  }

  std::mutex miss_mu_;
  std::unique_ptr<Underlying> c_;
  Loader loader_;
  instrumentation::Scope scope_;
  LoadingCacheOptions options_;
  core::Clock& clock_;
  core::Executor& ex_;
  instrumentation::TagSet tags_success_, tags_error_, tags_not_exist_;
  std::unique_ptr<xsync::LocalSemaphore> load_sem_;
  mutable std::mutex refresh_mu_;
  absl::flat_hash_set<K> singleflight_;
  std::unique_ptr<xsync::LocalSemaphore> refresh_sem_;
};

}  // namespace vt::cache
