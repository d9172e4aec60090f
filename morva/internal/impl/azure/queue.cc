/*
 * Connects a message pipeline to Azure Storage queues through a batch input and a batch output,
 * both speaking the queue REST interface via a shared StorageClient. A read resolves the queue
 * name, dequeues up to a configured number of messages and returns them with an ack callback,
 * which deletes them once the batch has been processed. A write resolves queue name and TTL for
 * each message and posts the messages one by one. Both sides create the queue when the service
 * answers 404, so neither needs it to exist beforehand. The config specs declare the fields that
 * the factory functions read, and RegisterQueue ties specs and factories to the component name.
 */
#include "morva/internal/impl/azure/queue.h"

#include <ctime>
#include <pugixml.hpp>

#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/value.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "pkg/xhttp/html_escape.h"

namespace morva::impl::azure {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// One dequeued message as plain strings. The id and receipt must outlive the read, because the ack
// needs both to delete the message.
struct QueuedMessage {
  std::string id, receipt, text, inserted;
};

struct QueueProps {
  int64_t count = 0;
  std::map<std::string, std::string> meta;
};

// Asks for the queue's metadata, which the service returns in response headers, so the body is
// never looked at. Parameters are taken by value, so the coroutine keeps its own copies while
// suspended.
Task<Result<QueueProps>> Properties(Context ctx, std::shared_ptr<StorageClient> client,
                                    std::string queue) {
  StorageClient::Call call;
  call.path = "/" + Escape(queue);
  call.query.emplace_back("comp", "metadata");
  Result<vt::xhttp::Response> resp = co_await client->Send(ctx, std::move(call));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200) co_return client->ErrorFrom("GetQueueProperties", *resp);
  QueueProps p;
  // The count is an estimate by the service. Text that does not begin with a number yields 0
  // rather than an error.
  p.count = std::atoll(resp->header.Get("X-Ms-Approximate-Messages-Count").c_str());
  p.meta = UserMetadata(resp->header);
  co_return p;
}

// Creates the queue, or succeeds quietly if it is already there: the service answers 201 for a new
// queue and 204 for an existing one with the same metadata. That lets several readers or writers
// that hit a 404 together all call this.
Task<Error> CreateQueue(Context ctx, std::shared_ptr<StorageClient> client, std::string queue) {
  StorageClient::Call call;
  call.method = "PUT";
  call.path = "/" + Escape(queue);
  Result<vt::xhttp::Response> resp = co_await client->Send(ctx, std::move(call));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 201 && resp->status != 204) co_return client->ErrorFrom("CreateQueue", *resp);
  co_return Error();
}

// Deletes the messages in order; the first failure stops it.
Task<Error> DeleteMessages(Context ctx, Error res, std::shared_ptr<StorageClient> client,
                           std::string queue, std::vector<QueuedMessage> msgs) {
  // A rejected batch stays in the queue and is delivered again after the visibility time-out.
  if (res) co_return Error();
  // With three messages and a failure on the second, the first is already gone while the second
  // and third stay in the queue and become visible again later.
  for (const QueuedMessage& m : msgs) {
    StorageClient::Call call;
    call.method = "DELETE";
    call.path = "/" + Escape(queue) + "/messages/" + Escape(m.id);
    // The receipt ties the delete to this particular dequeue. If the message has since timed out
    // and been handed to another reader, the service refuses the old receipt.
    call.query.emplace_back("popreceipt", m.receipt);
    Result<vt::xhttp::Response> resp = co_await client->Send(ctx, std::move(call));
    Error err = resp.ok() ? Error() : resp.error();
    // The status is read only when err is empty, since a failed Send leaves no response to look
    // into.
    if (!err && resp->status != 204) err = client->ErrorFrom("DeleteMessage", *resp);
    if (err) co_return vt::core::Errorf("error deleting message: %v", err);
  }
  co_return Error();
}

// Settings of the input. The queue expression starts as null and must be set by the factory before
// the first read; max_in_flight is the number of messages asked for per dequeue.
struct QSIConfig {
  std::shared_ptr<StorageClient> client;
  svc::InterpolatedString queue{nullptr};
  vt::core::Duration visibility{};
  int max_in_flight = 10;
  bool track = false;
};

