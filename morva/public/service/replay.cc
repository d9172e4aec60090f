/*
 * Wraps plug-in inputs so that rejected messages are delivered again, and so that the number of
 * unacknowledged reads can be capped. For replays, a retry list sits between the caller and the
 * child: the list calls the child's read, keeps what came back, and hands out its own
 * acknowledgement function, through which a nack puts the item up for replay. The single and the
 * batch wrapper share that logic and differ in what is kept and in how a nack narrows it. The cap
 * is separate and works with a semaphore whose units travel inside the acknowledgement functions.
 */
#include "morva/public/service/replay.h"

#include <atomic>
#include <set>
#include <utility>

#include "morva/internal/autoretry/list.h"
#include "morva/internal/batch/error.h"
#include "morva/internal/message/sort_group.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "pkg/xsync/weighted.h"

namespace morva::pub::service {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

template <class T>
using Shifted = autoretry::Shifted<T>;

// The child is taken by value so that the coroutine keeps it alive while it is suspended. On
// failure only err is set, and the message and acknowledgement stay empty.
Task<Shifted<message::Part>> ReadOne(std::shared_ptr<Input> child, Context ctx) {
  Result<ReadResult> r = co_await child->Read(ctx);
  Shifted<message::Part> out;
  if (!r.ok()) {
    out.err = r.error();
    co_return out;
  }
  out.t = PartOf(r->msg);
  out.aFn = std::move(r->ack);
  co_return out;
}

// The batch read, each message tagged with its position so that a nack's batch error can be
// traced back to the stored batch.
Task<Shifted<message::Batch>> ReadTagged(std::shared_ptr<BatchInput> child, Context ctx) {
  Result<BatchReadResult> r = co_await child->ReadBatch(ctx);
  Shifted<message::Batch> out;
  if (!r.ok()) {
    out.err = r.error();
    co_return out;
  }
  message::Batch b = ToBatch(r->batch);
  // The tags go onto the batch that is stored and sent downstream, so they survive reordering
  // there: a message moved from position 3 to position 1 still reports 3.
  std::pair<message::SortGroup, message::Batch> tagged = message::NewSortGroup(b);
  out.t = std::move(tagged.second);
  out.aFn = std::move(r->ack);
  co_return out;
}

// What a nacked batch replays: the messages a batch error names as failed, once each in the
// errored batch's order; the whole batch otherwise.
message::Batch SelectReplay(message::Batch stored, const Error& err) {
  // For a stored batch m0 to m4 that comes back reversed with errors at 1 and 3, the errored
  // positions hold m3 and m1. Their tags give 3 and 1, so the replay is m3, m1. An error that
  // names no message gives nothing to choose by, and the whole batch is replayed.
  const batch::Error* berr = vt::core::As<batch::Error>(err);
  if (stored.Len() == 0 || berr == nullptr || berr->IndexedErrors() == 0) return stored;
  // The first message is enough to find the group, since the batch was tagged as a whole by one
  // call.
  std::optional<message::SortGroup> group = message::TopLevelSortGroup(stored.At(0));
  if (!group) return stored;
  message::Batch replay;
  std::set<int64_t> seen;
  berr->WalkPartsNaively([&](size_t, message::Part& p, const Error& e) {
    int64_t at = group->GetIndex(p);
    if (at < 0 || at >= static_cast<int64_t>(stored.Len())) return true;
    // The insert succeeds only the first time a position is seen, so a message that was duplicated
    // downstream and failed twice is replayed once. The stored message is appended, not the
    // errored one, which may have been changed.
    if (e && seen.insert(at).second) replay.Append(stored.At(static_cast<size_t>(at)));
    return true;
  });
  // Failures that could not be matched to a stored message must not turn the nack into an empty
  // replay.
  if (replay.Len() == 0) return stored;
  return replay;
}

// The retry list in front of a child input, shared by the single and the batch wrapper.
template <class T, class Child, class Keeping = autoretry::KeepAsRead<T>>
class RetryCore {
 public:
  using List = autoretry::List<T, Keeping>;
  RetryCore(std::shared_ptr<Child> child, std::shared_ptr<List> list)
      : child_(std::move(child)), list_(std::move(list)) {}

  // A child that has ended still connects while read items await acknowledgement, so that
  // they can be replayed.
  Task<Error> Connect(Context ctx) {
    Error err = co_await child_->Connect(ctx);
    if (err && vt::core::Is(err, ErrEndOfInput()) && !list_->Exhausted()) {
      // Reporting success lets the caller go on reading; with the flag set, those reads draw on
      // the list alone and leave the ended child untouched.
      closed_.store(true);
      co_return Error();
    }
    co_return err;
  }

