#pragma once

// The `sync_response` output: adds each batch, as it reaches the output, to the result store of
// the input that read it, which answers its sender with the stored batches once the transaction
// is acknowledged.

#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"

namespace morva::impl::pure {

docs::ComponentSpec SyncResponseOutputSpec();

class SyncResponseWriter final : public component::output::AsyncSink {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  // "result store not found within batch context" when the messages carry no store.
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch batch) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
};

// The writer in the asynchronous writer with one write in flight.
component::output::StreamedPtr NewSyncResponseOutput(component::ObservabilityPtr obs);

}  // namespace morva::impl::pure
