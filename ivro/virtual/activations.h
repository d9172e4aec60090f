#pragma once

// The actors running on this server. An actor is created on the first call that reaches this
// server for it, exactly once however many calls arrive together; calls to one actor run one at
// a time; an actor not called for the idle period is closed and forgotten; what each actor
// reports of its memory is tracked for the heartbeat.
//
// Lock order: the activations lock, then an actor's lock, then the tracker's lock. The
// activations lock is never taken while an actor lock is held.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ivro/virtual/actor.h"
#include "ivro/virtual/actor_resource_tracker.h"
#include "pkg/core/clock.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/futures/future.h"
#include "pkg/logging/logger.h"

namespace vt::ivro::virtual_ {

// "actor is not activated SkipActivation is set to true".
const core::Error& ErrNotActivatedAndSkipActivationEnabled();

class activatedActor;

struct activationsOptions {
  logging::Logger logger;
  // How long an actor may go without a call; a negative value stops the process.
  core::Duration gcActorsAfter = std::chrono::seconds(60);
  core::Clock* clock = &core::SystemClock();
  core::Executor* executor = &core::Executor::Default();
};

class activations : public std::enable_shared_from_this<activations> {
 public:
  static std::shared_ptr<activations> New(activationsOptions opts);

  core::Error registerModule(const types::NamespacedID& id, std::shared_ptr<Module> module);

  // The answer stream of one call; the caller reads and closes it.
  core::Task<core::Result<std::shared_ptr<ReadCloser>>> invoke(
      core::Context ctx, std::string operation, std::string instantiate_payload,
      std::string payload, bool skip_activation, types::ActorReferenceVirtual reference);

  size_t numActivatedActors() const;
  // Actors whose actor ID begins with the prefix.
  size_t numActivatedActorsByPrefix(std::string_view prefix) const;
  // Logs "running actors" with at most max_actors actor IDs grouped by module.
  void LogActors(const core::Context& ctx, size_t max_actors) const;
  // Closes every activation, at most `workers` at once; calls arriving meanwhile wait for it.
  core::Task<core::Error> close(core::Context ctx, int64_t workers);

  const actorResourceTracker& tracker() const { return tracker_; }

 private:
  friend class activatedActor;
  using ActorFuture = futures::Future<std::shared_ptr<activatedActor>>;
  struct IDOrder {
    bool operator()(const types::NamespacedActorID& a, const types::NamespacedActorID& b) const {
      return a.Less(b) < 0;
    }
  };

  explicit activations(activationsOptions opts);

  core::Task<core::Result<std::shared_ptr<ReadCloser>>> activateAndInvoke(
      core::Context ctx, ActorFuture future, std::shared_ptr<activatedActor> previous,
      std::string operation, std::string instantiate_payload, std::string payload,
      bool skip_activation, types::ActorReferenceVirtual reference);
  core::Task<core::Result<std::shared_ptr<activatedActor>>> activate(
      core::Context ctx, std::shared_ptr<activatedActor> previous,
      types::ActorReferenceVirtual reference, std::string instantiate_payload);
  std::shared_ptr<Module> findModule(const types::NamespacedID& id) const;
  // Forgets the key when it still maps to this activation.
  void removeIfSame(const types::NamespacedActorID& key, const activatedActor* act);
  core::Task<void> waitWhileClosing();

  activationsOptions opts_;
  logging::Logger log_;

  mutable std::mutex mu_;  // the activations lock
  std::map<types::NamespacedActorID, ActorFuture, IDOrder> _actors;
  bool closing_ = false;
  core::Event closed_;

  mutable std::mutex modules_mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Module>> modules_;

  actorResourceTracker tracker_;
};

}  // namespace vt::ivro::virtual_