class QueueInput final : public svc::BatchInput {
 public:
  QueueInput(QSIConfig conf, svc::Logger log) : conf_(std::move(conf)), log_(std::move(log)) {}

  // Makes no request, so a wrong account or a missing queue first shows up in ReadBatch.
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }

  // Performs one dequeue and turns the answer into a batch plus its ack. An empty queue gives an
  // empty batch, not an error, and the ack then has nothing to delete.
  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    // No message exists yet at this point, so the name is evaluated against an empty one. It is
    // evaluated again on every read and may differ between reads.
    svc::Message empty = svc::NewMessage("");
    Result<std::string> queue = conf_.queue.TryString(empty);
    if (!queue.ok())
      co_return vt::core::Errorf("queue name interpolation error: %w", queue.error());
    int64_t approx = 0;
    // The count is taken before the dequeue, so it still includes the messages about to be
    // fetched. A failed lookup does not stop the read; approx then stays 0.
    if (conf_.track) {
      Result<QueueProps> p = co_await Properties(ctx, conf_.client, *queue);
      if (p.ok()) approx = p->count;
    }
    // The service takes whole seconds, so a fraction is dropped: 1500 ms is sent as 1.
    int64_t vis = std::chrono::duration_cast<std::chrono::seconds>(conf_.visibility).count();
    StorageClient::Call call;
    call.path = "/" + Escape(*queue) + "/messages";
    call.query.emplace_back("numofmessages", std::to_string(conf_.max_in_flight));
    call.query.emplace_back("visibilitytimeout", std::to_string(static_cast<int32_t>(vis)));
    Result<vt::xhttp::Response> resp = co_await conf_.client->Send(ctx, std::move(call));
    if (!resp.ok()) co_return vt::core::Errorf("error dequeing message: %v", resp.error());
    if (resp->status != 200) {
      Error err = conf_.client->ErrorFrom("DequeueMessages", *resp);
      // A missing queue is created and the read ends with an empty result that has no ack set.
      // Nothing can be waiting in a new queue, so the dequeue is left to the next read.
      if (resp->status == 404) {
        Error created = co_await CreateQueue(ctx, conf_.client, *queue);
        if (created) co_return created;
        svc::BatchReadResult none;
        co_return none;
      }
      co_return vt::core::Errorf("storage error message: %v", err);
    }
    std::vector<QueuedMessage> msgs;
    pugi::xml_document doc;
    // By now the service has already hidden the dequeued messages. On a parse failure they are not
    // deleted, so they come back after the visibility timeout.
    if (!doc.load_buffer(resp->body.data(), resp->body.size())) {
      co_return Error("error dequeing message: the answer is not XML");
    }
    for (pugi::xml_node n : doc.child("QueueMessagesList").children("QueueMessage")) {
      QueuedMessage q;
      q.id = n.child_value("MessageId");
      q.receipt = n.child_value("PopReceipt");
      q.text = n.child_value("MessageText");
      q.inserted = n.child_value("InsertionTime");
      msgs.push_back(std::move(q));
    }
    // Fetched once for the whole batch and shared by all its messages. An error here only means
    // that the queue's own metadata is left off; the messages are still delivered.
    Result<QueueProps> props = co_await Properties(ctx, conf_.client, *queue);
    svc::MessageBatch batch;
    for (const QueuedMessage& q : msgs) {
      svc::Message m = svc::NewMessage(q.text);
      std::optional<int64_t> ins = ParseHTTPDate(q.inserted);
      // A date that cannot be parsed leaves this key unset instead of failing the batch.
      if (ins) m.MetaSetMut("queue_storage_insertion_time", svc::Value::String(RFC3339(*ins)));
      m.MetaSetMut("queue_storage_queue_name", svc::Value::String(*queue));
      if (conf_.track) {
        // Messages left behind after this read. With approx at 100 and 10 messages fetched the lag
        // is 90; with approx at 3 and 10 fetched, the difference of -7 is reported as 0. Every
        // message of the batch carries the same value.
        int64_t lag = approx - static_cast<int64_t>(msgs.size());
        m.MetaSetMut("queue_storage_message_lag", svc::Value::Int(lag < 0 ? 0 : lag));
      }
      if (props.ok()) SetQueueMeta(m, props->meta);
      batch.push_back(std::move(m));
    }
    svc::BatchReadResult out;
    out.batch = std::move(batch);
    std::shared_ptr<StorageClient> client = conf_.client;
    std::string name = *queue;
    // Captures copies, as the ack runs after ReadBatch has finished and its locals are gone. It
    // uses the name resolved for this read, because evaluating the expression again could point to
    // a different queue. DeleteMessages also takes its arguments by value, so the task does not
    // depend on the lambda staying alive.
    out.ack = [client, name, msgs](Context actx, Error res) {
      return DeleteMessages(actx, res, client, name, msgs);
    };
    co_return out;
  }

 private:
  static void SetQueueMeta(svc::Message& m, const std::map<std::string, std::string>& meta) {
    for (const auto& kv : meta) m.MetaSetMut(kv.first, svc::Value::String(kv.second));
  }

  QSIConfig conf_;
  svc::Logger log_;
};

