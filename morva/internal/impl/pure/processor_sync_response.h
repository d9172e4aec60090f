#pragma once

// The `sync_response` processor: adds the batch in its current state to the result store of the
// input that read it, and passes it on unchanged.

#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/log/modular.h"

namespace morva::impl::pure {

docs::ComponentSpec SyncResponseProcessorSpec();

class syncResponseProc final : public component::processor::V1 {
 public:
  explicit syncResponseProc(log::ModularPtr log) : log_(std::move(log)) {}
  // Always the batch itself; a batch without a result store is only logged at debug level.
  vt::core::Task<vt::core::Result<std::vector<message::Batch>>> ProcessBatch(
      vt::core::Context ctx, message::Batch batch) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  log::ModularPtr log_;
};

}  // namespace morva::impl::pure
