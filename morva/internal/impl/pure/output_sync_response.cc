/*
 * Passes each batch written to the output to transaction::SetAsResponse and reports its result as
 * the result of the write. The factory puts the writer behind the shared asynchronous writer,
 * which drives its Connect, WriteBatch and Close. The writer itself keeps no state.
 */
#include "morva/internal/impl/pure/output_sync_response.h"

#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/transaction/result_store.h"

namespace morva::impl::pure {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

// The config is a single object that defaults to empty, so `sync_response: {}` is a full
// configuration.
docs::ComponentSpec SyncResponseOutputSpec() {
  return UtilitySpec(
      docs::TypeOutput, "sync_response",
      "Returns the final message payload back to the input origin of the message, where it is "
      "dealt with according to that specific input type.",
      "For most inputs this mechanism is ignored entirely, in which case the sync response is "
      "dropped without penalty. It is therefore safe to use this output even when combining "
      "input types that might not have support for sync responses. An example of an input able "
      "to utilise this is the `http_server`.\n\nIt is safe to combine this output with others "
      "using broker types. For example, with the `http_server` input we could send the payload "
      "to a Kafka topic and also send a modified payload back with:\n\n```yaml\ninput:\n"
      "  http_server:\n    path: /post\noutput:\n  broker:\n    pattern: fan_out\n    outputs:\n"
      "      - kafka:\n          addresses: [ TODO:9092 ]\n          topic: foo_topic\n"
      "      - sync_response: {}\n        processors:\n          - mapping: 'root = content()."
      "uppercase()'\n```\n\nUsing the above example and posting the message 'hello world' to "
      "the endpoint `/post` morva would send it unchanged to the topic `foo_topic` and also "
      "respond with 'HELLO WORLD'.\n\nFor more information please read the synchronous "
      "responses guide.",
      docs::FieldObject("", "").HasDefault(value::Value::MakeObject()));
}

// There is nothing to connect to, and an empty Error means success, so the asynchronous writer can
// go on to writing at once.
Task<Error> SyncResponseWriter::Connect(Context) { co_return Error(); }
Task<Error> SyncResponseWriter::Close(Context) { co_return Error(); }

// An error from SetAsResponse, such as a batch without a result store, fails the write instead of
// being dropped here.
Task<Error> SyncResponseWriter::WriteBatch(Context, message::Batch batch) {
  co_return transaction::SetAsResponse(batch);
}

// The 1 is the limit on writes in flight: the next batch is stored only after the previous write
// has finished.
component::output::StreamedPtr NewSyncResponseOutput(component::ObservabilityPtr obs) {
  return component::output::NewAsyncWriter("sync_response", 1,
                                           std::make_shared<SyncResponseWriter>(), std::move(obs));
}

}  // namespace morva::impl::pure
