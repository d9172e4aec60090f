/*
 * Keeps at most one map entry per actor identity and routes calls to the activation behind it,
 * creating, replacing or retiring activations as needed. The map holds futures, entered under mu_
 * before the slow work begins, so concurrent callers for one identity wait for a single activation
 * instead of starting several. Each activation then runs its calls under its own semaphore and
 * arms an idle timer that closes it after a quiet period. Because collection can happen between a
 * lookup and the call, code that drops an entry first compares it with the future or activation it
 * knows. Closing everything holds new calls back on an event, closes a snapshot of the entries in
 * parallel and then checks that the measured memory is back to 0.
 */
#include "ivro/virtual/activations.h"

#include <atomic>
#include <vector>

#include "pkg/futures/future_async.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"
#include "pkg/xsync/semaphore.h"
#include "pkg/xsync/wait.h"
#include "pkg/xsync/weighted.h"

namespace vt::ivro::virtual_ {

const core::Error& ErrNotActivatedAndSkipActivationEnabled() {
  // Allocated once and not destroyed, so the returned reference stays valid even for code that
  // runs during static destruction.
  static const core::Error* err =
      new core::Error("actor is not activated SkipActivation is set to true");
  return *err;
}

namespace {

// Gives for example "{ns m a 3}" for namespace ns, module m, actor a and generation 3.
std::string ReferenceText(const types::ActorReferenceVirtual& r) {
  return "{" + r.Namespace + " " + r.ModuleID + " " + r.ActorID + " " +
         std::to_string(r.Generation) + "}";
}

}  // namespace

// One activation. Its lock serialises calls; the answer of a streaming actor may still flow
// after the lock is released.
class activatedActor : public std::enable_shared_from_this<activatedActor> {
 public:
  // Both casts share ownership with _a and give null where the actor lacks that interface.
  // activate refuses an actor with neither, which is why invoke can use bytes_ unchecked when
  // stream_ is null; an actor with both is called through stream_.
  activatedActor(std::weak_ptr<activations> owner, logging::Logger log, std::shared_ptr<Actor> a,
                 types::ActorReferenceVirtual reference, core::Duration gc_after,
                 core::Clock* clock, core::Executor* executor)
      : owner_(std::move(owner)),
        _log(std::move(log)),
        _a(std::move(a)),
        stream_(std::dynamic_pointer_cast<ActorStream>(_a)),
        bytes_(std::dynamic_pointer_cast<ActorBytes>(_a)),
        _reference(std::move(reference)),
        _gcAfter(gc_after),
        clock_(clock),
        executor_(executor) {}

  uint64_t generation() const { return _reference.Generation; }
  bool closed() const { return _closed.load(); }
  const types::ActorReferenceVirtual& reference() const { return _reference; }

  // Separate from the constructor because arming the timer uses shared_from_this, which works only
  // once a shared_ptr owns the object.
  void start() {
    std::lock_guard lock(timer_mu_);
    _lastInvoke = clock_->Now();
    armLocked();
  }