  // A replay first, else a read while the child has not ended; ErrEndOfInput once nothing is
  // left.
  Task<Shifted<T>> Next(Context ctx) {
    // Goes round again only when the child reports its end. If "a" is still unacknowledged at that
    // point, the first round sets closed_, and the second asks the list without permission to
    // read, so it yields a replay of "a" or, once "a" is acknowledged, exhaustion.
    for (;;) {
      bool read = !closed_.load();
      Shifted<T> s = co_await list_->Shift(ctx, read);
      // Exhaustion comes from the list and is final, while ErrEndOfInput here comes from the child
      // and is not. The else matters: the translated error would otherwise match the second test
      // and start another round instead of being returned.
      if (s.err && s.err.SameAs(autoretry::ErrExhausted())) {
        s.err = ErrEndOfInput();
      } else if (s.err && vt::core::Is(s.err, ErrEndOfInput())) {
        closed_.store(true);
        continue;
      }
      co_return s;
    }
  }

  Task<Error> Close(Context ctx) {
    // The list is closed before the child it reads from. Its error is dropped, and the caller gets
    // the child's result.
    Error ignored = list_->Close(ctx);
    (void)ignored;
    co_return co_await child_->Close(ctx);
  }

 private:
  std::shared_ptr<Child> child_;
  std::shared_ptr<List> list_;
  // Goes from false to true and is never reset. It is atomic because Connect and Next may touch it
  // from different threads.
  std::atomic<bool> closed_{false};
};

class AutoRetryInput final : public Input {
 public:
  // The child is shared by the core, which connects and closes it, and by the list's read
  // function. That function is a plain lambda that passes the child on as an argument, so the
  // coroutine does not depend on the lambda's captures.
  explicit AutoRetryInput(std::shared_ptr<Input> child)
      : core_(child, autoretry::List<message::Part>::New(
                         [child](Context ctx) { return ReadOne(child, std::move(ctx)); })) {}

  Task<Error> Connect(Context ctx) override { co_return co_await core_.Connect(ctx); }

  Task<Result<ReadResult>> Read(Context ctx) override {
    Shifted<message::Part> s = co_await core_.Next(ctx);
    if (s.err) co_return s.err;
    ReadResult out;
    // Downstream changes reach a copy; a replay delivers the message as first read.
    out.msg = WrapPart(s.t.ShallowCopy());
    out.ack = std::move(s.aFn);
    co_return out;
  }

  Task<Error> Close(Context ctx) override { co_return co_await core_.Close(ctx); }

 private:
  RetryCore<message::Part, Input> core_;
};

// As the single wrapper, but the list keeps copies of batches and is given SelectReplay, which
// reduces a nacked batch to its failed messages.
class AutoRetryBatchInput final : public BatchInput {
 public:
  explicit AutoRetryBatchInput(std::shared_ptr<BatchInput> child)
      : core_(child,
              autoretry::List<message::Batch, autoretry::KeepBatchCopies>::New(
                  [child](Context ctx) { return ReadTagged(child, std::move(ctx)); },
                  SelectReplay)) {}

  Task<Error> Connect(Context ctx) override { co_return co_await core_.Connect(ctx); }

  Task<Result<BatchReadResult>> ReadBatch(Context ctx) override {
    Shifted<message::Batch> s = co_await core_.Next(ctx);
    if (s.err) co_return s.err;
    BatchReadResult out;
    // The list's copies: downstream changes never reach what a replay delivers.
    out.batch = FromBatch(s.t);
    out.ack = std::move(s.aFn);
    co_return out;
  }

  Task<Error> Close(Context ctx) override { co_return co_await core_.Close(ctx); }

 private:
  RetryCore<message::Batch, BatchInput, autoretry::KeepBatchCopies> core_;
};

// The unit is given back after the child has handled the acknowledgement, whether that succeeded
// or returned an error; a unit kept on failure would lower the limit for good.
Task<Error> AckAndRelease(AckFunc ack, std::shared_ptr<vt::xsync::WeightedSemaphore> sem,
                          Context ctx, Error err) {
  Error res = co_await ack(ctx, err);
  sem->Release(1);
  co_return res;
}

// A successful read holds one unit from before the child is asked until its acknowledgement
// function has run. With n of 2, a third read waits until one of the first two is acked or nacked.
class MaxInFlightInput final : public Input {
 public:
  MaxInFlightInput(int n, std::shared_ptr<Input> in)
      : in_(std::move(in)), sem_(std::make_shared<vt::xsync::WeightedSemaphore>(n)) {}

