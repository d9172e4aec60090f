/*
 * Runs a list of child processors over a batch one message at a time, so that a failed message
 * skips the remaining children without holding back its neighbours. NewTryProcessor builds a
 * tryProc around the configured children; ProcessBatch splits the batch, runs the children through
 * ExecuteTryAll and joins what comes back into one batch.
 */
#include <utility>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/impl/pure/processor_control.h"

namespace morva::impl::pure {

namespace {

using Batches = std::vector<message::Batch>;

// Adds just the execution step; the constructor and children_ come from ChildrenProc.
class tryProc final : public ChildrenProc {
 public:
  using ChildrenProc::ChildrenProc;

  vt::core::Task<vt::core::Result<Batches>> ProcessBatch(
      component::processor::BatchProcContext& ctx, message::Batch batch) override {
    // Each message travels in a batch of its own, so three messages become three batches and
    // children that act on whole batches see one message at a time.
    vt::core::Result<Batches> out = co_await component::processor::ExecuteTryAll(
        ctx.Context(), children_, SingleMessageBatches(batch));
    // This is an error of the execution as a whole, and no messages are returned with it. A child
    // failing on a single message is a different matter and is what makes that message skip the
    // later children.
    if (!out.ok()) co_return out.error();
    // Any grouping the children produced is flattened away here.
    co_return OneBatchOrNone(Flatten(*out));
  }
};

}  // namespace

docs::ComponentSpec TryProcessorSpec() {
  return ChildListSpec(
      "try",
      "Executes a list of child processors on messages only if no prior processors have failed "
      "(or the errors have been cleared).",
      "This processor behaves similarly to the `for_each` processor, where a list of child "
      "processors are applied to individual messages of a batch. However, if a message has "
      "failed any prior processor (before or during the try block) then that message will skip "
      "all following processors.\n\nFor example, with the following config:\n\n```yaml\n"
      "pipeline:\n  processors:\n    - resource: foo\n    - try:\n      - resource: bar\n      - "
      "resource: baz\n      - resource: buz\n```\n\nIf the processor `bar` fails for a particular "
      "message, that message will skip the processors `baz` and `buz`.\n\nThis processor is "
      "useful for when child processors depend on the successful output of previous processors. "
      "This processor can be followed with a `catch` processor for defining child processors to "
      "be applied only to failed messages.\n\n### Nesting within a catch block\n\nIn some cases "
      "it might be useful to nest a try block within a catch block, since the `catch` processor "
      "only clears errors _after_ executing its child processors this means a nested try "
      "processor will not execute unless the errors are explicitly cleared beforehand. This can "
      "be done by inserting an empty catch block before the try block.");
}

vt::core::Result<component::processor::V1Ptr> NewTryProcessor(const docs::ParsedConfig& conf,
                                                              bundle::NewManagementPtr mgr) {
  return NewChildListProcessor<tryProc>("try", conf, mgr);
}

}  // namespace morva::impl::pure