  // Calls the actor; `held` when the caller already holds the actor lock.
  core::Task<core::Result<std::shared_ptr<ReadCloser>>> invoke(core::Context ctx,
                                                               std::string operation,
                                                               std::string payload,
                                                               bool skip_activation, bool held,
                                                               bool closing) {
    if (!held) {
      // A failed acquire returns before anything is changed, and there is no lock to give back.
      // From here on, each return path has to release the lock if this call took it.
      core::Error err = co_await lock_.Acquire(ctx, 1);
      if (err) co_return err;
    }
    bool release = !held;
    // Tested only after the lock is held, since a collection or close may have finished while this
    // call was queued. The callers in activations tell this case from an ordinary failure by
    // reading closed() afterwards.
    if (_closed) {
      if (release) lock_.Release(1);
      co_return core::Error("tried to invoke actor: " + _reference.ActorID +
                            " which has already been closed");
    }
    // A skip_activation call does not count as use, so such calls alone do not keep an actor from
    // being collected. The period runs from the start of a call, not its end. The closing call
    // must not arm a new timer for an actor that is about to go.
    if (!skip_activation) {
      std::lock_guard lock(timer_mu_);
      _lastInvoke = clock_->Now();
      if (!closing) armLocked();
    }
    std::shared_ptr<ReadCloser> answer;
    bool streamed = false;
    if (stream_) {
      Pipe pipe = NewPipe();
      core::Error err = co_await stream_->InvokeStream(ctx, operation, payload, pipe.writer);
      if (err) {
        // No reader is handed out on this path, so both ends of the pipe are closed here, the
        // writer with the actor's error.
        pipe.writer->CloseWithError(err);
        pipe.reader->Close();
        if (release) lock_.Release(1);
        co_return err;
      }
      answer = pipe.reader;
      streamed = true;
    } else {
      core::Result<std::string> out = co_await bytes_->Invoke(ctx, operation, payload);
      if (!out.ok()) {
        if (release) lock_.Release(1);
        co_return out.error();
      }
      answer = NewBytesReader(std::move(out).value());
    }
    // The first measurement is taken while no other call can run in the actor. For a streamed
    // answer it is replaced below, as the actor may still be producing after InvokeStream has
    // returned.
    int64_t memory = _a->MemoryUsageBytes();
    if (release) lock_.Release(1);

    if (streamed) {
      // Runs after the lock is released, so a stream that is slow to begin does not hold up the
      // actor's next call. An error found here becomes the result of the call instead of a reader.
      core::Result<std::shared_ptr<ReadCloser>> peeked = co_await PeekSingleByte(ctx, answer);
      if (!peeked.ok()) co_return peeked.error();
      answer = *peeked;
      memory = _a->MemoryUsageBytes();
    }
    // An answer may end after its activation was closed (collected, replaced or shut down),
    // whose memory was then set to 0: a measurement of a closed actor is not recorded.
    if (auto owner = owner_.lock()) {
      // Checking _closed and recording form one step against closeWithLock, which sets _closed
      // under the same mutex. Say this call measured 500: either 500 is recorded first and the
      // closing side's 0 overwrites it, or _closed is already seen and 500 is dropped.
      std::lock_guard lock(timer_mu_);
      if (!_closed) owner->tracker_.track(_reference.ActorIDWithNamespace(), memory);
    }
    co_return answer;
  }

  // Closes under the actor lock: "SHUTDOWN", then the actor's Close. A closed one stays as it is.
  core::Task<core::Error> closeWithLock(core::Context ctx) {
    if (_closed) co_return core::Error();
    // The flags say that the lock is already held, as acquiring it again would wait forever, and
    // that the idle timer must stay as it is. _closed is still false at this point; set earlier,
    // it would make invoke refuse the shutdown call. A failed shutdown is only logged, and the
    // actor's Close still runs.
    core::Result<std::shared_ptr<ReadCloser>> r =
        co_await invoke(ctx, kOperationShutdown, "", false, true, true);
    if (!r.ok()) {
      _log.Error(ctx, "error invoking shutdown operation for actor", "actor",
                 ReferenceText(_reference), "error", r.error().message());
    } else {
      (*r)->Close();
    }
    {
      std::lock_guard lock(timer_mu_);
      _closed = true;
      // The timer's callback owns a reference to this object, which in turn owns the timer;
      // stopping and dropping it breaks that cycle. If it has fired already, its collect waits for
      // the lock and then finds _closed set.
      if (_gcTimer) _gcTimer->Stop();
      _gcTimer.reset();
    }
    // The activation counts as closed whatever Close returns, so a later closeWithLock returns no
    // error and does not call the actor again.
    co_return co_await _a->Close(ctx);
  }

  core::Task<core::Error> close(core::Context ctx) {
    // The wait for the lock ignores the caller's context, so a cancelled caller still gets the
    // actor closed once the running call ends. The context is still passed on to the shutdown call
    // and to Close.
    core::Error err = co_await lock_.Acquire(core::Context::Background(), 1);
    if (err) co_return err;
    core::Error closed = co_await closeWithLock(ctx);
    lock_.Release(1);
    co_return closed;
  }

