/*
 * Reads one Kinesis shard per coroutine and turns its records into batches for the shared message
 * channel. runConsumer sets up a batcher, a pooled back-off and a shard iterator, then spawns
 * consumerTask, whose loop pulls records, feeds them to the RecordBatcher, sends finished batches
 * and periodically writes the acknowledged sequence to the checkpoint table. Acknowledgements
 * arrive through each batch's ackFn and advance the sequence that those writes store. How the loop
 * ends decides the fate of the table row: yielded to a new holder, deleted for a closed shard, or
 * released on shutdown.
 */
#include "morva/internal/impl/aws/kinesis/consumer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include "morva/public/service/message.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::aws::kinesis {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using vt::core::TimePoint;

namespace {

constexpr int awsKinesisDefaultLimit = 10000;

// The base interval grows 300, 450, 675 ms and so on up to 5 s, and the randomization factor
// spreads each wait by up to half, so that consumers do not poll in step.
vt::xretry::ExponentialSettings PullBackOff() {
  vt::xretry::ExponentialSettings s;
  s.initial_interval = std::chrono::milliseconds(300);
  s.multiplier = 1.5;
  s.randomization_factor = 0.5;
  s.max_interval = std::chrono::seconds(5);
  s.max_elapsed_time = Duration::zero();
  return s;
}

// The state in which the loop ends selects the last write to the checkpoint row. The loop can
// leave in any state but consuming.
enum class ConsumerState { consuming, yielding, finished, closing };
// Decides whether the wait loop may go straight on to pull or dispatch: open lets it, closed holds
// it until some event ends the wait, timer holds it until gateDue.
enum class Gate { open, closed, timer };

}  // namespace

// Tells an ended context from a real failure, so that the pull loop neither logs nor backs off for
// it.
bool awsErrIsTimeout(const Error& err) {
  if (!err) return false;
  if (vt::core::Is(err, vt::core::ErrCanceled()) ||
      vt::core::Is(err, vt::core::ErrDeadlineExceeded())) {
    return true;
  }
  // Catches errors that carry the cancellation only as text. "request canceled, context canceled"
  // has 34 characters, so the last 16 are compared from offset 18. The size check must come first:
  // for a shorter message the unsigned subtraction would wrap and compare would throw.
  const std::string& m = err.message();
  static constexpr std::string_view kCanceled = "context canceled";
  return m.size() >= kCanceled.size() &&
         m.compare(m.size() - kCanceled.size(), kCanceled.size(), kCanceled) == 0;
}

