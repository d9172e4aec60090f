/*
 * Lets a batch through unchanged or drops it whole, depending on how many messages it holds and
 * how large each payload is. The builder reads four limits from the config and hands them to the
 * processor, which is then wrapped as an auto-observed batch processor. ProcessBatch tests the
 * message count first and looks at payload sizes once the count fits. A rejected batch yields an
 * empty list of batches, not an error.
 */
#include <utility>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/processor_shaping.h"

namespace morva::impl::pure {

namespace {

using Batches = std::vector<message::Batch>;

class boundsCheck final : public component::processor::AutoObservedBatched {
 public:
  boundsCheck(int64_t max_parts, int64_t min_parts, int64_t max_size, int64_t min_size,
              log::ModularPtr log)
      : maxParts_(max_parts),
        minParts_(min_parts),
        maxSize_(max_size),
        minSize_(min_size),
        log_(std::move(log)) {}

  vt::core::Task<vt::core::Error> Close(vt::core::Context) override { co_return vt::core::Error(); }

  vt::core::Task<vt::core::Result<Batches>> ProcessBatch(component::processor::BatchProcContext&,
                                                         message::Batch batch) override {
    const auto n = static_cast<int64_t>(batch.Len());
    // Both count limits are inclusive: with the defaults of 1 and 100, a batch of 100 messages
    // goes on to the size check and one of 101 is dropped.
    if (n < minParts_) {
      log_->Debug("Rejecting message due to message parts below minimum (%v): %v\n", minParts_, n);
      co_return Batches();
    }
    if (n > maxParts_) {
      log_->Debug("Rejecting message due to message parts exceeding limit (%v): %v\n", maxParts_,
                  n);
      co_return Batches();
    }
    // One message out of range condemns the whole batch: with the default minimum of 1, a batch of
    // three whose second payload is empty is dropped along with its two fitting messages. The flag
    // carries the verdict because the result of Iter is discarded.
    bool reject = false;
    (void)batch.Iter([&](size_t, message::Part& m) -> vt::core::Error {
      const auto size = static_cast<int64_t>(m.AsBytes().size());
      if (size < minSize_ || size > maxSize_) {
        log_->Debug("Rejecting message due to message part size (%v -> %v): %v\n", minSize_,
                    maxSize_, size);
        reject = true;
        return vt::core::Error("stop");
      }
      return vt::core::Error();
    });
    Batches out;
    if (!reject) out.push_back(std::move(batch));
    co_return out;
  }

 private:
  int64_t maxParts_, minParts_, maxSize_, minSize_;
  log::ModularPtr log_;
};

}  // namespace

docs::ComponentSpec BoundsCheckProcessorSpec() {
  return ShapingSpec(
      "bounds_check", "Utility",
      "Removes messages (and batches) that do not fit within certain size boundaries.",
      {docs::FieldInt("max_part_size", "The maximum size of a message to allow (in bytes)")
           .HasDefault(value::Value::Int(1073741824)),
       docs::FieldInt("min_part_size", "The minimum size of a message to allow (in bytes)")
           .HasDefault(value::Value::Int(1)),
       docs::FieldInt("max_parts",
                      "The maximum size of message batches to allow (in message count)")
           .Advanced()
           .HasDefault(value::Value::Int(100)),
       docs::FieldInt("min_parts",
                      "The minimum size of message batches to allow (in message count)")
           .Advanced()
           .HasDefault(value::Value::Int(1))});
}

vt::core::Result<component::processor::V1Ptr> NewBoundsCheckProcessor(
    const docs::ParsedConfig& conf, bundle::NewManagementPtr mgr) {
  // The field names must match those in the spec above; a field that cannot be read ends
  // construction with its error.
  VT_ASSIGN_OR_RETURN(int64_t max_parts, conf.FieldInt({"max_parts"}));
  VT_ASSIGN_OR_RETURN(int64_t min_parts, conf.FieldInt({"min_parts"}));
  VT_ASSIGN_OR_RETURN(int64_t max_size, conf.FieldInt({"max_part_size"}));
  VT_ASSIGN_OR_RETURN(int64_t min_size, conf.FieldInt({"min_part_size"}));
  return component::processor::NewAutoObservedBatchedProcessor(
      "bounds_check",
      std::make_shared<boundsCheck>(max_parts, min_parts, max_size, min_size, mgr->Logger()), mgr);
}

}  // namespace morva::impl::pure
