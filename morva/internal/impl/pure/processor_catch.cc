/*
 * Implements recovery of failed messages. `NewCatchProcessor` builds the child list and wraps it
 * in `catchProc`, which splits a batch into batches of one message, hands them all to
 * `ExecuteCatchAll` in a single call, then flattens what comes back into one batch. Flags are
 * cleared only after that call returns, so children still see the error that brought a message to
 * them.
 */
#include <utility>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/impl/pure/processor_control.h"

namespace morva::impl::pure {

namespace {

using Batches = std::vector<message::Batch>;

class catchProc final : public ChildrenProc {
 public:
  using ChildrenProc::ChildrenProc;

  vt::core::Task<vt::core::Result<Batches>> ProcessBatch(
      component::processor::BatchProcContext& ctx, message::Batch batch) override {
    vt::core::Result<Batches> out = co_await component::processor::ExecuteCatchAll(
        ctx.Context(), children_, SingleMessageBatches(batch));
    // An error of the run as a whole ends here and no message is returned; the failure of a single
    // message travels as a flag on its part instead.
    if (!out.ok()) co_return out.error();
    std::vector<message::Part> parts = Flatten(*out);
    // An empty `Error` clears the flag. This covers every part that comes back, so a message that
    // failed again inside the children also leaves unflagged.
    for (message::Part& p : parts) p.ErrorSet(vt::core::Error());
    co_return OneBatchOrNone(std::move(parts));
  }
};

}  // namespace

// The lint rule matches both spellings of a nested `try`: `type: try` through the first test, with
// `.or("")` covering items that have no `type`, and `try: [...]` through the second. A non-array
// input becomes an empty list, which matches nothing.
docs::ComponentSpec CatchProcessorSpec() {
  docs::ComponentSpec s = ChildListSpec(
      "catch",
      "Applies a list of child processors _only_ when a previous processing step has failed.",
      "Behaves similarly to the `for_each` processor, where a list of child processors are "
      "applied to individual messages of a batch. However, processors are only applied to "
      "messages that failed a processing step prior to the catch.\n\nFor example, with the "
      "following config:\n\n```yaml\npipeline:\n  processors:\n    - resource: foo\n    - catch:\n"
      "      - resource: bar\n      - resource: baz\n```\n\nIf the processor `foo` fails for a "
      "particular message, that message will be fed into the processors `bar` and `baz`. "
      "Messages that do not fail for the processor `foo` will skip these processors.\n\nWhen "
      "messages leave the catch block their fail flags are cleared. This processor is useful "
      "for when it's possible to recover failed messages, or when special actions (such as "
      "logging/metrics) are required before dropping them.");
  // The linter runs a list's rule on the list and again on each of its items: only the list
  // itself is looked at.
  s.Config = s.Config.LinterTarqu(
      "if (if this.type() == \"array\" { this } else { [] }).any(pmap -> pmap.type.or(\"\") == "
      "\"try\" || pmap.try.type() == \"array\" ) "
      "{\n  \"'catch' block contains a 'try' block which will never execute due to errors only "
      "being cleared at the end of the 'catch', for more information about nesting 'try' within "
      "'catch' read: ./docs/processors/try.md#nesting-within-a-catch-block\"\n}");
  return s;
}

vt::core::Result<component::processor::V1Ptr> NewCatchProcessor(const docs::ParsedConfig& conf,
                                                                bundle::NewManagementPtr mgr) {
  return NewChildListProcessor<catchProc>("catch", conf, mgr);
}

}  // namespace morva::impl::pure