// Settings of the output. Both expressions start as null and are filled in by the factory; they
// are evaluated for each message.
struct QSOConfig {
  std::shared_ptr<StorageClient> client;
  svc::InterpolatedString queue{nullptr}, ttl{nullptr};
};

// Posts a single message. An unset ttl omits the parameter, which leaves the lifetime to the
// service's default.
Task<Error> Enqueue(Context ctx, std::shared_ptr<StorageClient> client, std::string queue,
                    std::optional<int64_t> ttl, std::string text) {
  StorageClient::Call call;
  call.method = "POST";
  call.path = "/" + Escape(queue) + "/messages";
  if (ttl) call.query.emplace_back("messagettl", std::to_string(*ttl));
  // The text is placed inside an XML element, so characters such as the less-than sign must be
  // escaped or they would break the envelope. The XML parser on the reading side turns them back.
  call.body =
      "<QueueMessage><MessageText>" + vt::xhttp::HTMLEscape(text) + "</MessageText></QueueMessage>";
  Result<vt::xhttp::Response> resp = co_await client->Send(ctx, std::move(call));
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 201) co_return client->ErrorFrom("EnqueueMessage", *resp);
  co_return Error();
}

class QueueOutput final : public svc::BatchOutput {
 public:
  QueueOutput(QSOConfig conf, svc::Logger log) : conf_(std::move(conf)), log_(std::move(log)) {}

  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }

  // Returns no error only if every message was accepted. Otherwise the batch error lets the caller
  // tell failed messages from those already enqueued.
  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    // Messages go one after another; each failure is reported against its message.
    std::vector<Error> errs(b.size());
    bool any = false;
    // Both expressions are bound to the batch once, then evaluated by message index in WriteOne.
    const svc::MessageBatchInterpolationExecutor queue = b.InterpolationExecutor(conf_.queue);
    const svc::MessageBatchInterpolationExecutor ttl = b.InterpolationExecutor(conf_.ttl);
    for (size_t i = 0; i < b.size(); ++i) {
      errs[i] = co_await WriteOne(ctx, b, queue, ttl, static_cast<int64_t>(i));
      if (errs[i]) any = true;
      // A lost connection concerns the whole batch, so the loop stops here and returns that error
      // by itself instead of trying the remaining messages.
      if (errs[i] && vt::core::Is(errs[i], svc::ErrNotConnected())) co_return errs[i];
    }
    if (!any) co_return Error();
    co_return svc::WalkWithBatchedErrors(
        b, [&errs](int64_t i, const svc::Message&) { return errs[static_cast<size_t>(i)]; });
  }

 private:
  // queueName and ttlText: the queue and ttl fields bound to b.
  Task<Error> WriteOne(Context ctx, const svc::MessageBatch& b,
                       const svc::MessageBatchInterpolationExecutor& queueName,
                       const svc::MessageBatchInterpolationExecutor& ttlText, int64_t i) {
    // The references passed in belong to WriteBatch, which stays suspended until this task is
    // done, so they remain valid across each co_await below.
    Result<std::string> queue = queueName.TryString(i);
    if (!queue.ok())
      co_return vt::core::Errorf("queue name interpolation error: %w", queue.error());
    Result<std::string> ttl_text = ttlText.TryString(i);
    if (!ttl_text.ok()) co_return vt::core::Errorf("ttl interpolation error: %w", ttl_text.error());
    std::optional<int64_t> ttl;
    // Empty text is the field's default and means no TTL was asked for; ttl then stays unset.
    if (!ttl_text->empty()) {
      Result<vt::core::Duration> d = vt::core::ParseDuration(*ttl_text);
      if (!d.ok()) {
        log_.Debugf("TTL must be a duration: %v\n", d.error());
        co_return d.error();
      }
      // Whole seconds, the fraction dropped.
      ttl = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    }
    std::string text((b)[static_cast<size_t>(i)].AsBytes());
    Error err = co_await Enqueue(ctx, conf_.client, *queue, ttl, text);
    if (!err) co_return Error();
    // Separates an answer from the service, which has a status to test, from other failures such
    // as a request that never got through.
    const ResponseError* re = DirectResponseError(err);
    if (!re) co_return vt::core::Errorf("error enqueuing message: %v", err);
    if (re->Status() != 404) co_return vt::core::Errorf("storage error message: %v", err);
    // Only a 404 gets here. The queue is created and the same text and TTL are sent once more; a
    // second failure is returned, so there is no endless loop.
    Error created = co_await CreateQueue(ctx, conf_.client, *queue);
    if (created) co_return vt::core::Errorf("error creating queue: %v", created);
    Error again = co_await Enqueue(ctx, conf_.client, *queue, ttl, text);
    if (again) co_return vt::core::Errorf("error retrying to enqueue message: %v", again);
    co_return Error();
  }

  QSOConfig conf_;
  svc::Logger log_;
};

}  // namespace

