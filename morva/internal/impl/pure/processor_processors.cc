/*
 * Runs a configured list of child processors over each incoming batch as one unit and hands back
 * whatever batches the chain yields. The spec and the constructor share the name "processors", and
 * both lean on helpers for processors whose config is a list of children.
 */
#include <utility>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/impl/pure/processor_control.h"

namespace morva::impl::pure {

namespace {

using Batches = std::vector<message::Batch>;

class processorProc final : public ChildrenProc {
 public:
  using ChildrenProc::ChildrenProc;

  vt::core::Task<vt::core::Result<Batches>> ProcessBatch(
      component::processor::BatchProcContext& ctx, message::Batch batch) override {
    // An empty batch ends here with no batches, before a child runs.
    if (batch.empty()) co_return Batches();
    Batches in;
    // ExecuteAll takes a list of batches, so the one batch goes in as a list of one. `batch` is
    // moved from here and must not be read afterwards.
    in.push_back(std::move(batch));
    co_return co_await component::processor::ExecuteAll(ctx.Context(), children_, std::move(in));
  }
};

}  // namespace

docs::ComponentSpec ChildListSpec(std::string name, std::string summary, std::string description) {
  docs::ComponentSpec s =
      FlowSpec(std::move(name), "Composition", std::move(summary), std::move(description));
  // The config is the array itself, not an object with a field that holds it; when left out it is
  // an empty list.
  s.Config = docs::FieldProcessor("", "").Array().HasDefault(value::Value::MakeArray());
  return s;
}

docs::ComponentSpec ProcessorsProcessorSpec() {
  return ChildListSpec("processors", "A processor grouping several sub-processors.",
                       "This processor is useful in situations where you want to collect "
                       "several processors under a single resource identifier, whether it is for "
                       "making your configuration easier to read and navigate, or for improving "
                       "the testability of your configuration. The behaviour of child processors "
                       "will match exactly the behaviour they would have under any other "
                       "processors block.");
}

vt::core::Result<component::processor::V1Ptr> NewProcessorsProcessor(const docs::ParsedConfig& conf,
                                                                     bundle::NewManagementPtr mgr) {
  return NewChildListProcessor<processorProc>("processors", conf, mgr);
}

}  // namespace morva::impl::pure
