/*
 * Stores each batch as the synchronous response for its source and then hands the same batch on as
 * its single output. ProcessBatch does not let a failed store affect the pipeline, and the
 * processor keeps no state between batches beyond its logger.
 */
#include "morva/internal/impl/pure/processor_sync_response.h"

#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/transaction/result_store.h"

namespace morva::impl::pure {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec SyncResponseProcessorSpec() {
  return UtilitySpec(
      docs::TypeProcessor, "sync_response",
      "Adds the payload in its current state as a synchronous response to the input source, "
      "where it is dealt with according to that specific input type.",
      "For most inputs this mechanism is ignored entirely, in which case the sync response is "
      "dropped without penalty. It is therefore safe to use this processor even when combining "
      "input types that might not have support for sync responses. An example of an input able "
      "to utilise this is the `http_server`.\n\nFor more information please read the "
      "synchronous responses guide.",
      docs::FieldObject("", "").HasDefault(value::Value::MakeObject()));
}

Task<Result<std::vector<message::Batch>>> syncResponseProc::ProcessBatch(Context,
                                                                         message::Batch batch) {
  // The response has to be set before the batch is moved into the return value below. A failure is
  // an ordinary case, for inputs without response support, hence the debug level.
  Error err = transaction::SetAsResponse(batch);
  if (err) log_->Debug("Failed to store message as a sync response: %v\n", err);
  co_return std::vector<message::Batch>{std::move(batch)};
}

// There are no children or other resources to shut down.
Task<Error> syncResponseProc::Close(Context) { co_return Error(); }

}  // namespace morva::impl::pure
