#include "morva/internal/component/processor/execute.h"

#include <utility>

namespace morva::component::processor {

namespace {

using vt::core::Context;
using vt::core::Result;
using vt::core::Task;

bool FirstFailed(const message::Batch& b) { return !b.empty() && b.At(0).ErrorGet(); }

// One processor over each batch in order, the results concatenated; `skip_failed` passes failed
// batches through unchanged.
Task<Result<Batches>> RunOne(const Context& ctx, const V1Ptr& proc, Batches batches,
                             bool skip_failed) {
  Batches next;
  for (message::Batch& b : batches) {
    if (skip_failed && FirstFailed(b)) {
      next.push_back(std::move(b));
      continue;
    }
    Result<Batches> out = co_await proc->ProcessBatch(ctx, std::move(b));
    if (!out.ok()) co_return out.error();
    if (ctx.IsDone()) co_return ctx.Err();
    for (message::Batch& o : *out) next.push_back(std::move(o));
  }
  co_return next;
}

// The processors from `first` on; they are the caller's, alive until the chain completes.
Task<Result<Batches>> Chain(Context ctx, const std::vector<V1Ptr>& procs, size_t first,
                            Batches batches, bool skip_failed) {
  for (size_t i = first; i < procs.size(); ++i) {
    const V1Ptr& p = procs[i];
    if (batches.empty()) break;
    if (batches.size() == 1 && !(skip_failed && FirstFailed(batches.front()))) {
      // One batch, as most runs carry: the processor's result is the next input as it is, with
      // no frame or list of RunOne's.
      Result<Batches> out = co_await p->ProcessBatch(ctx, std::move(batches.front()));
      if (!out.ok()) co_return out.error();
      if (ctx.IsDone()) co_return ctx.Err();
      batches = std::move(*out);
      continue;
    }
    Result<Batches> next = co_await RunOne(ctx, p, std::move(batches), skip_failed);
    if (!next.ok()) co_return next.error();
    batches = std::move(*next);
  }
  co_return batches;
}

// One batch through the processors: the first takes it as it is, without a list around it.
Task<Result<Batches>> ChainOne(Context ctx, const std::vector<V1Ptr>& procs, message::Batch batch) {
  if (procs.empty()) {
    Batches out;
    out.push_back(std::move(batch));
    co_return out;
  }
  Result<Batches> out = co_await procs.front()->ProcessBatch(ctx, std::move(batch));
  if (!out.ok()) co_return out.error();
  if (ctx.IsDone()) co_return ctx.Err();
  if (procs.size() == 1) co_return out;
  co_return co_await Chain(std::move(ctx), procs, 1, std::move(*out), false);
}

}  // namespace

Task<Result<Batches>> ExecuteAll(Context ctx, std::vector<V1Ptr> procs, Batches batches) {
  co_return co_await Chain(std::move(ctx), procs, 0, std::move(batches), false);
}

Task<Result<Batches>> ExecuteAllBorrowed(Context ctx, const std::vector<V1Ptr>& procs,
                                         message::Batch batch) {
  return ChainOne(std::move(ctx), procs, std::move(batch));
}

Task<Result<Batches>> ExecuteTryAll(Context ctx, std::vector<V1Ptr> procs, Batches batches) {
  co_return co_await Chain(std::move(ctx), procs, 0, std::move(batches), true);
}

Task<Result<Batches>> ExecuteCatchAll(Context ctx, std::vector<V1Ptr> procs, Batches batches) {
  struct Caught {
    Batches batches;
    bool caught = false;
  };
  std::vector<Caught> slots;
  slots.reserve(batches.size());
  for (message::Batch& b : batches) {
    Caught c;
    c.caught = FirstFailed(b);
    c.batches.push_back(std::move(b));
    slots.push_back(std::move(c));
  }
  for (const V1Ptr& p : procs) {
    for (Caught& c : slots) {
      if (!c.caught || c.batches.empty()) continue;
      Result<Batches> next = co_await RunOne(ctx, p, std::move(c.batches), false);
      if (!next.ok()) co_return next.error();
      c.batches = std::move(*next);
    }
  }
  Batches out;
  for (Caught& c : slots) {
    for (message::Batch& b : c.batches) out.push_back(std::move(b));
  }
  co_return out;
}

}  // namespace morva::component::processor
