/*
 * Builds a new batch from the messages at configured positions, in the order of the configured
 * list and not of the input. The constructor reads the list once, and ProcessBatch resolves it
 * afresh against the length of each batch. Positions that do not exist are skipped without an
 * error.
 */
#include <utility>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/processor_shaping.h"

namespace morva::impl::pure {

namespace {

using Batches = std::vector<message::Batch>;

class selectPartsProc final : public component::processor::AutoObservedBatched {
 public:
  explicit selectPartsProc(std::vector<int64_t> parts) : parts_(std::move(parts)) {}

  vt::core::Task<vt::core::Error> Close(vt::core::Context) override { co_return vt::core::Error(); }

  vt::core::Task<vt::core::Result<Batches>> ProcessBatch(component::processor::BatchProcContext&,
                                                         message::Batch batch) override {
    std::vector<message::Part> picked;
    const auto n = static_cast<int64_t>(batch.Len());
    // `index` is a copy, so resolving a negative one leaves parts_ unchanged for the next batch,
    // which may have another length.
    for (int64_t index : parts_) {
      if (index < 0) index += n;
      // Tested after the shift, so it catches both ends. In a batch of 4, -1 becomes 3 and is
      // picked, -5 becomes -1 and is skipped, and so is 4.
      if (index < 0 || index >= n) continue;
      // An index listed twice picks the message twice, each time as a shallow copy of its own.
      picked.push_back(batch.At(static_cast<size_t>(index)).ShallowCopy());
    }
    Batches out;
    // With nothing picked the result holds no batch at all, rather than one empty batch. This is
    // also the outcome for the default `parts`, an empty array.
    if (!picked.empty()) out.emplace_back(std::move(picked));
    co_return out;
  }

 private:
  std::vector<int64_t> parts_;
};

}  // namespace

docs::ComponentSpec SelectPartsProcessorSpec() {
  return ShapingSpec(
      "select_parts", "Utility",
      "Cherry pick a set of messages from a batch by their index. Indexes larger than the "
      "number of messages are simply ignored.\n\nThe selected parts are added to the new message "
      "batch in the same order as the selection array. E.g. with 'parts' set to [ 2, 0, 1 ] and "
      "the message parts [ '0', '1', '2', '3' ], the output will be [ '2', '0', '1' ].\n\nIf "
      "none of the selected parts exist in the input batch (resulting in an empty output "
      "message) the batch is dropped entirely.\n\nMessage indexes can be negative, and if so "
      "the part will be selected from the end counting backwards starting from -1.",
      {docs::FieldInt("parts",
                      "An array of message indexes of a batch. Indexes can be "
                      "negative, and if so the part will be selected from the end "
                      "counting backwards starting from -1.")
           .Array()
           .HasDefault(value::Value::MakeArray())});
}

vt::core::Result<component::processor::V1Ptr> NewSelectPartsProcessor(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::vector<int64_t> parts, conf.FieldIntList({"parts"}));
  return component::processor::NewAutoObservedBatchedProcessor(
      "select_parts", std::make_shared<selectPartsProc>(std::move(parts)), mgr);
}

}  // namespace morva::impl::pure
