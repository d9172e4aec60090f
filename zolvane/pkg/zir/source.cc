// A source's fetch loop: permission from the consumer session, one request from the usable
// cursors, the response turned into a buffered fetch, back-offs, fetch session upkeep and
// preferred-replica moves.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/core/sprintf.h"
#include "pkg/xsync/wait.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/fetch_request.h"
#include "zolvane/pkg/zir/fetch_response.h"
#include "zolvane/pkg/zir/metadata.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {

using vt::core::Error;

// The longest a broker may hold a fetch that leaves some of the source's partitions out, in
// milliseconds: how long a resumed or newly loaded partition may wait for its first fetch.
constexpr int32_t kLeftOutMaxWaitMs = 250;

// Returns true to the one caller that must start the loop. A call made while the loop runs is only
// remembered, and several of them collapse into one: with three calls during one pass, the first
// moves the state to stateContinueWorking and the others change nothing, so one extra pass
// follows.
bool workLoop::maybeBegin() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case stateUnstarted:
      state_ = stateWorking;
      return true;
    case stateWorking:
      state_ = stateContinueWorking;
      return false;
    case stateContinueWorking:
      return false;
  }
  return false;
}

// A remembered call wins over the caller's own answer: in stateContinueWorking the loop goes round
// again even when again is false. The state falls back to working, so one request buys one pass.
bool workLoop::maybeFinish(bool again) {
  std::lock_guard lock(mu_);
  if (state_ == stateContinueWorking) {
    state_ = stateWorking;
    return true;
  }
  if (again) return true;
  state_ = stateUnstarted;
  return false;
}

// Stops the loop and also drops a remembered maybeBegin call. A caller that may have raced with
// new work has to check for it afterwards, as loopFetch does when it finds no session.
void workLoop::hardFinish() {
  std::lock_guard lock(mu_);
  state_ = stateUnstarted;
}

bool workLoop::running() const {
  std::lock_guard lock(mu_);
  return state_ != stateUnstarted;
}

