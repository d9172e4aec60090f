/*
 * Builds a runtime batcher from a plug-in's batch policy and lets the plug-in drive it with its
 * own messages. NewBatcher turns the policy into a runtime configuration with ToRuntimePolicy,
 * which also constructs the policy's processors, and hands both to the runtime's batcher. Messages
 * then go in through Add and come out through Flush, converted at each crossing. Processors built
 * for a batcher that never comes to exist are closed by AbandonProcessors.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/batch/policy/policy.h"
#include "morva/public/service/environment.h"
#include "morva/public/service/impl.h"
#include "pkg/core/executor.h"

namespace morva::pub::service {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

struct Batcher::Impl {
  std::shared_ptr<batch::policy::Batcher> b;
};

// Logger, metrics and mapping environment come from observed_mgr, while processors are built under
// batching_mgr's path. NewBatcher passes one manager for both.
Result<RuntimePolicy> ToRuntimePolicy(const BatchPolicy& p,
                                      const bundle::NewManagementPtr& batching_mgr,
                                      const bundle::NewManagementPtr& observed_mgr) {
  RuntimePolicy out;
  out.conf.Count = p.Count;
  out.conf.ByteSize = p.ByteSize;
  out.conf.Period = p.Period;
  out.conf.Check = p.Check;
  out.deps.logger = observed_mgr->Logger();
  out.deps.metrics = observed_mgr->Metrics();
  out.deps.mapping_env = observed_mgr->TarquEnvironment();
  if (!p.processors) return out;
  out.conf.Processors = p.processors->confs;
  for (size_t i = 0; i < p.processors->parsed.size(); i++) {
    bundle::NewManagementPtr at = batching_mgr->IntoPath({"processors", std::to_string(i)});
    Result<component::processor::V1Ptr> proc = at->NewProcessor(p.processors->parsed[i]);
    if (!proc.ok()) {
      // A failure at index 2 closes processors 0 and 1, which were already built and have no other
      // owner.
      AbandonProcessors(std::move(out.deps.processors));
      return proc.error();
    }
    out.deps.processors.push_back(std::move(*proc));
  }
  return out;
}

// Closes in the background, one after another, so the caller neither waits nor sees close errors.
// The list is passed as a parameter rather than captured: the coroutine's frame keeps its
// parameters, whereas captures would die with the temporary lambda.
void AbandonProcessors(std::vector<component::processor::V1Ptr> procs) {
  if (procs.empty()) return;
  vt::core::Spawn([](std::vector<component::processor::V1Ptr> ps) -> Task<void> {
    for (const component::processor::V1Ptr& proc : ps) {
      Error ignored = co_await proc->Close(Context::Background());
      (void)ignored;
    }
  }(std::move(procs)));
}

Result<Batcher> BatchPolicy::NewBatcher(const Resources& res) const {
  if (!res.impl() || !res.impl()->mgr) {
    return Error("a batcher needs the resources of the component it batches for");
  }
  bundle::NewManagementPtr mgr = res.impl()->mgr->IntoPath({"batching"});
  VT_ASSIGN_OR_RETURN(RuntimePolicy rp, ToRuntimePolicy(*this, mgr, mgr));
  // Second handles to the processors, taken before deps is moved away, so they can still be closed
  // if New fails.
  std::vector<component::processor::V1Ptr> procs = rp.deps.processors;
  Result<std::unique_ptr<batch::policy::Batcher>> b =
      batch::policy::Batcher::New(rp.conf, std::move(rp.deps));
  if (!b.ok()) {
    AbandonProcessors(std::move(procs));
    return b.error();
  }
  return Batcher(std::make_shared<Batcher::Impl>(
      Batcher::Impl{std::shared_ptr<batch::policy::Batcher>(std::move(*b))}));
}

bool Batcher::Add(Message m) { return impl_->b->Add(PartOf(m)); }

std::pair<vt::core::Duration, bool> Batcher::UntilNext() const {
  vt::core::Duration left = impl_->b->UntilNext();
  // Zero or less becomes {0, false}; 250ms left becomes {250ms, true}.
  if (left <= vt::core::Duration::zero()) return {vt::core::Duration::zero(), false};
  return {left, true};
}

Task<Result<MessageBatch>> Batcher::Flush(Context ctx) {
  // The coroutine's own reference keeps the batcher alive across the suspension, even if this
  // handle is destroyed meanwhile.
  std::shared_ptr<Impl> impl = impl_;
  Result<std::optional<message::Batch>> r = co_await impl->b->Flush(ctx);
  if (!r.ok()) co_return r.error();
  // Nothing to flush is an empty batch, not an error.
  if (!r->has_value()) co_return MessageBatch();
  co_return FromBatch(**r);
}

Task<Error> Batcher::Close(Context ctx) {
  std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->b->Close(ctx);
}

Unwrapper Batcher::XUnwrapper() const { return Unwrapper(impl_->b); }

}  // namespace morva::pub::service
