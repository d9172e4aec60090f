// Consumer sessions: worker counting, fetch permissions, and stopping and starting sessions.

#include "pkg/xsync/wait.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/consumer.h"

namespace zolvane::zir {

// A negative allowed becomes 0, which desireFetch reads as no limit. Cancelling parent also ends
// this session, while cancel ends this session alone.
consumerSession::consumerSession(consumer* owner, Context parent,
                                 std::shared_ptr<topicsPartitions> topics, int64_t allowed)
    : c(owner), tps(std::move(topics)), allowedFetches(allowed < 0 ? 0 : allowed) {
  std::pair<Context, vt::core::CancelFunc> derived = vt::core::WithCancel(parent);
  ctx = derived.first;
  cancel = derived.second;
  workersZero_.Set();
}

consumerSession::~consumerSession() {
  if (cancel) cancel();
}

const std::shared_ptr<consumerSession>& consumerSession::none() {
  static const std::shared_ptr<consumerSession> s = std::make_shared<consumerSession>();
  return s;
}

void consumerSession::incWorker() {
  if (isNone()) return;
  std::lock_guard lock(workersMu_);
  // Only the step from 0 to 1 needs a fresh event: the old one belongs to the previous drop to
  // zero and, once set, would make waitNoWorkers spin instead of sleep.
  if (workers_++ == 0) workersZero_ = vt::core::Event();
}

void consumerSession::decWorker() {
  if (isNone()) return;
  vt::core::Event fired;
  {
    std::lock_guard lock(workersMu_);
    if (workers_ <= 0) return;
    if (--workers_ != 0) return;
    // Copied under the lock, since an incWorker right after it may replace workersZero_ while
    // waiters still hold the old event.
    fired = workersZero_;
  }
  fired.Set();
}

int64_t consumerSession::workers() const {
  std::lock_guard lock(workersMu_);
  return workers_;
}

// Loops because the count may rise again between the event firing and this coroutine resuming; it
// returns only after reading workers_ as 0 under the lock.
Task<void> consumerSession::waitNoWorkers() {
  for (;;) {
    vt::core::Event ev;
    {
      std::lock_guard lock(workersMu_);
      if (workers_ == 0) co_return;
      ev = workersZero_;
    }
    co_await vt::xsync::AwaitEvent(ev, Context::Background());
  }
}

std::shared_ptr<fetchPermit> consumerSession::desireFetch() {
  auto p = std::make_shared<fetchPermit>();
  {
    std::lock_guard lock(fetchMu_);
    // With a limit of 2 and one fetch active, 1 < 2 grants at once; the next request finds 2 < 2
    // false and queues.
    if (allowedFetches == 0 || activeFetches_ < allowedFetches) {
      activeFetches_++;
      p->grantedState_.store(true);
    } else {
      wantFetch_.push_back(p);
    }
  }
  if (p->isGranted()) p->granted.Set();
  return p;
}

void consumerSession::finishFetch(const std::shared_ptr<fetchPermit>& p) {
  std::shared_ptr<fetchPermit> next;
  {
    std::lock_guard lock(fetchMu_);
    if (p->finished_) return;
    p->finished_ = true;
    if (!p->grantedState_.load()) {
      // Withdrawn before its grant: it only leaves the queue.
      std::erase(wantFetch_, p);
      return;
    }
    // The slot passes to the longest waiting permit under the same lock, so with a limit of 1 the
    // count goes 1, 0, 1 and no newcomer in desireFetch gets ahead.
    activeFetches_--;
    if (!wantFetch_.empty()) {
      next = std::move(wantFetch_.front());
      wantFetch_.pop_front();
      activeFetches_++;
      next->grantedState_.store(true);
    }
  }
  if (next) next->granted.Set();
}

int64_t consumerSession::activeFetches() const {
  std::lock_guard lock(fetchMu_);
  return activeFetches_;
}

int64_t consumerSession::waitingFetches() const {
  std::lock_guard lock(fetchMu_);
  return static_cast<int64_t>(wantFetch_.size());
}

void consumerSession::doOnMetadataUpdate() {
  if (isNone()) return;
  std::lock_guard lock(listOrEpochMu);
  if (listOrEpochMetaCh) (void)listOrEpochMetaCh->TrySend('x');
}

std::shared_ptr<consumerSession> consumer::newConsumerSession(
    std::shared_ptr<topicsPartitions> tps) {
  if (!tps || tps->load()->empty()) return consumerSession::none();
  return std::make_shared<consumerSession>(this, cl_->ctx, std::move(tps),
                                           cl_->cfg.maxConcurrentFetches);
}

std::shared_ptr<consumerSession> consumer::currentSession() const {
  std::shared_ptr<consumerSession> s = session_.load();
  return s ? s : consumerSession::none();
}

// Returns with sessionChange_ held, so the caller must follow with unguardSessionChange. tps
// matters only if no session is active.
Task<std::shared_ptr<consumerSession>> consumer::guardSessionChange(
    std::shared_ptr<topicsPartitions> tps) {
  co_await sessionChange_.Acquire(Context::Background(), 1);
  std::shared_ptr<consumerSession> s = currentSession();
  if (s->isNone()) {
    s = newConsumerSession(std::move(tps));
    session_.store(s);
  }
  co_return s;
}

void consumer::unguardSessionChange(const std::shared_ptr<consumerSession>& s) {
  // Counted before the release, so that a stopSession waiting for sessionChange_ also waits until
  // this worker is counted out with decWorker.
  s->incWorker();
  sessionChange_.Release(1);
}

// Keeps sessionChange_ held on both returns; startNewSession releases it, so a later session
// change waits until that call is made.
Task<consumer::stoppedSession> consumer::stopSession() {
  co_await sessionChange_.Acquire(Context::Background(), 1);
  sessionStops_.fetch_add(1);
  stoppedSession out;
  std::shared_ptr<consumerSession> s = currentSession();
  if (s->isNone()) co_return out;
  s->cancel();
  // Unpublished before the wait, so callers of currentSession get the inactive session while the
  // old one drains.
  session_.store(consumerSession::none());
  co_await s->waitNoWorkers();

  // The next request of every source is a full one.
  cl_->allSinksAndSources([](sinkAndSource& ss) {
    if (ss.source) ss.source->session.reset();
  });

  // Buffered data of the stopped session is never returned; error fetches stay.
  std::deque<std::shared_ptr<source>> ready;
  {
    std::lock_guard lock(sourcesReadyMu_);
    ready.swap(sourcesReady_);
  }
  for (const std::shared_ptr<source>& src : ready) src->discardBuffered();

  {
    std::lock_guard lock(s->listOrEpochMu);
    // Loads still under way join those waiting, so the caller receives both in out.loads.
    s->listOrEpochLoadsWaiting.mergeFrom(s->listOrEpochLoadsLoading);
    s->listOrEpochLoadsLoading = listOrEpochLoads{};
    out.loads = std::move(s->listOrEpochLoadsWaiting);
    s->listOrEpochLoadsWaiting = listOrEpochLoads{};
  }
  out.tps = s->tps;
  co_return out;
}

std::shared_ptr<consumerSession> consumer::startNewSession(std::shared_ptr<topicsPartitions> tps) {
  // Once kill is set, the null tps yields the inactive session, yet sessionChange_ is still
  // released below.
  if (kill.load()) tps.reset();
  std::shared_ptr<consumerSession> s = newConsumerSession(std::move(tps));
  session_.store(s);
  s->incWorker();
  sessionChange_.Release(1);
  cl_->allSinksAndSources([](sinkAndSource& ss) {
    if (ss.source) ss.source->maybeConsume();
  });
  return s;
}

}  // namespace zolvane::zir