namespace {

// Runs fn when it goes out of scope.
template <class F>
class onExit {
 public:
  explicit onExit(F f) : f_(std::move(f)) {}
  ~onExit() { f_(); }
  // A copy would run the function a second time, for instance giving a permit or a worker count
  // back twice.
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  F f_;
};

// Releases the cursors a request held. With set, each cursor first takes the position reached by
// the fetch; without it the old offset stays and the same records are requested again.
void finishUsing(const usedOffsets& used, bool set) {
  for (const auto& [t, ps] : used) {
    for (const auto& [p, o] : ps) {
      if (!o.from) continue;
      if (set) {
        o.from->offset = o.pos.offset;
        o.from->lastConsumedEpoch = o.pos.lastConsumedEpoch;
        o.from->lastConsumedTime = o.pos.lastConsumedTime;
        o.from->hwm = o.pos.hwm;
      }
      // Must follow the writes above: once usable, the cursor may be picked up by createReq, which
      // would otherwise read a half-updated position.
      o.from->allowUsable();
    }
  }
}

// Takes a partition out of the set so that finishUsing neither moves nor releases its cursor. The
// topic entry goes with its last partition.
void forgetUsed(usedOffsets& used, const std::string& t, int32_t p) {
  auto it = used.find(t);
  if (it == used.end()) return;
  it->second.erase(p);
  if (it->second.empty()) used.erase(it);
}

// Cursors and the wake timer keep times as plain integers in atomics, so values compared with each
// other have to come from the same clock, here the client's.
int64_t sinceEpochNanos(vt::core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A partition with an error and no records counts too, since the error has to reach the consumer.
bool hasErrorsOrRecords(const Fetch& f) {
  for (const FetchTopic& t : f.Topics) {
    for (const FetchPartition& p : t.Partitions) {
      if (p.Err || !p.Records.empty()) return true;
    }
  }
  return false;
}

}  // namespace

void cursor::allowUsable() {
  // Stored before the source is woken, so that the request built by that wake can include this
  // cursor.
  useState.store(true);
  if (std::shared_ptr<zir::source> s = source) s->maybeConsume();
}

// Marks the whole group before waking any source, and wakes each source once. Waking after each
// cursor could send a request holding only the first, leaving the rest to wait for the next one.
void allowUsableTogether(const std::vector<std::shared_ptr<cursor>>& cursors) {
  std::vector<std::shared_ptr<source>> sources;
  for (const std::shared_ptr<cursor>& c : cursors) {
    c->markUsable();
    std::shared_ptr<source> s = c->source;
    if (s && std::find(sources.begin(), sources.end(), s) == sources.end()) sources.push_back(s);
  }
  for (const std::shared_ptr<source>& s : sources) s->maybeConsume();
}

void source::maybeConsume() {
  consumeRequests_.fetch_add(1);
  // When the loop already runs, maybeBegin has noted the call and the loop makes another pass, so
  // a second coroutine is not started.
  if (!fetchState_.maybeBegin()) return;
  cl->spawn(loopFetch());
}

Task<void> source::loopFetch() {
  // Starting may happen under the caller's locks: the work begins on a later turn.
  co_await vt::core::asio::post(co_await vt::core::asio::this_coro::executor,
                                vt::core::asio::use_awaitable);
  std::shared_ptr<source> self = shared_from_this();
  std::shared_ptr<consumerSession> s = cl->consumer->currentSession();
  if (s->isNone()) {
    fetchState_.hardFinish();
    // A session may have started between the read and the finish.
    if (cl->consumer->currentSession() != s) maybeConsume();
    co_return;
  }
  s->incWorker();
  // Balances incWorker on each way out of the loop below.
  onExit giveBack([&s] { s->decWorker(); });
  if (s->ctx.IsDone()) {
    fetchState_.hardFinish();
    co_return;
  }
  for (;;) {
    // A set event does not look at the context: an ended session is checked first.
    bool ended = s->ctx.IsDone();
    if (!ended) {
      Error waited = co_await vt::xsync::AwaitEvent(releasedSem(), s->ctx);
      ended = static_cast<bool>(waited);
    }
    if (ended) {
      fetchState_.hardFinish();
      co_return;
    }
    std::shared_ptr<fetchPermit> permit = s->desireFetch();
    if (co_await vt::xsync::AwaitEvent(permit->granted, s->ctx)) {
      s->finishFetch(permit);  // withdraws, or gives back a grant that raced the end
      fetchState_.hardFinish();
      co_return;
    }
    bool fetched = co_await fetch(s, permit);
    // No hardFinish is needed here: maybeFinish has already put the state back to unstarted. A
    // fetch that returned false still leads to another pass if maybeConsume was called meanwhile.
    if (!fetchState_.maybeFinish(fetched)) co_return;
  }
}

// Builds a request from the cursors that can be fetched now, and reports through wakeAt the
// earliest time at which one that is backing off may be tried again. The request may come back
// empty.
std::shared_ptr<fetchRequest> source::createReq(std::optional<vt::core::TimePoint>* wakeAt) {
  std::shared_ptr<fetchRequest> req = newFetchRequest(*this);
  std::shared_ptr<const pausedTopics> paused = cl->consumer->loadPaused();
  const int64_t now = sinceEpochNanos(cl->clock->Now());
  std::lock_guard lock(cursorsMu_);
  const size_t n = cursors_.size();
  // Set for unusable or paused cursors, and it shortens the broker's wait: a configured 5000 ms
  // becomes 250, while 100 stays 100.
  bool leftOut = false;
  for (size_t i = 0; i < n; ++i) {
    // Starts one cursor further on with each request, so partitions take turns at the front. With
    // three cursors and a start of 1 the order is 1, 2, 0, and the next request starts at 2.
    const std::shared_ptr<cursor>& c = cursors_[(cursorsStart_ + i) % n];
    if (!c->useState.load() || paused->has(c->topic, c->partition)) {
      leftOut = true;
      continue;
    }
    if (const int64_t retryAt = c->badRetryAt.load(); retryAt > now) {
      const vt::core::TimePoint at{std::chrono::nanoseconds(retryAt)};
      // Keeps the minimum: retries due at 500 and 300 report 300.
      if (wakeAt != nullptr && (!*wakeAt || at < **wakeAt)) *wakeAt = at;
      continue;
    }
    req->addCursor(c);
  }
  if (n > 0) cursorsStart_ = (cursorsStart_ + 1) % n;
  // A partition left out (paused, or its offset not loaded or its last fetch not yet polled)
  // can only join the next request, which waits for this one: the broker must not hold this
  // one for the whole of the configured wait when the partitions in it have nothing new.
  if (leftOut) req->maxWait = std::min(req->maxWait, kLeftOutMaxWaitMs);
  return req;
}

void source::backOffBadItems(const std::vector<badItem>& bad, const usedOffsets& used) {
  const vt::core::TimePoint now = cl->clock->Now();
  for (const badItem& b : bad) {
    cursor& c = *b.from;
    // Counts repeats at one offset only. Two failures at offset 40 give 2 and a back-off for two
    // tries; a failure at 57 after that starts again at 1.
    const int32_t times = c.badOffset.load() == b.offset ? c.badRepeats.load() + 1 : 1;
    const Duration wait = cl->cfg.retryBackoff(times);
    c.badOffset.store(b.offset);
    c.badRepeats.store(times);
    c.badRetryAt.store(sinceEpochNanos(now + wait));
    cl->logKV(
        LogLevelWarn,
        "fetched a batch that cannot be decoded; backing off before fetching it again", "broker",
        logID(nodeID), "topic", c.topic, "partition", c.partition, "offset", b.offset, "times",
        times, "backoff_ms",
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()),
        "err", b.err);
  }
  // A partition that decoded starts counting again.
  for (const auto& [t, ps] : used) {
    for (const auto& [p, o] : ps) {
      // Zero repeats means no back-off is recorded, so there is nothing to clear.
      if (!o.from || o.from->badRepeats.load() == 0) continue;
      bool stillBad = false;
      for (const badItem& b : bad) stillBad = stillBad || b.from == o.from;
      if (stillBad) continue;
      // Minus one matches no real offset, so the next bad batch counts as a first failure.
      o.from->badOffset.store(-1);
      o.from->badRepeats.store(0);
      o.from->badRetryAt.store(0);
    }
  }
}