 private:
  // Arms the idle timer one idle period from now, replacing the armed one. The armed timer keeps
  // the activation alive, so that one forgotten by a close of all activations that could not
  // close it is still closed when it has been idle long enough; closing stops the timer.
  void armLocked() {
    if (_gcTimer) _gcTimer->Stop();
    std::shared_ptr<activatedActor> self = shared_from_this();
    core::Executor* ex = executor_;
    // The callback cannot wait for the actor lock itself, so it only hands a coroutine to the
    // executor. Needs timer_mu_ held.
    _gcTimer = clock_->AfterFunc(_gcAfter, [self, ex] { ex->Spawn(collect(self)); });
  }

  // Static with self by value, so that the coroutine's frame keeps the activation alive even after
  // closing has dropped the timer's reference.
  static core::Task<void> collect(std::shared_ptr<activatedActor> self) {
    core::Error err = co_await self->lock_.Acquire(core::Context::Background(), 1);
    if (err) co_return;
    if (self->_closed) {
      self->lock_.Release(1);
      co_return;
    }
    // A call may have got the lock between the timer firing and this point. With a period of 60 s,
    // a timer firing at 60 and a call starting at 60, a collect that gets the lock at 61 sees 1 s
    // of idleness and arms again for 121. A single call running from 0 to 70 gives 70 >= 60
    // instead, and the actor is closed right after it.
    bool idle;
    {
      std::lock_guard lock(self->timer_mu_);
      // A full idle period since the last use is enough: on a stepped clock the timer fires
      // exactly then.
      idle = self->clock_->Now() - self->_lastInvoke >= self->_gcAfter;
      // Not idle yet: wait a full period again, not the remainder.
      if (!idle) self->armLocked();
    }
    if (!idle) {
      self->lock_.Release(1);
      co_return;
    }
    core::Error closed = co_await self->closeWithLock(core::Context::Background());
    std::shared_ptr<activations> owner = self->owner_.lock();
    if (closed && owner) {
      owner->log_.Error(core::Context::Background(), "error closing GC'd actor", "error",
                        closed.message());
    }
    // Released before the map is touched, so mu_ is not taken while the actor lock is held. A call
    // arriving in between meets a closed activation, which activations::invoke handles by starting
    // again.
    self->lock_.Release(1);
    if (owner) owner->removeIfSame(self->_reference.ActorIDWithNamespace(), self.get());
  }

  // Weak because the owner's map reaches this object through its futures, and an armed timer may
  // keep it alive longer than the owner. With the owner gone, measurements and map removal are
  // skipped but closing still works.
  std::weak_ptr<activations> owner_;
  logging::Logger _log;
  std::shared_ptr<Actor> _a;
  std::shared_ptr<ActorStream> stream_;
  std::shared_ptr<ActorBytes> bytes_;
  types::ActorReferenceVirtual _reference;
  xsync::LocalSemaphore lock_{1};  // the actor lock, held across the actor's call
  // Set under lock_ and timer_mu_, once; read without them only to tell a call that met a
  // collected actor.
  std::atomic<bool> _closed{false};