// Hands out a back-off that the caller owns until it gives it back through Return. The lock covers
// just the free list; creating and resetting happen outside it.
std::unique_ptr<vt::xretry::ExponentialBackOff> BackOffPool::Take() {
  std::unique_ptr<vt::xretry::ExponentialBackOff> b;
  {
    std::lock_guard l(mu_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!b) b = std::make_unique<vt::xretry::ExponentialBackOff>(PullBackOff(), clock_);
  b->Reset();
  return b;
}

void BackOffPool::Return(std::unique_ptr<vt::xretry::ExponentialBackOff> b) {
  b->Reset();
  std::lock_guard l(mu_);
  free_.push_back(std::move(b));
}

// The acknowledged sequence begins at the starting one, so a checkpoint written before the first
// acknowledgement repeats the known position instead of an empty one.
RecordBatcher::RecordBatcher(svc::Batcher b, std::string streamID, std::string shardID,
                             std::string startingSequence, int64_t checkpointLimit)
    : streamID_(std::move(streamID)),
      shardID_(std::move(shardID)),
      batchPolicy_(std::move(b)),
      checkpointer_(checkpointLimit),
      ackedSequence_(std::move(startingSequence)) {}

Result<std::shared_ptr<RecordBatcher>> RecordBatcher::New(const svc::BatchPolicy& policy,
                                                          const svc::Resources& res,
                                                          std::string streamID, std::string shardID,
                                                          std::string startingSequence,
                                                          int64_t checkpointLimit) {
  Result<svc::Batcher> b = policy.NewBatcher(res);
  if (!b.ok()) {
    return vt::core::Errorf("failed to initialize batch policy for shard consumer: %w", b.error());
  }
  // The batcher has to live in a shared_ptr, because FlushMessage calls shared_from_this for the
  // acknowledgement callback.
  return std::make_shared<RecordBatcher>(std::move(*b), std::move(streamID), std::move(shardID),
                                         std::move(startingSequence), checkpointLimit);
}

// Returns true when a batch is ready to be flushed. The sequence of the newest record becomes the
// one its batch is tracked under: after records 5, 6 and 7 the batch stands for 7.
bool RecordBatcher::AddRecord(const Record& r) {
  svc::Message m = svc::NewMessage(r.data);
  m.MetaSet("kinesis_stream", streamID_);
  m.MetaSet("kinesis_shard", shardID_);
  if (!r.partitionKey.empty()) m.MetaSet("kinesis_partition_key", r.partitionKey);
  m.MetaSet("kinesis_sequence_number", r.sequenceNumber);
  batchedSequence_ = r.sequenceNumber;
  // A batch that has left the policy but is not yet tracked takes further records directly. This
  // keeps them in order and under the same, now higher, sequence.
  if (flushed_) {
    flushed_->push_back(std::move(m));
    return true;
  }
  return batchPolicy_.Add(std::move(m));
}

// Works in two steps so that it can be repeated: the policy's batch is parked in flushed_, then
// tracked. If tracking does not succeed, the batch stays parked and the next call resumes there
// without flushing the policy again.
Task<Result<std::optional<asyncMessage>>> RecordBatcher::FlushMessage(Context ctx) {
  if (!flushed_) {
    Result<svc::MessageBatch> b = co_await batchPolicy_.Flush(ctx);
    if (!b.ok()) co_return b.error();
    if (b->empty()) co_return std::optional<asyncMessage>();
    flushed_ = std::move(*b);
  }
  Result<kafka::checkpoint::Capped<std::string>::ReleaseFn> resolve =
      co_await checkpointer_.Track(ctx, batchedSequence_, static_cast<int64_t>(flushed_->size()));
  if (!resolve.ok()) {
    // Running out of time while tracking is not an error. The caller gets no batch now and tries
    // again with a fresh context.
    if (ctx.IsDone()) co_return std::optional<asyncMessage>();
    co_return resolve.error();
  }
  // Counted for each batch handed out and undone in ackFn, which lets Close wait for outstanding
  // acknowledgements.
  ackedWG_.Add(1);
  asyncMessage out;
  out.msg = std::move(*flushed_);
  flushed_.reset();
  // The callback keeps the batcher alive, since an acknowledgement can arrive after the consumer
  // has ended without waiting for it.
  auto self = shared_from_this();
  auto release =
      std::make_shared<kafka::checkpoint::Capped<std::string>::ReleaseFn>(std::move(*resolve));
  // Whatever the outcome: replaying rejected batches is the business of the wrapper that
  // `auto_replay_nacks` installs.
  out.ackFn = [self, release](Context, Error) -> Task<Error> {
    // The tracker returns a sequence only if there is a new one to store; otherwise the
    // acknowledged position stays put. The lock is needed because the consumer reads that position
    // while callbacks run.
    if (std::optional<std::string> seq = (*release)()) {
      std::lock_guard l(self->ackedMut_);
      self->ackedSequence_ = std::move(*seq);
    }
    self->ackedWG_.Done();
    co_return Error();
  };
  co_return std::optional<asyncMessage>(std::move(out));
}

std::optional<Duration> RecordBatcher::UntilNext() const {
  std::pair<Duration, bool> d = batchPolicy_.UntilNext();
  if (!d.second || d.first <= Duration::zero()) return std::nullopt;
  return d.first;
}

std::string RecordBatcher::GetSequence() const {
  std::lock_guard l(ackedMut_);
  return ackedSequence_;
}

// With wait set, returns after the outstanding batches are acknowledged or ctx ends. Without it,
// later acknowledgements still update the sequence, but nobody may read it any more.
Task<void> RecordBatcher::Close(Context ctx, bool wait) {
  if (wait) co_await ackedWG_.Wait(ctx);
  co_await batchPolicy_.Close(ctx);
}

namespace {

// Everything one shard's coroutine owns or shares. An empty iter means that the shard is closed
// and has nothing more to read.
struct Consumer {
  std::shared_ptr<const ConsumerEnv> env;
  std::shared_ptr<vt::xsync::WaitGroup> wg;
  streamInfo info;
  std::string shard;
  std::shared_ptr<RecordBatcher> batcher;
  std::unique_ptr<vt::xretry::ExponentialBackOff> boff;
  std::string iter;
  // The sequence number of the last record pulled: where the current iterator stands.
  std::string lastPulled;
};

Task<Result<std::string>> getIter(const ConsumerEnv& env, const streamInfo& info,
                                  const std::string& shard, const std::string& sequence) {
  // A known sequence wins over the configured start: "10" resumes after 10, while an empty one
  // starts at the oldest or the latest record depending on startFromOldest.
  std::string type = !sequence.empty()     ? "AFTER_SEQUENCE_NUMBER"
                     : env.startFromOldest ? "TRIM_HORIZON"
                                           : "LATEST";
  Result<std::string> it =
      co_await env.svc->GetShardIterator(env.ctx, info.arn, shard, type, sequence);
  if (!it.ok()) co_return it.error();
  if (!it->empty()) co_return it;
  // An empty iterator leads to a second try from the oldest retained record, which may repeat
  // records but does not skip retained ones.
  it = co_await env.svc->GetShardIterator(env.ctx, info.arn, shard, "TRIM_HORIZON", "");
  if (!it.ok()) co_return it.error();
  if (it->empty()) co_return Error("failed to obtain shard iterator");
  co_return it;
}

// Flushes the batcher into the waiting batch, if it yields one under ctx.
Task<void> flushInto(Consumer& c, std::optional<asyncMessage>& waiting, Context ctx) {
  Result<std::optional<asyncMessage>> m = co_await c.batcher->FlushMessage(ctx);
  if (!m.ok()) {
    c.env->log.Errorf("Failed to dispatch message due to checkpoint error: %v\n", m.error());
  } else if (m->has_value()) {
    waiting = std::move(**m);
  }
}

// The pointer is taken by value so that it lives in the coroutine frame. The references to env,
// clock and id below stay valid across every suspension because of it.
Task<void> consumerTask(std::shared_ptr<Consumer> c) {
  const ConsumerEnv& env = *c->env;
  vt::core::Clock& clock = *env.clock;
  const std::string& id = c->info.id;
  env.log.Debugf("Consuming stream '%v' shard '%v' as client '%v'", id, c->shard,
                 env.checkpointer->ClientID());

  ConsumerState state = ConsumerState::consuming;
  std::deque<Record> pending;
  std::optional<asyncMessage> waiting;
  Gate gate = Gate::open;
  TimePoint gateDue{};
  std::optional<TimePoint> timerDue;
  TimePoint commitDue = clock.Now() + env.commitPeriod;
  // Flushes run under this context, so one that is held up in tracking gives way when the next
  // checkpoint, and with it the lease renewal, falls due.
  std::pair<Context, vt::core::CancelFunc> commit =
      vt::core::WithDeadline(env.ctx, commitDue, clock);

  for (bool ended = false; !ended;) {
    // Pull.
    bool pulled = false;
    // Pulling pauses while earlier records are still pending. A slow receiver therefore holds back
    // reading instead of letting records pile up in memory.
    if (state == ConsumerState::consuming && pending.empty() && gate == Gate::open) {
      pulled = true;
      Result<GetRecordsResult> got =
          co_await env.svc->GetRecords(env.ctx, c->info.arn, c->iter, awsKinesisDefaultLimit);
      if (got.ok()) {
        if (!got->records.empty()) {
          c->lastPulled = got->records.back().sequenceNumber;
          pending.assign(std::make_move_iterator(got->records.begin()),
                         std::make_move_iterator(got->records.end()));
          c->boff->Reset();
          gate = Gate::closed;
        } else {
          // The back-off is reset only by a pull that returns records, so an idle shard is polled
          // at growing intervals.
          gate = Gate::timer;
          gateDue = clock.Now() + c->boff->NextBackOff().value_or(Duration::zero());
        }
        c->iter = std::move(got->nextIterator);
      } else if (!awsErrIsTimeout(got.error())) {
        // A failed pull leaves the iterator unchanged, so the same position is read again once the
        // gate's timer has run out.
        gate = Gate::timer;
        gateDue = clock.Now() + c->boff->NextBackOff().value_or(Duration::zero());
        if (ErrorCode(got.error()) == "ExpiredIteratorException") {
          env.log.Warn("Shard iterator expired, attempting to refresh");
          // Before anything is acknowledged the shard's start position would be taken again:
          // from a start at the latest records, that skips whatever arrived since. The records
          // read so far are still on their way, so reading goes on after the last of them.
          std::string from = c->batcher->GetSequence();
          if (from.empty()) from = c->lastPulled;
          Result<std::string> it = co_await getIter(env, c->info, c->shard, from);
          if (it.ok()) {
            c->iter = std::move(*it);
          } else {
            env.log.Errorf("Failed to refresh shard iterator: %v", it.error());
          }
        } else {
          env.log.Errorf("Failed to pull Kinesis records: %v\n", got.error());
        }
      }
      if (c->iter.empty()) state = ConsumerState::finished;
    }
    // A closed gate lasts for the pass that pulled; reaching the next pass means an event has
    // ended the wait.
    if (!pulled && gate == Gate::closed) gate = Gate::open;

    // Dispatch.
    if (!waiting) {
      if (pending.empty() && state == ConsumerState::finished) {
        Result<std::optional<asyncMessage>> m = co_await c->batcher->FlushMessage(env.ctx);
        if (m.ok() && m->has_value()) {
          waiting = std::move(**m);
        } else {
          // Everything is dispatched; an input that closes meanwhile keeps the row instead.
          if (env.ctx.IsDone()) state = ConsumerState::closing;
          break;
        }
      } else if (c->batcher->HoldsFlushed()) {
        co_await flushInto(*c, waiting, commit.first);
      } else if (!pending.empty()) {
        // Takes just enough records to complete one batch. With 500 pending and a policy that is
        // satisfied by 200, two passes take 200 each; the third takes 100, empties pending and
        // lets the next pull run while those 100 wait in the batcher.
        size_t n = 0;
        bool ready = false;
        while (n < pending.size() && !ready) ready = c->batcher->AddRecord(pending[n++]);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        if (ready) co_await flushInto(*c, waiting, commit.first);
        if (pending.empty() && gate == Gate::closed) gate = Gate::open;
      } else if (gate == Gate::closed) {
        gate = Gate::open;
      }
    }

    // A timer already running is kept until it fires, so new passes do not push it back.
    if (!timerDue) {
      if (std::optional<Duration> d = c->batcher->UntilNext()) timerDue = clock.Now() + *d;
    }

    // Wait for the first event that is ready.
    for (;;) {
      const TimePoint now = clock.Now();
      // Shutdown is tested first, so that it wins over a checkpoint or flush that is due at the
      // same moment.
      if (env.ctx.IsDone()) {
        state = ConsumerState::closing;
        ended = true;
        break;
      }
      if (now >= commitDue) {
        commit.second();
        // Counted from now, not from the missed due time. With a period of 5 s, a checkpoint due
        // at 10 s but reached at 12 s is followed by one at 17 s.
        commitDue = now + env.commitPeriod;
        commit = vt::core::WithDeadline(env.ctx, commitDue, clock);
        Result<bool> held = co_await env.checkpointer->Checkpoint(env.ctx, id, c->shard,
                                                                  c->batcher->GetSequence(), false);
        if (!held.ok()) {
          env.log.Errorf("Failed to store checkpoint for Kinesis stream '%v' shard '%v': %v", id,
                         c->shard, held.error());
        } else if (!*held) {
          // The row names another client, so this consumer must stop at once and must not delete
          // or release the row, even if the shard was already finished.
          state = ConsumerState::yielding;
          ended = true;
        }
        break;
      }
      if (timerDue && now >= *timerDue) {
        timerDue.reset();
        if (!waiting) co_await flushInto(*c, waiting, commit.first);
        break;
      }
      if (gate == Gate::timer && now >= gateDue) {
        gate = Gate::open;
        break;
      }
      const bool canPull = state == ConsumerState::consuming && pending.empty();
      const bool canDispatch = !waiting && (!pending.empty() || c->batcher->HoldsFlushed() ||
                                            state == ConsumerState::finished);
      if (gate == Gate::open && (canPull || canDispatch)) break;

      // The round ends at the earliest due time, so neither a blocked send nor an idle wait can
      // delay the checkpoint, the batch timer or the next poll.
      TimePoint until = commitDue;
      if (timerDue) until = std::min(until, *timerDue);
      if (gate == Gate::timer) until = std::min(until, gateDue);
      std::pair<Context, vt::core::CancelFunc> round =
          vt::core::WithDeadline(env.ctx, until, clock);
      if (waiting) {
        Error sent = co_await env.msgChan->Send(round.first, std::move(*waiting));
        round.second();
        if (!sent) {
          waiting.reset();
          break;
        }
      } else {
        co_await vt::core::WaitDone(round.first);
        round.second();
      }
    }
  }

  commit.second();
  // Only a finished shard waits for its acknowledgements, because its row is deleted next and
  // unacknowledged records could not be resumed from it. The background context keeps this
  // independent of a shutdown.
  co_await c->batcher->Close(Context::Background(), state == ConsumerState::finished);
  env.boffPool->Return(std::move(c->boff));
  // Read after Close, to include acknowledgements that arrived up to this point.
  const std::string sequence = c->batcher->GetSequence();
  std::string reason;
  switch (state) {
    case ConsumerState::yielding: {
      reason = " because the shard has been claimed by another client";
      Error err = co_await env.checkpointer->Yield(env.ctx, id, c->shard, sequence);
      if (err) {
        env.log.Errorf("Failed to yield checkpoint for stolen stream '%v' shard '%v': %v", id,
                       c->shard, err);
      }
      break;
    }
    case ConsumerState::finished: {
      reason = " because the shard is closed";
      Error err = co_await env.checkpointer->Delete(env.ctx, id, c->shard);
      if (err) {
        env.log.Errorf("Failed to remove checkpoint for finished stream '%v' shard '%v': %v", id,
                       c->shard, err);
      }
      break;
    }
    default: {
      reason = " because the pipeline is shutting down";
      // The input's context has ended by now, so the release runs under a background context. It
      // frees the shard for other clients right away, without waiting for the lease to lapse.
      Result<bool> r = co_await env.checkpointer->Checkpoint(Context::Background(), id, c->shard,
                                                             sequence, true);
      if (!r.ok()) {
        env.log.Errorf("Failed to store final checkpoint for stream '%v' shard '%v': %v", id,
                       c->shard, r.error());
      }
      break;
    }
  }
  // Comes after the last write to the row, so whoever waits on the group does not overtake it.
  c->wg->Done();
  env.log.Debugf("Closing stream '%v' shard '%v' as client '%v'%v", id, c->shard,
                 env.checkpointer->ClientID(), reason);
}

}  // namespace

// The caller must have counted this consumer in wg beforehand, as both the failure path and the
// spawned task call Done once. Success means only that the task was started; later errors go to
// the log.
Task<Error> runConsumer(std::shared_ptr<const ConsumerEnv> env,
                        std::shared_ptr<vt::xsync::WaitGroup> wg, streamInfo info,
                        std::string shard, std::string startingSequence) {
  auto c = std::make_shared<Consumer>();
  c->env = env;
  c->wg = wg;
  c->info = std::move(info);
  c->shard = std::move(shard);
  Error failed;
  Result<std::shared_ptr<RecordBatcher>> b = RecordBatcher::New(
      env->policy, *env->mgr, c->info.id, c->shard, startingSequence, env->checkpointLimit);
  if (!b.ok()) {
    failed = b.error();
  } else {
    c->batcher = std::move(*b);
    c->boff = env->boffPool->Take();
    Result<std::string> it = co_await getIter(*env, c->info, c->shard, startingSequence);
    if (it.ok()) {
      c->iter = std::move(*it);
    } else {
      failed = it.error();
      env->boffPool->Return(std::move(c->boff));
    }
  }
  if (failed) {
    wg->Done();
    // The shard is already claimed at this point. The final checkpoint gives it back with its
    // starting sequence unchanged, so another client can take it up from the same position.
    Result<bool> r = co_await env->checkpointer->Checkpoint(Context::Background(), c->info.id,
                                                            c->shard, startingSequence, true);
    if (!r.ok()) env->log.Errorf("Failed to gracefully yield checkpoint: %v\n", r.error());
    co_return failed;
  }
  vt::core::Spawn(consumerTask(std::move(c)));
  co_return Error();
}

}  // namespace morva::impl::aws::kinesis