// Keeps the earliest wake in wakeAt_, where 0 means none is pending. With 900 pending, a want of
// 500 replaces it and starts its own task, while a want of 1000 starts nothing.
void source::wakeFetchAt(std::shared_ptr<consumerSession> s, vt::core::TimePoint at) {
  const int64_t want = sinceEpochNanos(at);
  int64_t cur = wakeAt_.load();
  while (cur == 0 || want < cur) {
    // A failed exchange reloads cur, so the loop condition is judged again against the value
    // another caller stored.
    if (wakeAt_.compare_exchange_weak(cur, want)) {
      cl->spawn(wakeLater(shared_from_this(), s->ctx, at, want));
      return;
    }
  }
}

Task<void> source::wakeLater(std::shared_ptr<source> self, Context ctx, vt::core::TimePoint due,
                             int64_t at) {
  // The task may start after the clock moved: the wait is measured from now, never early.
  for (Duration left = due - cl->clock->Now(); left > Duration::zero() && !ctx.IsDone();
       left = due - cl->clock->Now()) {
    co_await vt::xsync::AwaitSleep(ctx, left, *cl->clock);
  }
  int64_t expected = at;
  // Clears the slot only if it still holds this task's time; an earlier wake that took its place
  // stays recorded. Clearing comes before maybeConsume so that the fetch it starts can set a new
  // wake.
  wakeAt_.compare_exchange_strong(expected, 0);
  if (!ctx.IsDone()) self->maybeConsume();
}