  // Also orders a call's measurement against the close that sets its actor's memory to 0.
  std::mutex timer_mu_;
  // Start of the latest call that counted as use, or the time of start(). Guarded by timer_mu_, as
  // is _gcTimer.
  core::TimePoint _lastInvoke;
  core::Duration _gcAfter;
  std::shared_ptr<core::Timer> _gcTimer;
  core::Clock* clock_;
  core::Executor* executor_;
};

// Returns a shared_ptr because activate and close rely on weak_from_this and shared_from_this. A
// negative idle period is fatal; zero is accepted.
std::shared_ptr<activations> activations::New(activationsOptions opts) {
  if (opts.gcActorsAfter < core::Duration::zero()) {
    xsync::Fatal("illegal value for gcActorsAfter: " + std::to_string(opts.gcActorsAfter.count()));
  }
  return std::shared_ptr<activations>(new activations(std::move(opts)));
}

// The logger is read from opts_ because the parameter has been moved from by then, so opts_ must
// stay declared before log_ in the class.
activations::activations(activationsOptions opts)
    : opts_(std::move(opts)), log_(opts_.logger.With("sub_service", "activations")) {
  if (opts_.clock == nullptr) opts_.clock = &core::SystemClock();
  if (opts_.executor == nullptr) opts_.executor = &core::Executor::Default();
}

// The first registration under a namespace and ID stands; a second is refused with kAlreadyExists
// and its module is not stored.
core::Error activations::registerModule(const types::NamespacedID& id,
                                        std::shared_ptr<Module> module) {
  std::lock_guard lock(modules_mu_);
  auto key = std::make_pair(id.Namespace, id.ID);
  if (modules_.count(key) != 0) {
    return core::Error("module: {" + id.Namespace + " " + id.ID + "} is already registered",
                       core::Kind::kAlreadyExists);
  }
  modules_.emplace(key, std::move(module));
  return {};
}

// Returns its own reference, so the module stays alive for the caller after the mutex is released.
// Null means that nothing is registered under the ID.
std::shared_ptr<Module> activations::findModule(const types::NamespacedID& id) const {
  std::lock_guard lock(modules_mu_);
  auto it = modules_.find(std::make_pair(id.Namespace, id.ID));
  return it == modules_.end() ? nullptr : it->second;
}

core::Task<void> activations::waitWhileClosing() {
  // The event is copied under the same lock as closing_ is read, because close swaps in a fresh
  // closed_ before it sets the old one. Waiting on the member itself could mean waiting for a
  // later close. The mutex is released before the wait.
  core::Event closed;
  {
    std::lock_guard lock(mu_);
    if (!closing_) co_return;
    closed = closed_;
  }
  (void)co_await core::WaitEvent(closed);
}

core::Task<core::Result<std::shared_ptr<ReadCloser>>> activations::invoke(
    core::Context ctx, std::string operation, std::string instantiate_payload, std::string payload,
    bool skip_activation, types::ActorReferenceVirtual reference) {
  co_await waitWhileClosing();
  const types::NamespacedActorID key = reference.ActorIDWithNamespace();
  // Every path below unlocks before its co_await, since a std::mutex must be unlocked by the
  // thread that locked it and a coroutine may resume on another.
  std::unique_lock lock(mu_);
  auto it = _actors.find(key);
  if (it == _actors.end()) {
    if (skip_activation) {
      lock.unlock();
      co_return ErrNotActivatedAndSkipActivationEnabled();
    }
    // The unresolved future goes into the map under the same lock as the failed lookup, which
    // makes this call the one that activates; later callers find the future and wait.
    ActorFuture future;
    _actors.emplace(key, future);
    lock.unlock();
    co_return co_await activateAndInvoke(ctx, future, nullptr, std::move(operation),
                                         std::move(instantiate_payload), std::move(payload),
                                         skip_activation, std::move(reference));
  }
  ActorFuture found = it->second;
  lock.unlock();
  // A caller waits for an activation in progress only as long as its own context lasts.
  if (core::Error err = co_await xsync::AwaitEvent(found.Done(), ctx)) co_return err;
  futures::Outcome<std::shared_ptr<activatedActor>> outcome = found.ResultAfterDone();
  // Callers that waited for a failed activation get its error and do not try again themselves; the
  // entry is already gone, so their next call starts afresh.
  if (outcome.second) co_return outcome.second;
  std::shared_ptr<activatedActor> act = outcome.first;
  // An activation also serves requests for older generations: one at generation 3 answers a
  // request for 2 or 3, while a request for 4 replaces it.
  if (act->generation() >= reference.Generation) {
    core::Result<std::shared_ptr<ReadCloser>> r =
        co_await act->invoke(ctx, operation, payload, skip_activation, false, false);
    // A call with skip_activation gets the "already been closed" error here, as starting again
    // could not activate the actor for it.
    if (r.ok() || !act->closed() || skip_activation) co_return r;
    // Collected for idleness between the lookup and the call: its entry goes, unless a newer
    // one replaced it already, and the call starts again, activating the actor afresh as a call
    // that finds no entry does.
    lock.lock();
    it = _actors.find(key);
    if (it != _actors.end() && it->second.SameAs(found)) {
      _actors.erase(it);
      tracker_.track(key, 0);
    }
    lock.unlock();
    co_return co_await invoke(std::move(ctx), std::move(operation), std::move(instantiate_payload),
                              std::move(payload), skip_activation, std::move(reference));
  }
  // A newer incarnation is asked for: replace the activation, unless a concurrent call did.
  lock.lock();
  it = _actors.find(key);
  // Stays null if the entry has vanished since the lookup; the new activation then has nothing to
  // close first.
  std::shared_ptr<activatedActor> previous;
  if (it != _actors.end()) {
    // Two calls for generation 4 may both have found generation 3. The first to lock replaces the
    // entry; the second sees a different future and is told to retry, so it cannot throw out the
    // activation just begun.
    if (!it->second.SameAs(found)) {
      lock.unlock();
      co_return xerrors::NewInvariantViolation(
          core::Error("actor generation count too low after reactivation, caller should retry"));
    }
    previous = act;
    _actors.erase(it);
  }
  ActorFuture future;
  _actors.emplace(key, future);
  lock.unlock();
  co_return co_await activateAndInvoke(ctx, future, previous, std::move(operation),
                                       std::move(instantiate_payload), std::move(payload),
                                       skip_activation, std::move(reference));
}

core::Task<core::Result<std::shared_ptr<ReadCloser>>> activations::activateAndInvoke(
    core::Context ctx, ActorFuture future, std::shared_ptr<activatedActor> previous,
    std::string operation, std::string instantiate_payload, std::string payload,
    bool skip_activation, types::ActorReferenceVirtual reference) {
  // The caller must have put future into the map already. It has to be resolved or rejected here,
  // as other callers may be waiting on it.
  core::Result<std::shared_ptr<activatedActor>> made =
      co_await activate(ctx, previous, reference, instantiate_payload);
  if (!made.ok()) {
    {
      // The entry is removed before the future is rejected, so a waiter that calls again on waking
      // does not find the failed future.
      std::lock_guard lock(mu_);
      auto it = _actors.find(reference.ActorIDWithNamespace());
      if (it != _actors.end() && it->second.SameAs(future)) _actors.erase(it);
    }
    future.Reject(made.error());
    co_return made.error();
  }
  // Resolved before this call's own invoke, so waiting callers can compete for the actor lock and
  // may be served first.
  future.Resolve(*made);
  core::Result<std::shared_ptr<ReadCloser>> r =
      co_await (*made)->invoke(ctx, operation, payload, skip_activation, false, false);
  if (r.ok() || !(*made)->closed() || skip_activation) co_return r;
  // Collected for idleness before this call reached it (its "STARTUP" outlasted the idle
  // period): as for a call that meets a collected activation, its entry goes, unless a newer one
  // replaced it already, and the call starts again.
  {
    std::lock_guard lock(mu_);
    const types::NamespacedActorID key = reference.ActorIDWithNamespace();
    auto it = _actors.find(key);
    if (it != _actors.end() && it->second.SameAs(future)) {
      _actors.erase(it);
      tracker_.track(key, 0);
    }
  }
  co_return co_await invoke(std::move(ctx), std::move(operation), std::move(instantiate_payload),
                            std::move(payload), skip_activation, std::move(reference));
}

core::Task<core::Result<std::shared_ptr<activatedActor>>> activations::activate(
    core::Context ctx, std::shared_ptr<activatedActor> previous,
    types::ActorReferenceVirtual reference, std::string instantiate_payload) {
  const types::NamespacedActorID key = reference.ActorIDWithNamespace();
  if (previous) {
    // The old incarnation is closed before the new one is instantiated, so the two do not run side
    // by side. An error is only logged and does not stop the replacement, and the old memory is
    // then taken off the count under the shared identity.
    core::Error err = co_await previous->close(ctx);
    if (err) {
      log_.Error(ctx, "error closing previous instance of actor", "actor", ReferenceText(reference),
                 "error", err.message());
    }
    tracker_.track(key, 0);
  }
  const types::NamespacedID module_id = reference.ModuleIDWithNamespace();
  std::shared_ptr<Module> module = findModule(module_id);
  if (!module) {
    core::Error violation = xerrors::NewInvariantViolation(core::Error(
        "module: {" + module_id.Namespace + " " + module_id.ID + "} is not registered"));
    co_return core::Error::Wrap("error ensuring module for reference: " + ReferenceText(reference) +
                                    ", err: " + violation.message(),
                                violation);
  }
  const std::string instantiate_prefix = "error instantiating actor: " + reference.ActorID +
                                         " from module: " + reference.ModuleID + ", err: ";
  core::Result<std::shared_ptr<Actor>> actor =
      co_await module->Instantiate(ctx, reference, instantiate_payload);
  if (!actor.ok()) {
    co_return core::Error::Wrap(instantiate_prefix + actor.error().message(), actor.error());
  }
  // A null actor, or one with neither call interface, is refused here, before an activation is
  // built around it and a timer armed.
  core::Error invalid;
  if (!*actor) {
    invalid = core::Error("module instantiated nil actor");
  } else if (!std::dynamic_pointer_cast<ActorStream>(*actor) &&
             !std::dynamic_pointer_cast<ActorBytes>(*actor)) {
    invalid = core::Error(std::string(typeid(**actor).name()) +
                          " does not implement virtual.ActorBytes or virtual.ActorStream");
  }
  if (invalid) co_return core::Error::Wrap(instantiate_prefix + invalid.message(), invalid);

  auto act = std::make_shared<activatedActor>(
      weak_from_this(), log_.With("component", "activatedActor"), *actor, reference,
      opts_.gcActorsAfter, opts_.clock, opts_.executor);
  act->start();
  // Startup goes through the ordinary call path, so it takes the lock, refreshes the idle time and
  // records memory. The activation is not yet reachable through the map's future, which the caller
  // resolves only after this succeeds.
  core::Result<std::shared_ptr<ReadCloser>> started =
      co_await act->invoke(ctx, kOperationStartup, instantiate_payload, false, false, false);
  if (!started.ok()) {
    (void)co_await act->close(ctx);
    // Its "SHUTDOWN" measured what it held; an activation that never started counts nothing.
    tracker_.track(key, 0);
    core::Error startup = core::Error::Wrap(
        "newActivatedActor: error invoking startup function: " + started.error().message(),
        started.error());
    co_return core::Error::Wrap("error activating actor: " + startup.message(), startup);
  }
  (*started)->Close();
  co_return act;
}

void activations::removeIfSame(const types::NamespacedActorID& key, const activatedActor* act) {
  std::lock_guard lock(mu_);
  auto it = _actors.find(key);
  if (it == _actors.end()) {
    // Its entry went already (forgotten by a close of all activations, or dropped by a call
    // that met it closed): no activation is counted under its identity.
    tracker_.track(key, 0);
    return;
  }
  // An unfinished future has no result to compare yet, so its entry is left alone. A finished one
  // is removed only if it holds this very activation, which protects a newer one under the same
  // key.
  if (!it->second.IsDone()) return;
  if (it->second.ResultAfterDone().first.get() != act) return;
  _actors.erase(it);
  tracker_.track(key, 0);
}

// Counts map entries, so activations still in progress are included, as are closed ones whose
// entry has not been removed yet.
size_t activations::numActivatedActors() const {
  std::lock_guard lock(mu_);
  return _actors.size();
}

size_t activations::numActivatedActorsByPrefix(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& entry : _actors) {
    // Compares the actor ID only, across all namespaces and modules. An ID shorter than the prefix
    // does not match: "us" against "user-" compares "us" with "user-". An empty prefix counts
    // every entry.
    if (std::string_view(entry.first.ID).substr(0, prefix.size()) == prefix) n++;
  }
  return n;
}