  Task<Error> Connect(Context ctx) override { co_return co_await in_->Connect(ctx); }

  Task<Result<ReadResult>> Read(Context ctx) override {
    // Waiting comes before reading, so no message is taken from the child without room for it. If
    // the context ends first, no unit is held and none is released.
    if (Error err = co_await sem_->Acquire(ctx, 1)) co_return err;
    Result<ReadResult> r = co_await in_->Read(ctx);
    if (!r.ok()) {
      // A failed read hands out no acknowledgement function, so nothing else would return its
      // unit.
      sem_->Release(1);
      co_return r.error();
    }
    AckFunc inner = std::move(r->ack);
    std::shared_ptr<vt::xsync::WeightedSemaphore> sem = sem_;
    // The function holds the semaphore itself and not the wrapper, so an acknowledgement may
    // arrive after the wrapper is gone. Every call releases a unit, so it is to be called once per
    // read.
    r->ack = [inner, sem](Context c, Error e) {
      return AckAndRelease(inner, sem, std::move(c), std::move(e));
    };
    co_return r;
  }

  Task<Error> Close(Context ctx) override { co_return co_await in_->Close(ctx); }

 private:
  std::shared_ptr<Input> in_;
  std::shared_ptr<vt::xsync::WeightedSemaphore> sem_;
};

}  // namespace

ConfigField NewAutoRetryNacksToggleField() {
  ConfigField f = NewBoolField("auto_replay_nacks");
  f.Description(
       "Whether messages that are rejected (nacked) at the output level should be "
       "automatically replayed indefinitely, eventually resulting in back pressure if the cause "
       "of the rejections is persistent. If set to `false` these messages will instead be "
       "deleted. Disabling auto replays can greatly improve memory efficiency of high "
       "throughput streams as the original shape of the data can be discarded immediately upon "
       "consumption and mutation.")
      .Default(true);
  return f;
}

// The configuration must come from a spec that includes NewAutoRetryNacksToggleField; a failed
// lookup is returned as the error. When the toggle is off the caller gets the same pointer back,
// with no layer added.
Result<std::shared_ptr<Input>> AutoRetryNacksToggled(const ParsedConfig& conf,
                                                     std::shared_ptr<Input> in) {
  VT_ASSIGN_OR_RETURN(bool on, conf.FieldBool({"auto_replay_nacks"}));
  if (!on) return in;
  return AutoRetryNacks(std::move(in));
}

Result<std::shared_ptr<BatchInput>> AutoRetryNacksBatchedToggled(const ParsedConfig& conf,
                                                                 std::shared_ptr<BatchInput> in) {
  VT_ASSIGN_OR_RETURN(bool on, conf.FieldBool({"auto_replay_nacks"}));
  if (!on) return in;
  return AutoRetryNacksBatched(std::move(in));
}

std::shared_ptr<Input> AutoRetryNacks(std::shared_ptr<Input> in) {
  return std::make_shared<AutoRetryInput>(std::move(in));
}

std::shared_ptr<BatchInput> AutoRetryNacksBatched(std::shared_ptr<BatchInput> in) {
  return std::make_shared<AutoRetryBatchInput>(std::move(in));
}

ConfigField NewInputMaxInFlightField() {
  ConfigField f = NewIntField("max_in_flight");
  f.Description(
       "Optionally sets a limit on the number of messages that can be flowing through a Morva "
       "stream pending acknowledgment from the input at any given time. Once a message has been "
       "either acknowledged or rejected (nacked) it is no longer considered pending. If the "
       "input produces logical batches then each batch is considered a single count against "
       "the maximum. **WARNING**: Batching policies at the output level will stall if this "
       "field limits the number of messages below the batching threshold. Zero (default) or "
       "lower implies no limit.")
      .Default(int64_t{0})
      .Advanced();
  return f;
}

std::shared_ptr<Input> InputWithMaxInFlight(int n, std::shared_ptr<Input> in) {
  // This also keeps a semaphore without units from being built, on which a read could never
  // acquire its one.
  if (n <= 0) return in;
  return std::make_shared<MaxInFlightInput>(n, std::move(in));
}

}  // namespace morva::pub::service
