/*
 * Runs a list of child processors on each message of a batch in isolation. `forEachProc` wraps one
 * message at a time in its own batch, waits for the children to finish with it, and gathers the
 * results into a single output batch. Unlike `catch`, it makes a separate run per message and
 * leaves error flags as the children set them.
 */
#include <utility>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/impl/pure/processor_control.h"

namespace morva::impl::pure {

namespace {

using Batches = std::vector<message::Batch>;

class forEachProc final : public ChildrenProc {
 public:
  using ChildrenProc::ChildrenProc;

  vt::core::Task<vt::core::Result<Batches>> ProcessBatch(
      component::processor::BatchProcContext& ctx, message::Batch batch) override {
    std::vector<message::Part> parts;
    // Messages go strictly one after another, so results keep the input order. Children may drop
    // or multiply messages: if they drop b from a, b, c, the output is one batch of a and c.
    for (size_t i = 0; i < batch.Len(); ++i) {
      Batches in;
      in.emplace_back(std::vector<message::Part>{batch.At(i)});
      vt::core::Result<Batches> out =
          co_await component::processor::ExecuteAll(ctx.Context(), children_, std::move(in));
      // An error of the run itself abandons the rest of the batch along with the results gathered
      // so far.
      if (!out.ok()) co_return out.error();
      for (message::Part& p : Flatten(*out)) parts.push_back(std::move(p));
    }
    co_return OneBatchOrNone(std::move(parts));
  }
};

}  // namespace

docs::ComponentSpec ForEachProcessorSpec() {
  return ChildListSpec(
      "for_each",
      "A processor that applies a list of child processors to messages of a batch as though "
      "they were each a batch of one message.",
      "This is useful for forcing batch wide processors such as `dedupe` or interpolations such "
      "as the `value` field of the `metadata` processor to execute on individual message parts "
      "of a batch instead.\n\nPlease note that most processors already process per message of a "
      "batch, and this processor is not needed in those cases.");
}

vt::core::Result<component::processor::V1Ptr> NewForEachProcessor(const docs::ParsedConfig& conf,
                                                                  bundle::NewManagementPtr mgr) {
  return NewChildListProcessor<forEachProc>("for_each", conf, mgr);
}

}  // namespace morva::impl::pure
