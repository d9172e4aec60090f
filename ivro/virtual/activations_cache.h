#pragma once

// The placement cache in front of the registry: per actor, the references the registry last
// answered. Fresh entries are answered from memory; stale ones are answered at once too while a
// background refresh asks the registry again. Concurrent refreshes of one actor share one
// registry call, and the registry calls in flight are bounded.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ivro/virtual/registry/registry.h"
#include "pkg/cache/lru_list.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/futures/future.h"
#include "pkg/logging/logger.h"
#include "pkg/xsync/semaphore.h"

namespace vt::ivro::virtual_ {

// Bounds every placement question, and separately every background refresh.
inline constexpr core::Duration defaultActivationCacheTimeout = std::chrono::seconds(5);

struct activationsCacheOptions {
  // How long an entry counts as fresh.
  core::Duration idealCacheStaleness = std::chrono::seconds(5);
  bool disable = false;
  logging::Logger logger;
  // 16 and 4096 per usable CPU when 0.
  int64_t maxConcurrentEnsureActivationCalls = 0;
  int64_t maxNumActivationsToCache = 0;
  core::Clock* clock = &core::SystemClock();
  core::Executor* executor = &core::Executor::Default();
};

class activationsCache : public std::enable_shared_from_this<activationsCache> {
 public:
  // No registry stops the process.
  static std::shared_ptr<activationsCache> New(std::shared_ptr<registry::Registry> registry,
                                               activationsCacheOptions opts);

  // Where the actor is to run: the first extra_replicas + 1 cached references, or the
  // registry's whole answer on a miss.
  core::Task<core::Result<std::vector<types::ActorReference>>> ensureActivation(
      core::Context ctx, std::string ns, std::string module_id, std::string actor_id,
      uint64_t extra_replicas);

 private:
  struct activationCacheEntry {
    std::vector<types::ActorReference> references;
    core::TimePoint cachedAt;
    int64_t registryVersionStamp = 0;
    std::string registryServerID;
  };
  using Refs = std::vector<types::ActorReference>;

  activationsCache(std::shared_ptr<registry::Registry> registry, activationsCacheOptions opts);

  // One registry call per key at a time; concurrent callers share it.
  core::Task<core::Result<Refs>> refreshShared(core::Context ctx,
                                               registry::EnsureActivationRequest req,
                                               std::string key);
  core::Task<core::Result<Refs>> ensureActivationAndUpdateCache(
      core::Context ctx, registry::EnsureActivationRequest req, std::string key);
  static core::Task<void> backgroundRefresh(std::shared_ptr<activationsCache> self,
                                            registry::EnsureActivationRequest req, std::string key);

  std::shared_ptr<registry::Registry> registry_;
  activationsCacheOptions opts_;
  logging::Logger logger_;
  xsync::LocalSemaphore ensureSem_;

  std::mutex mu_;  // the compare-and-store of an entry
  std::unique_ptr<cache::LRUList<std::string, activationCacheEntry>> c_;  // null when disabled

  std::mutex flight_mu_;
  std::map<std::string, futures::Future<Refs>> in_flight_;
};

}  // namespace vt::ivro::virtual_