void activations::LogActors(const core::Context& ctx, size_t max_actors) const {
  // At most max_actors keys are copied under the lock, and the grouping and logging run without it
  // so that calls are not held up. Groups are keyed by module alone, so equal module names from
  // different namespaces share a list.
  std::vector<types::NamespacedActorID> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& entry : _actors) {
      if (ids.size() >= max_actors) break;
      ids.push_back(entry.first);
    }
  }
  std::map<std::string, std::vector<std::string>> by_module;
  for (const auto& id : ids) by_module[id.Module].push_back(id.ID);
  std::vector<logging::Attr> groups;
  for (auto& entry : by_module) {
    groups.emplace_back(entry.first, logging::Value::Strings(std::move(entry.second)));
  }
  log_.Info(ctx, "running actors", logging::GroupAttr("actors", std::move(groups)));
}

core::Task<core::Error> activations::close(core::Context ctx, int64_t workers) {
  log_.Info(ctx, "acquiring lock for closing actor activations");
  std::vector<std::pair<types::NamespacedActorID, ActorFuture>> entries;
  core::Event closed;
  {
    std::lock_guard lock(mu_);
    // Calls that arrive from now on wait until the close is done, as if the lock were held.
    closing_ = true;
    closed = closed_;
    for (const auto& entry : _actors) entries.emplace_back(entry.first, entry.second);
  }
  log_.Info(ctx, "acquired lock for closing actor activations");

  // At least one slot, because with zero or fewer the first Acquire below would have nothing to
  // take.
  auto sem = std::make_shared<xsync::LocalSemaphore>(std::max<int64_t>(1, workers));
  auto group = std::make_shared<xsync::WaitGroup>();
  auto closed_count = std::make_shared<std::atomic<int64_t>>(0);
  for (const auto& entry : entries) {
    // Taken before spawning, which bounds the number of closes running at once. If ctx ends while
    // waiting, the remaining entries are not closed, and the count at the end turns that into an
    // error.
    core::Error err = co_await sem->Acquire(ctx, 1);
    if (err) {
      log_.Error(ctx, "failed to acquire semaphore", "error", err.message());
      break;
    }
    // Added before the task is spawned, so that Wait cannot see a zero count while a task has yet
    // to start.
    group->Add(1);
    // The lambda captures nothing and takes everything by value: parameters are copied into the
    // coroutine's frame, whereas captures would die with the temporary lambda while the coroutine
    // still runs.
    opts_.executor->Spawn([](std::shared_ptr<activations> self, core::Context ctx,
                             std::string actor_id, types::NamespacedActorID key, ActorFuture future,
                             std::shared_ptr<xsync::LocalSemaphore> sem,
                             std::shared_ptr<xsync::WaitGroup> group,
                             std::shared_ptr<std::atomic<int64_t>> count) -> core::Task<void> {
      // Also waits for an activation still in progress, so that it is closed rather than left
      // behind. A failed activation is not counted as closed and so makes the whole close report
      // an error.
      futures::Outcome<std::shared_ptr<activatedActor>> outcome =
          co_await futures::Await<std::shared_ptr<activatedActor>>(future);
      if (outcome.second) {
        self->log_.Error(ctx, "failed to resolve actor future during activations clean shutdown",
                         "actor_id", actor_id, "error", outcome.second.message());
      } else {
        core::Error err = co_await outcome.first->close(ctx);
        if (err) {
          self->log_.Error(ctx, "failed to close actor future during activations clean shutdown",
                           "actor_id", actor_id, "error", err.message());
        } else {
          self->tracker_.track(key, 0);
          count->fetch_add(1);
        }
      }
      sem->Release(1);
      group->Done();
    }(shared_from_this(), ctx, entry.first.ID, entry.first, entry.second, sem, group,
                                                                          closed_count));
  }
  log_.Info(ctx, "waiting for in-memory actors to shutdown after acquiring lock");
  (void)co_await group->Wait();
  log_.Info(ctx, "done waiting for in-memory actors to shutdown after acquiring lock");

  {
    std::lock_guard lock(mu_);
    // Entries go even if their close failed or was not reached, so the calls let through next
    // activate afresh. The new event is in place before the old one is set, ready for a later
    // close.
    _actors.clear();
    closing_ = false;
    closed_ = core::Event();
  }
  closed.Set();
  const int64_t expected = static_cast<int64_t>(entries.size());
  const int64_t done = closed_count->load();
  // Leftover memory is checked only when every entry closed, as otherwise a remainder would be
  // expected. With 5 entries and 4 closed, the error reads "expected: 5 - closed: 4".
  if (done == expected) {
    int64_t left = tracker_.memUsageBytes();
    if (left != 0) {
      co_return core::Error("measured actor memory usage was: " + std::to_string(left) +
                            " not 0 after shutdown");
    }
    co_return core::Error();
  }
  co_return core::Error("unable to close all the actors, expected: " + std::to_string(expected) +
                        " - closed: " + std::to_string(done));
}

}  // namespace vt::ivro::virtual_
