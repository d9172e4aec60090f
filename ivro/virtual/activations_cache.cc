/*
 * Answers placement questions from an LRU list and falls back to the registry. A usable entry is
 * returned at once, and one past its staleness also spawns a detached task that repeats the
 * question; without a usable entry the caller waits. Both routes pass through refreshShared, where
 * the first caller for a key leads and the rest await its future, then through
 * ensureActivationAndUpdateCache, which takes a semaphore permit, calls the registry and stores
 * the answer. With the cache disabled, questions skip the list and the sharing and meet only the
 * semaphore.
 */
#include "ivro/virtual/activations_cache.h"

#include "pkg/futures/future_async.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xsync/fatal.h"

namespace vt::ivro::virtual_ {

std::shared_ptr<activationsCache> activationsCache::New(
    std::shared_ptr<registry::Registry> registry, activationsCacheOptions opts) {
  if (!registry) xsync::Fatal("registry cannot be nil");
  return std::shared_ptr<activationsCache>(
      new activationsCache(std::move(registry), std::move(opts)));
}

namespace {
// Zero and negative settings both take the per-CPU figure. With 8 CPUs that is 16 * 8 = 128
// registry calls or 4096 * 8 = 32768 entries; the floor of one CPU keeps the result above zero.
int64_t OrPerCPU(int64_t v, int64_t per_cpu) {
  return v > 0 ? v : per_cpu * std::max(1, runtime::NumVCPU());
}
}  // namespace

// The initializers of logger_ and ensureSem_ read opts_, since opts has been moved from by then;
// this relies on opts_ being declared before them in the class.
activationsCache::activationsCache(std::shared_ptr<registry::Registry> registry,
                                   activationsCacheOptions opts)
    : registry_(std::move(registry)),
      opts_(std::move(opts)),
      logger_(opts_.logger.With("sub_service", "activations_cache")),
      ensureSem_(OrPerCPU(opts_.maxConcurrentEnsureActivationCalls, 16)) {
  if (opts_.clock == nullptr) opts_.clock = &core::SystemClock();
  if (opts_.executor == nullptr) opts_.executor = &core::Executor::Default();
  if (!opts_.disable) {
    c_ = std::move(cache::LRUList<std::string, activationCacheEntry>::Create(
                       OrPerCPU(opts_.maxNumActivationsToCache, 4096)))
             .value();
  }
}

core::Task<core::Result<std::vector<types::ActorReference>>> activationsCache::ensureActivation(
    core::Context ctx, std::string ns, std::string module_id, std::string actor_id,
    uint64_t extra_replicas) {
  std::pair<core::Context, core::CancelFunc> timed =
      core::WithTimeout(ctx, defaultActivationCacheTimeout, *opts_.clock);
  core::Context bounded = timed.first;
  core::CancelFunc done = timed.second;
  registry::EnsureActivationRequest req;
  req.Namespace = ns;
  req.ModuleID = module_id;
  req.ActorID = actor_id;
  req.ExtraReplicas = extra_replicas;

  // Without a list there is no key and no flight: concurrent questions for one actor each make
  // their own registry call.
  if (!c_) {
    auto refs = co_await ensureActivationAndUpdateCache(bounded, req, "");
    done();
    co_return refs;
  }

  // Zero bytes keep apart actors whose parts split differently ("ab"+"c" and "a"+"bc").
  std::string key = ns;
  key += '\0';
  key += module_id;
  key += '\0';
  key += actor_id;
  std::optional<activationCacheEntry> hit = c_->Get(key);
  // An entry with no references counts as a miss, so an empty registry answer is asked for again.
  if (hit && !hit->references.empty()) {
    done();
    // The comparison is strict: an entry aged exactly idealCacheStaleness is still fresh.
    if (opts_.clock->Now() - hit->cachedAt > opts_.idealCacheStaleness) {
      req.CachedActivationServerIDs.clear();
      for (const auto& ref : hit->references) {
        req.CachedActivationServerIDs.push_back(ref.Physical.ServerID);
      }
      // The refresh makes its own deadline, because this call's context is already cancelled.
      opts_.executor->Spawn(backgroundRefresh(shared_from_this(), req, key));
    }
    Refs refs = std::move(hit->references);
    // Three cached references with extra_replicas 1 are cut to two; a shorter list is returned as
    // it is, without asking for more.
    if (refs.size() > extra_replicas + 1) refs.resize(extra_replicas + 1);
    co_return refs;
  }
  if (hit) {
    for (const auto& ref : hit->references) {
      req.CachedActivationServerIDs.push_back(ref.Physical.ServerID);
    }
  }
  auto refs = co_await refreshShared(bounded, req, key);
  done();
  if (!refs.ok()) {
    co_return core::Error::Wrap(
        "error ensuring activation when cache is empty: " + refs.error().message(), refs.error());
  }
  co_return refs;
}

// Static, with its arguments held by value, because the coroutine can outlive the call that
// spawned it; self keeps the cache alive until it ends.
core::Task<void> activationsCache::backgroundRefresh(std::shared_ptr<activationsCache> self,
                                                     registry::EnsureActivationRequest req,
                                                     std::string key) {
  std::pair<core::Context, core::CancelFunc> timed = core::WithTimeout(
      core::Context::Background(), defaultActivationCacheTimeout, *self->opts_.clock);
  core::Context bounded = timed.first;
  core::CancelFunc done = timed.second;
  auto refs = co_await self->refreshShared(bounded, std::move(req), std::move(key));
  done();
  if (!refs.ok()) {
    self->logger_.Error(bounded, "error refreshing activation cache in background", "error",
                        refs.error().message());
  }
}

core::Task<core::Result<activationsCache::Refs>> activationsCache::refreshShared(
    core::Context ctx, registry::EnsureActivationRequest req, std::string key) {
  futures::Future<Refs> flight;
  bool leader = false;
  {
    std::lock_guard lock(flight_mu_);
    auto it = in_flight_.find(key);
    if (it == in_flight_.end()) {
      // The map's copy and the leader's share one state, so settling flight below also wakes
      // followers who took theirs from the map.
      in_flight_.emplace(key, flight);
      leader = true;
    } else {
      flight = it->second;
    }
  }
  if (!leader) {
    // A follower's own request is dropped: it gets the answer to the leader's, and its context
    // bounds only its own wait.
    auto shared = co_await futures::AwaitCtx<Refs>(flight, ctx);
    if (shared.second) co_return shared.second;
    co_return std::move(shared.first);
  }
  auto refs = co_await ensureActivationAndUpdateCache(ctx, std::move(req), key);
  {
    std::lock_guard lock(flight_mu_);
    // Erased before the future is settled, so a later caller starts a new flight instead of
    // joining a finished one; followers already hold their copy.
    in_flight_.erase(key);
  }
  if (refs.ok()) {
    flight.Resolve(*refs);
  } else {
    flight.Reject(refs.error());
  }
  co_return refs;
}

core::Task<core::Result<activationsCache::Refs>> activationsCache::ensureActivationAndUpdateCache(
    core::Context ctx, registry::EnsureActivationRequest req, std::string key) {
  // A failure here holds no permit to release, and it leaves the cached entry's age unchanged.
  core::Error acquired = co_await ensureSem_.Acquire(ctx, 1);
  if (acquired) {
    co_return core::Error::Wrap(
        "context expired while waiting to acquire ensureActivation semaphore: " +
            acquired.message(),
        acquired);
  }
  auto answer = registry_->EnsureActivation(ctx, req);
  ensureSem_.Release(1);
  if (!answer.ok()) {
    if (c_) {
      std::lock_guard lock(mu_);
      if (auto stored = c_->Get(key)) {
        // A failed refresh renews the stale entry, so it is served as fresh for a while.
        stored->cachedAt = opts_.clock->Now();
        c_->Add(key, std::move(*stored));
      }
    }
    co_return core::Error::Wrap("error ensuring activation of actor: " + req.ActorID +
                                    " in registry: " + answer.error().message(),
                                answer.error());
  }
  if (!c_) co_return std::move(answer->References);

  core::TimePoint now = opts_.clock->Now();
  // Held from Get to Add, so no other refresh can store an entry between the comparison and the
  // write.
  std::lock_guard lock(mu_);
  std::optional<activationCacheEntry> stored = c_->Get(key);
  // Stamps are compared only between answers of one registry server. Against a stored stamp of 5,
  // a 3 from the same server is refused, while a 5 from it or a 3 from another server replaces the
  // entry.
  if (stored && stored->registryServerID == answer->RegistryServerID &&
      stored->registryVersionStamp > answer->VersionStamp) {
    logger_.Warn(ctx,
                 "skipping activation cache update due to new entry being more stale than existing",
                 "existing_registry_server_id", stored->registryServerID, "new_registry_server_id",
                 answer->RegistryServerID, "existing_registry_version_Stamp",
                 stored->registryVersionStamp, "new_registry_version_stamp", answer->VersionStamp);
    co_return std::move(stored->references);
  }
  activationCacheEntry entry;
  entry.references = answer->References;
  entry.cachedAt = now;
  entry.registryVersionStamp = answer->VersionStamp;
  entry.registryServerID = answer->RegistryServerID;
  c_->Add(key, std::move(entry));
  co_return std::move(answer->References);
}

}  // namespace vt::ivro::virtual_