// Returns whether the loop should go round again at once. The permit leaves by exactly one route:
// the back-off gives it back early, a buffered fetch keeps it, or the finish guard returns it.
Task<bool> source::fetch(std::shared_ptr<consumerSession> s, std::shared_ptr<fetchPermit> permit) {
  std::optional<vt::core::TimePoint> wakeAt;
  std::shared_ptr<fetchRequest> req = createReq(&wakeAt);
  if (wakeAt) wakeFetchAt(s, *wakeAt);
  // The finish guard reads these flags on each exit, so a path below has only to set what it has
  // done before it returns.
  bool alreadySentToDoneFetch = false;
  bool buffered = false;
  bool didBackoff = false;
  bool setOffsets = false;
  bool fetched = false;
  onExit finish([&] {
    if (fetched && !didBackoff) consecutiveFailures_.store(0);
    if (!buffered && req->numOffsets > 0) finishUsing(req->used, setOffsets);
    // A buffered fetch keeps its permission until a poll takes it or the session drops it.
    if (!alreadySentToDoneFetch && !buffered) s->finishFetch(permit);
  });
  // Nothing to ask for: the guard returns the permit, and the loop rests until a cursor becomes
  // usable or a wake fires.
  if (req->numOffsets == 0) co_return false;

  std::pair<Context, vt::core::CancelFunc> scoped = vt::core::WithCancel(s->ctx);
  Context ctx = scoped.first;
  onExit cancelScoped([cancel = scoped.second] { cancel(); });

  // Gives the permission back at once so that another source may fetch while this one waits,
  // resets the fetch session and waits out the retry back-off.
  auto backoff = [&](const std::string& why) -> Task<void> {
    s->finishFetch(permit);
    alreadySentToDoneFetch = true;
    session.reset();
    didBackoff = true;
    cl->triggerUpdateMetadata(false, "opportunistic load during source backoff: " + why);
    // fetch_add yields the old count, so the first failure gives 1. The count goes back to zero
    // after a fetch that ends without a back-off.
    int tries = consecutiveFailures_.fetch_add(1) + 1;
    co_await vt::xsync::AwaitSleep(ctx, cl->cfg.retryBackoff(tries), *cl->clock);
  };

  std::shared_ptr<broker> br;
  RequestResult res;
  vt::core::Result<std::shared_ptr<broker>> found =
      co_await cl->brokerOrErr(ctx, nodeID, errUnknownBroker());
  if (!found.ok()) {
    // A broker that cannot be found is treated like a failed request and takes the same back-off.
    res.err = found.error();
  } else {
    br = *found;
    res = co_await br->waitResp(ctx, req);
  }
  // The session ended while waiting, so the response is ignored and the cursors are released at
  // their old offsets.
  if (ctx.IsDone()) co_return false;
  fetched = true;

  auto* resp = dynamic_cast<kafkaproto::FetchResponse*>(res.resp.get());
  if (res.err || resp == nullptr) {
    Error err = res.err ? res.err : vt::core::Errorf("broker answered a fetch with no response");
    co_await backoff(err.message());
    co_return true;
  }

  kip951move kmove;
  fetchResult handled = newResponseHandler(*this, br->meta).handle(*req, *resp, kmove, res.resp);
  if (ctx.IsDone()) co_return true;

  // Partitions whose preferred replica is this broker, or one not yet known, stay here.
  int stayed = 0;
  if (!handled.preferreds.empty()) {
    cl->logKV(LogLevelInfo, "fetch partitions returned preferred replicas", "from_broker", nodeID,
              "moves", String(handled.preferreds));
    for (const cursorOffsetPreferred& m : handled.preferreds) {
      // The move releases the cursor itself, and another source may already be using it. It
      // therefore leaves the used set, or the guard would release it a second time.
      m.move();
      if (m.cursorOffset.from->source.get() == this) ++stayed;
      forgetUsed(req->used, m.cursorOffset.from->topic, m.cursorOffset.from->partition);
    }
  }
  // Partitions that need an offset or epoch load must not be released with this fetch's position,
  // so both kinds leave the used set.
  for (const auto* loads : {&handled.loads.List, &handled.loads.Epoch}) {
    for (const auto& topic : *loads) {
      for (const auto& part : topic.second) forgetUsed(req->used, topic.first, part.first);
    }
  }

  // Adopted before the top-level error is examined, so that the resets, kills and epoch bumps
  // below act on the session this request was built with.
  session = req->session;

  Error topErr = kerr::ErrorForCode(resp->ErrorCode);
  if (vt::core::Is(topErr, kerr::FetchSessionIDNotFound())) {
    // Epoch 0 means the request was trying to open a session, so sessions are given up; at a later
    // epoch an existing one was lost and a new one can be opened.
    if (session.epoch == 0) {
      cl->logKV(LogLevelInfo,
                "session failed with SessionIDNotFound while trying to establish a session; "
                "broker likely maxed on sessions; continuing on without using sessions",
                "broker", logID(nodeID));
      session.kill();
    } else {
      cl->logKV(LogLevelInfo,
                "received SessionIDNotFound from our in use session, our session was likely "
                "evicted; resetting session",
                "broker", logID(nodeID));
      session.reset();
    }
    co_return true;
  }
  if (vt::core::Is(topErr, kerr::InvalidFetchSessionEpoch())) {
    cl->logKV(LogLevelInfo, "resetting fetch session", "broker", logID(nodeID), "err", topErr);
    session.reset();
    co_return true;
  }
  if (vt::core::Is(topErr, kerr::FetchSessionTopicIDError()) ||
      vt::core::Is(topErr, kerr::InconsistentTopicID())) {
    cl->logKV(LogLevelInfo, "topic id issues, resetting session and updating metadata", "broker",
              logID(nodeID), "err", topErr);
    session.reset();
    cl->triggerUpdateMetadataNow("topic id issues");
    co_return true;
  }

  // From here the response counts: the guard writes the new positions. The returns above leave it
  // false, so those partitions are fetched again from the same offsets.
  setOffsets = true;
  // Fetch sessions exist from request version 7 on, and an id of zero or less means the broker
  // opened none.
  if (resp->GetVersion() < 7 || resp->SessionId <= 0) {
    session.kill();
  } else {
    session.bumpEpoch(resp->SessionId);
  }

  // Done while the cursors are still held, so the retry time is in place before another request
  // can pick them up.
  backOffBadItems(handled.badItems, req->used);

  if (!handled.why.empty()) {
    std::string why = handled.why.reason(
        vt::core::Sprintf("fetch had inner topic errors from broker %d", nodeID));
    // Loads see to metadata themselves.
    if (!handled.loads.loadWithSessionNow(s, why)) {
      if (handled.why.isOnly(kerr::UnknownTopicOrPartition()) ||
          handled.why.isOnly(kerr::UnknownTopicID())) {
        cl->triggerUpdateMetadata(false, why);
      } else {
        cl->triggerUpdateMetadataNow(why);
      }
    }
  } else if (!handled.loads.isEmpty()) {
    handled.loads.loadWithSession(s, "fetch requested offset loads");
  }
  kmove.maybeBeginMove(cl);

  if (hasErrorsOrRecords(handled.fetch)) {
    // Set before the used set and the permit are handed over, so that the guard touches neither.
    buffered = true;
    bufferFetch(std::move(handled.fetch), std::move(req->used), s, permit);
    co_return true;
  }
  // Without a wait here the loop would ask again at once and get the same empty answer. The second
  // case adds up both reasons: of 5 partitions, 2 with stripped errors and 3 that stayed put make
  // 5, so it backs off; with 2 stayed it does not.
  if (handled.allErrsStripped) {
    co_await backoff("empty fetch response due to all partitions having retryable errors");
  } else if (stayed > 0 && handled.numErrsStripped + stayed == req->numOffsets) {
    co_await backoff(
        "empty fetch response due to all partitions naming preferred replicas "
        "they cannot move to");
  }
  co_return true;
}

