/*
 * Answers which agents a zone has from a per-zone cache, loading on a miss and refreshing old
 * answers in the background. GetDiscoverResponse finds or creates the zone's entry, decides under
 * the locks whether to start a load, then returns the kept answer or waits on the entry's event.
 * Load makes the call, stores the outcome and sets that event. Where both locks are held, mu_ is
 * taken before the entry's, and neither is held across a co_await.
 */
#include "pkg/kafka/server/balancer.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "pkg/kafka/server/waits.h"
#include "pkg/logging/logger.h"

namespace vt::kafka::server {

// loaded and loading are both true during a refresh, when resp still holds the previous answer.
// resp and loaded_at mean something only once loaded is set.
struct AgentPoolDedicatedBalancer::Entry {
  std::mutex mu;
  bool loaded = false;
  bool loading = false;
  core::Error last_err;
  servicediscoverypb::DiscoverResponse resp;
  core::TimePoint loaded_at{};
  core::Event done;  // replaced for every load
};

AgentPoolDedicatedBalancer::AgentPoolDedicatedBalancer(instrumentation::Scope scope,
                                                       std::shared_ptr<AgentDiscoverer> client,
                                                       core::Duration refresh_after, bool test_mode,
                                                       core::Clock& clock)
    : scope_(std::move(scope)),
      client_(std::move(client)),
      refresh_after_(refresh_after),
      test_mode_(test_mode),
      clock_(clock) {}

core::Result<std::shared_ptr<Balancer>> NewAgentPoolDedicatedBalancer(
    instrumentation::Scope scope, std::shared_ptr<AgentDiscoverer> client,
    const ServerConfig& config, core::Clock& clock) {
  if (config.MetadataRefreshInterval <= core::Duration(0)) {
    return core::Error(core::Sprintf("error validating agent discovery cache refresh policy: %v",
                                     "error validating RefreshPolicy: RefreshAfter must be >0"));
  }
  return std::shared_ptr<Balancer>(std::make_shared<AgentPoolDedicatedBalancer>(
      std::move(scope), std::move(client), config.MetadataRefreshInterval, config.TestMode, clock));
}

// Call with mu_ held. The front is the most recently used zone. An evicted entry lives on for
// loads and waiters that share it.
void AgentPoolDedicatedBalancer::Touch(const std::string& zone) {
  lru_.remove(zone);
  lru_.push_front(zone);
  while (lru_.size() > kMaxZones) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
}

// The caller must already have set loading and replaced done. Arguments are taken by value so they
// outlive the caller.
core::Task<void> AgentPoolDedicatedBalancer::Load(std::shared_ptr<AgentPoolDedicatedBalancer> self,
                                                  std::string zone, std::shared_ptr<Entry> e) {
  // The load does not end with the caller that started it.
  auto budget = core::WithTimeout(core::Context(), std::chrono::seconds(30), self->clock_);
  core::Context ctx = budget.first;
  auto cancel = budget.second;
  servicediscoverypb::DiscoverRequest req;
  req.add_availability_zones(zone);
  req.set_disable_error_if_insufficient_heartbeats(self->test_mode_);
  auto call = self->client_->Discover(ctx, std::move(req));
  auto resp = co_await std::move(call);
  cancel();
  core::Event done;
  {
    std::lock_guard lock(e->mu);
    e->loading = false;
    if (resp.ok()) {
      e->loaded = true;
      e->resp = *resp;
      e->loaded_at = self->clock_.Now();
      e->last_err = core::Error();
    } else {
      // After a failed refresh, loaded, resp and loaded_at stay as they were, so the old answer is
      // still served.
      e->last_err = core::Errorf("error discovering agents in AZ %s: %w", zone, resp.error());
    }
    // Copied under the lock: with loading false, a new load may replace e->done at any moment, and
    // this one must wake its own waiters.
    done = e->done;
  }
  if (resp.ok()) {
    self->scope_.Logger().Info(ctx, "successfully loaded agent discovery",
                               logging::AvailabilityZone(zone), "num_heartbeats",
                               static_cast<int64_t>(resp->heartbeats_size()));
  } else {
    self->scope_.Logger().Error(ctx, "error loading agent discovery",
                                logging::AvailabilityZone(zone), logging::Error(resp.error()));
    // A failed load is not kept: the next check loads again.
    std::lock_guard lock(self->mu_);
    auto it = self->entries_.find(zone);
    // The zone may have been evicted and recreated meanwhile, so only this load's own entry is
    // removed.
    if (it != self->entries_.end() && it->second == e && !e->loaded) self->entries_.erase(it);
  }
  done.Set();
}

core::Task<core::Result<servicediscoverypb::DiscoverResponse>>
AgentPoolDedicatedBalancer::GetDiscoverResponse(core::Context ctx,
                                                common::KafkaClientIDFeatures features) {
  const std::string zone = features.AvailabilityZone;
  auto self = shared_from_this();
  std::shared_ptr<Entry> e;
  bool start = false, refresh = false;
  core::Event wait;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[zone];
    if (!slot) slot = std::make_shared<Entry>();
    e = slot;
    Touch(zone);
    std::lock_guard elock(e->mu);
    // The first caller starts the load; callers arriving meanwhile wait on the same event.
    if (!e->loaded && !e->loading) {
      e->loading = true;
      e->done = core::Event();
      start = true;
    } else if (e->loaded && !e->loading && clock_.Now() - e->loaded_at >= refresh_after_ &&
               refreshing_ < kMaxConcurrentRefreshes) {
      e->loading = true;
      e->done = core::Event();
      refresh = true;
      ++refreshing_;
    }
    wait = e->done;
  }
  if (refresh) {
    core::Spawn([](std::shared_ptr<AgentPoolDedicatedBalancer> s, std::string z,
                   std::shared_ptr<Entry> en) -> core::Task<void> {
      auto load = Load(s, z, en);
      co_await std::move(load);
      std::lock_guard lock(s->mu_);
      // Frees the refresh slot whether the load succeeded or failed.
      --s->refreshing_;
    }(self, zone, e));
  } else if (start) {
    core::Spawn(Load(self, zone, e));
  }
  {
    std::lock_guard elock(e->mu);
    // The caller that started a refresh also leaves here, with the old answer.
    if (e->loaded) co_return e->resp;
  }
  auto w = WaitEventCtx(wait, ctx);
  core::Error err = co_await std::move(w);
  // Ends only this caller's wait; the spawned load carries on.
  if (err) co_return core::Errorf("failed to get from cache: %w", err);
  std::lock_guard elock(e->mu);
  if (e->loaded) co_return e->resp;
  co_return core::Errorf(
      "failed to get from cache: %w",
      core::Errorf("error loading discovered agents from cache: %w", e->last_err));
}

}  // namespace vt::kafka::server