// Declares the input's fields on top of the shared Azure ones. The names and types must match what
// newAzureQueueStorage reads.
svc::ConfigSpec qsiSpec() {
  svc::ConfigSpec spec = azureComponentSpec();
  spec.Beta()
      .Version("1.0.0")
      .Summary("Dequeue objects from an Azure Storage Queue.")
      .Description(std::string(kShortAuthDocs) +
                   "\n\nMetadata: `queue_storage_insertion_time`, `queue_storage_queue_name`, "
                   "`queue_storage_message_lag` (with `track_properties`) and every user-defined "
                   "metadata key of the queue.")
      .Field(svc::NewStringField("storage_sas_token").Default("").Secret().Deprecated())
      .Field(svc::NewInterpolatedStringField("queue_name")
                 .Description("The name of the source storage queue."))
      .Field(svc::NewDurationField("dequeue_visibility_timeout")
                 .Description("The timeout duration until a dequeued message gets visible again, "
                              "30s by default")
                 .Default("30s")
                 .Advanced()
                 .Version("1.0.0"))
      .Field(svc::NewIntField("max_in_flight")
                 .Description("The maximum number of unprocessed messages to fetch at a given "
                              "time.")
                 .Default(10)
                 .Advanced())
      .Field(svc::NewBoolField("track_properties")
                 .Description("If set to `true` the queue is polled on each read request for "
                              "information such as the queue message lag. These properties are "
                              "added to consumed messages as metadata, but will also have a "
                              "negative performance impact.")
                 .Default(false)
                 .Advanced());
  return spec;
}