// Hands a cursor to the source of its preferred replica. If that broker is not known yet, the
// cursor stays with its present source and a metadata update is requested.
void cursorOffsetPreferred::move() const {
  const std::shared_ptr<cursor>& c = cursorOffset.from;
  if (!c) return;
  std::shared_ptr<source> from = c->source;
  Client* cl = from ? from->cl : nullptr;
  std::shared_ptr<source> to;
  if (cl != nullptr) {
    std::lock_guard lock(cl->sinksAndSourcesMu);
    auto it = cl->sinksAndSources.find(preferredReplica);
    if (it != cl->sinksAndSources.end()) to = it->second.source;
  }
  if (!to) {
    if (cl != nullptr) {
      cl->triggerUpdateMetadataNow("cursor moving to a different broker that is not yet known");
    }
  } else if (to != from) {
    // The cursor is still unusable during these steps, so neither source can fetch it halfway
    // through.
    from->removeCursor(c);
    c->source = to;
    to->addCursor(c);
  }
  // Comes last because it wakes whichever source the cursor now points to, and it runs even when
  // no move took place, or the partition would stay out of use.
  c->allowUsable();
}

// Formats the moves for the log, sorted by topic and partition so the text does not depend on
// response order: partition 1 to broker 3 and 0 to 2 of topic t give t{0=>2, 1=>3}.
std::string String(const cursorPreferreds& moves) {
  std::map<std::string, std::vector<std::pair<int32_t, int32_t>>> byTopic;
  for (const cursorOffsetPreferred& m : moves) {
    if (!m.cursorOffset.from) continue;
    byTopic[m.cursorOffset.from->topic].emplace_back(m.cursorOffset.from->partition,
                                                     m.preferredReplica);
  }
  std::string out;
  for (auto& [t, entries] : byTopic) {
    std::sort(entries.begin(), entries.end());
    if (!out.empty()) out += ", ";
    out += t + "{";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ", ";
      out += vt::core::Sprintf("%d=>%d", entries[i].first, entries[i].second);
    }
    out += "}";
  }
  return out;
}

}  // namespace zolvane::zir