// Declares the output's fields on top of the shared Azure ones; newAzureQueueStorageWriter reads
// them by the same names. The empty ttl default is what WriteOne treats as unset.
svc::ConfigSpec qsoSpec() {
  svc::ConfigSpec spec = azureComponentSpec();
  spec.Beta()
      .Version("1.0.0")
      .Summary("Sends messages to an Azure Storage Queue.")
      .Description(std::string(kShortAuthDocs) +
                   "\n\nIn order to set the `queue_name` you can use function interpolations, "
                   "which are calculated per message of a batch.\n\n## Performance\n\nThis "
                   "output benefits from sending multiple messages in flight in parallel "
                   "(`max_in_flight`) and from sending messages in batches (`batching`).")
      .Field(svc::NewInterpolatedStringField("queue_name")
                 .Description("The name of the target Queue Storage queue."))
      .Field(svc::NewInterpolatedStringField("ttl")
                 .Description("The TTL of each individual message as a duration string. Defaults "
                              "to 0, meaning no retention period is set")
                 .Default("")
                 .Advanced())
      .Field(svc::NewOutputMaxInFlightField().Description(
          "The maximum number of parallel message batches to have in flight at any given time."))
      .Field(svc::NewBatchPolicyField("batching"));
  return spec;
}

// Builds the input from parsed config. The first field that fails to parse ends the function with
// its error, so no half-filled config reaches QueueInput.
Result<std::shared_ptr<svc::BatchInput>> newAzureQueueStorage(const svc::ParsedConfig& conf,
                                                              const svc::Resources& res) {
  QSIConfig c;
  VT_ASSIGN_OR_RETURN(c.client, queueServiceClientFromParsed(conf, res.GetLogger()));
  VT_ASSIGN_OR_RETURN(c.queue, svc::FieldInterpolatedString(conf, {"queue_name"}));
  VT_ASSIGN_OR_RETURN(c.visibility, conf.FieldDuration({"dequeue_visibility_timeout"}));
  VT_ASSIGN_OR_RETURN(int64_t mif, conf.FieldInt({"max_in_flight"}));
  // The service hands out at most 32 messages per dequeue, so 33 is refused at startup rather than
  // on every read. The check also guarantees that the narrowing to int below keeps the value.
  if (mif < 1 || mif > 32) return Error("max_in_flight must be between 1 and 32");
  c.max_in_flight = static_cast<int>(mif);
  VT_ASSIGN_OR_RETURN(c.track, conf.FieldBool({"track_properties"}));
  return std::shared_ptr<svc::BatchInput>(
      std::make_shared<QueueInput>(std::move(c), res.GetLogger()));
}

// Builds the output together with its batching policy and parallelism limit. Those two are
// returned to the caller, not given to QueueOutput, which sends the messages of a batch in
// sequence; parallel sending comes from running several batches at once.
Result<svc::BatchOutputWithPolicy> newAzureQueueStorageWriter(const svc::ParsedConfig& conf,
                                                              const svc::Resources& res) {
  QSOConfig c;
  VT_ASSIGN_OR_RETURN(c.client, queueServiceClientFromParsed(conf, res.GetLogger()));
  VT_ASSIGN_OR_RETURN(c.queue, svc::FieldInterpolatedString(conf, {"queue_name"}));
  VT_ASSIGN_OR_RETURN(c.ttl, svc::FieldInterpolatedString(conf, {"ttl"}));
  svc::BatchOutputWithPolicy out;
  VT_ASSIGN_OR_RETURN(out.policy, svc::FieldBatchPolicy(conf, {"batching"}));
  VT_ASSIGN_OR_RETURN(out.maxInFlight, svc::FieldMaxInFlight(conf));
  out.output = std::make_shared<QueueOutput>(std::move(c), res.GetLogger());
  return out;
}

// Registers input and output under the same name. If the input is refused, its error is returned
// and the output is not registered.
Error RegisterQueue(svc::Environment& env) {
  VT_RETURN_IF_ERROR(env.RegisterBatchInput("azure_queue_storage", qsiSpec(),
                                            [](const svc::ParsedConfig& conf, svc::Resources res) {
                                              return newAzureQueueStorage(conf, res);
                                            }));
  return env.RegisterBatchOutput("azure_queue_storage", qsoSpec(),
                                 [](const svc::ParsedConfig& conf, svc::Resources res) {
                                   return newAzureQueueStorageWriter(conf, res);
                                 });
}

}  // namespace morva::impl::azure
