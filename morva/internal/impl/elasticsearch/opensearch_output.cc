/*
 * Turns a batch of messages into bulk requests and maps the answers back to the messages.
 * NewOpenSearchOutput reads the configuration into an OSOutput; Connect must then make the shared
 * client before WriteBatch can send. A write resolves the interpolated fields of the whole batch,
 * builds the request bodies in memory, then sends them one after another. Batch positions are
 * carried along with each body, so a rejected item can be reported against its own message. The
 * configuration is constant after construction, and the client pointer is the state that the mutex
 * guards.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/elasticsearch/bulk_client.h"
#include "morva/internal/impl/elasticsearch/config.h"
#include "morva/internal/impl/elasticsearch/outputs.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/value.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::elasticsearch {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// Each request's time limit; a request carries up to about 5,000,000 bytes.
constexpr vt::core::Duration kOpenSearchRequestTimeout = std::chrono::seconds(60);

struct OSConfig {
  BulkClientOptions client;
  // Always set once the configuration is read.
  std::optional<svc::InterpolatedString> action, id, index, pipeline, routing;
};

// One message with its five interpolated fields resolved to plain strings. An empty string stands
// for a field that was not given.
struct Pending {
  std::string action, index, pipeline, routing, id;
  std::string payload;
};

// The bulk body is one JSON document a line: a payload with a line break in it is written
// again as compact JSON, and refused when it is not JSON.
Result<std::string> OneLine(std::string payload) {
  // The common case hands the bytes back untouched, spacing included. A lone carriage return or a
  // trailing line break is enough to take the JSON path.
  if (payload.find_first_of("\r\n") == std::string::npos) return payload;
  Result<svc::Value> v = svc::Value::FromJSON(payload);
  if (!v.ok()) {
    return Errorf(
        "message holds a line break and is not JSON, so it cannot be one line of a "
        "bulk request: %w",
        v.error());
  }
  // JSON strings can't hold a raw line break, so the compact form is one line: "{\"a\":\n1}"
  // becomes {"a":1}.
  return v->ToJSON();
}

// Appends the item's action line and, but for delete, the payload line.
Error AppendBulkableRequest(std::string& out, const Pending& p) {
  // The pipeline goes out with index alone; for update and delete a configured pipeline is
  // dropped. Empty values leave no key behind, so an empty id gives {"index":{"_index":"idx"}}.
  if (p.action == "index") {
    AppendActionLine(
        out, p.action,
        {{"_index", p.index}, {"_id", p.id}, {"routing", p.routing}, {"pipeline", p.pipeline}});
  } else if (p.action == "update" || p.action == "delete") {
    AppendActionLine(out, p.action, {{"_index", p.index}, {"_id", p.id}, {"routing", p.routing}});
  } else {
    return Errorf("opensearch action '%s' is not allowed", p.action);
  }
  // A delete has no source line in the bulk format; a payload written here would be read as the
  // next action line.
  if (p.action != "delete") {
    out += p.payload;
    out += '\n';
  }
  return Error();
}

// One bulk request of a write: its body and the batch positions of its operations.
struct Request {
  std::string body;
  // Entry k is the batch position of the k-th operation in the body, and so of the k-th response
  // item. With messages 0, 1 and 2 where 1 was refused while building, this holds {0, 2}, and
  // response item 1 belongs to message 2.
  std::vector<size_t> members;
};

class OSOutput final : public svc::BatchOutput {
 public:
  OSOutput(OSConfig c, svc::Logger log) : c_(std::move(c)), log_(std::move(log)) {}

  // Calling this again after a success is a no-op. The client is made with a background context,
  // so the caller's context does not bound its creation.
  Task<Error> Connect(Context) override {
    if (client()) co_return Error();
    Result<std::shared_ptr<BulkClient>> made =
        co_await BulkClient::Create(Context::Background(), c_.client, log_);
    if (!made.ok()) co_return made.error();
    // The lock is taken after the await, not held across it. Two overlapping calls can therefore
    // each make a client; the first to get here is kept and the other is dropped.
    std::lock_guard<std::mutex> l(mu_);
    if (!client_) client_ = std::move(*made);
    co_return Error();
  }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    // The local shared pointer keeps the client alive for the whole write, without holding the
    // mutex while requests are in flight.
    std::shared_ptr<BulkClient> cl = client();
    if (!cl) co_return svc::ErrNotConnected();
    if (b.empty()) co_return Error();
    // Built on a free loop thread, not inline on the thread that handed the batch over.
    co_await vt::core::StartApart();
    Result<std::vector<Pending>> pending = PendingItems(b);
    if (!pending.ok()) co_return pending.error();
    const auto start = std::chrono::steady_clock::now();

    // Every operation is built before anything is sent, so a write that fails to build sends
    // nothing.
    std::optional<svc::BatchError> failed;
    // Records a failure for one message. The batch error is created on the first call, so that
    // first error also becomes the text of the batch error, and an empty `failed` means that no
    // message has failed.
    auto fail = [&](size_t i, Error err) {
      if (!failed) failed.emplace(b, err);
      failed->Failed(static_cast<int64_t>(i), std::move(err));
    };
    std::vector<Request> requests;
    for (size_t i = 0; i < pending->size(); ++i) {
      Pending& p = (*pending)[i];
      // A delete's payload is not sent, so it is not checked and may hold line breaks.
      if (p.action == "index" || p.action == "update") {
        Result<std::string> line = OneLine(std::move(p.payload));
        if (!line.ok()) {
          fail(i, line.error());
          continue;
        }
        p.payload = std::move(*line);
      }
      // The size is tested before appending, so an operation is not split and a body can pass the
      // limit by one operation: at 4,999,999 bytes it still takes the next one whole. Opening a
      // request only when there is something to append also means that no request is without
      // members once building is done.
      if (requests.empty() || requests.back().body.size() >= kOpenSearchFlushBytes) {
        requests.emplace_back();
      }
      // An action that isn't allowed fails the whole write, unlike a payload that can't be made
      // one line, which fails its own message.
      if (Error err = AppendBulkableRequest(requests.back().body, p)) co_return err;
      requests.back().members.push_back(i);
    }

    size_t succeeded = 0;
    // A request that fails as a whole fails the batch; once an earlier request was accepted,
    // only its messages and those of the requests not sent yet, so the accepted documents are
    // not sent again.
    auto failFrom = [&](size_t from, Error err) -> Error {
      // With nothing accepted, the plain error is returned, which stands for every message of the
      // batch.
      if (succeeded == 0) return err;
      for (size_t q = from; q < requests.size(); ++q) {
        for (size_t i : requests[q].members) fail(i, err);
      }
      // `failed` is set by now, because request `from` has at least one member. Messages refused
      // earlier, while building or by an accepted request, keep their own errors in it.
      return failed->ToError();
    };
    // Requests go out strictly in turn, so when one fails, those after it are known to be unsent.
    // Rejected items don't stop the loop; a request failing as a whole does.
    for (size_t q = 0; q < requests.size(); ++q) {
      Request& r = requests[q];
      Result<BulkResponse> resp = co_await cl->Bulk(ctx, std::move(r.body));
      if (!resp.ok()) co_return failFrom(q, resp.error());
      // Items are matched to messages by position alone. With a different count there is no
      // telling which message an item belongs to, so the request is treated as failed.
      if (resp->items.size() != r.members.size()) {
        co_return failFrom(q, Errorf("bulk response holds %d items for %d operations",
                                     resp->items.size(), r.members.size()));
      }
      for (size_t k = 0; k < resp->items.size(); ++k) {
        const BulkItem& item = resp->items[k];
        // 200 and 201 pass. The status is tested as well as the error flag because a delete of a
        // missing document can answer 404 with no error object.
        if (item.has_error || item.status > 201) {
          fail(r.members[k], Error(ItemErrorText(item)));
        } else {
          ++succeeded;
        }
      }
    }
    if (failed) co_return failed->ToError();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // For example, 100 documents in 250 ms give 1000 / 250 * 100 = 400 a second. A write under a
    // millisecond is counted as taking one, which avoids dividing by zero.
    const double rate =
        ms.count() > 0 ? 1000.0 / static_cast<double>(ms.count()) * static_cast<double>(succeeded)
                       : static_cast<double>(succeeded) * 1000.0;
    log_.Debugf("Successfully dispatched [%d] documents in %v (%d docs/sec)", succeeded,
                vt::core::FormatDuration(ms), static_cast<int64_t>(rate));
    co_return Error();
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  std::shared_ptr<BulkClient> client() const {
    std::lock_guard<std::mutex> l(mu_);
    return client_;
  }

  Result<std::vector<Pending>> PendingItems(const svc::MessageBatch& b) const {
    // Bound once for the batch: binding per message would copy the batch for each one.
    static constexpr size_t kFields = 5;
    // The order here must match that of `execs` and `outs`, since one index runs over all three.
    static constexpr const char* kNames[kFields] = {"action", "index", "pipeline", "routing", "id"};
    const svc::MessageBatchInterpolationExecutor execs[kFields] = {
        b.InterpolationExecutor(*c_.action), b.InterpolationExecutor(*c_.index),
        b.InterpolationExecutor(*c_.pipeline), b.InterpolationExecutor(*c_.routing),
        b.InterpolationExecutor(*c_.id)};
    std::vector<Pending> out;
    out.reserve(b.size());
    for (size_t n = 0; n < b.size(); ++n) {
      const int64_t i = static_cast<int64_t>(n);
      Pending p;
      p.payload = std::string(b[n].AsBytes());
      std::string* outs[] = {&p.action, &p.index, &p.pipeline, &p.routing, &p.id};
      for (size_t f = 0; f < kFields; ++f) {
        Result<std::string> s = execs[f].TryString(i);
        // One field that can't be resolved fails the whole batch, before anything is built or
        // sent.
        if (!s.ok()) return Errorf("%s interpolation error: %w", kNames[f], s.error());
        *outs[f] = std::move(*s);
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  const OSConfig c_;
  const svc::Logger log_;
  mutable std::mutex mu_;
  std::shared_ptr<BulkClient> client_;  // guarded by mu_; set once by Connect
};

}  // namespace

// The field names must match those that NewOpenSearchOutput and the helpers it calls read.
// `pipeline` and `routing` default to an empty string, which leaves them out of the action line.
svc::ConfigSpec OpenSearchOutputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Services"})
      .Summary(
          "Publishes messages into an Elasticsearch index. If the index does not exist then it "
          "is created with a dynamic mapping.")
      .Description(
          "Both the `id` and `index` fields can be dynamically set using function "
          "interpolations, which are evaluated per message of a batch.\n\n"
          "Each message must be one JSON document; one holding a line break is written again as "
          "compact JSON, and refused when it is not JSON.\n\n"
          "## Performance\n\nThis output benefits from sending multiple messages in flight in "
          "parallel for improved performance. You can tune the max number of in flight messages "
          "(or message batches) with the field `max_in_flight`.\n\nThis output benefits from "
          "sending messages as a batch for improved performance. Batches can be formed at both "
          "the input and output level. You can find out more in the batching documentation.")
      .Example("Updating Documents",
               "When updating documents, the request body should contain a combination of a "
               "`doc`, `upsert`, and/or `script` fields at the top level, this should be done "
               "via mapping processors.",
               "output:\n"
               "  processors:\n"
               "    - mapping: |\n"
               "        meta id = this.id\n"
               "        root.doc = this\n"
               "  opensearch:\n"
               "    urls: [ TODO ]\n"
               "    index: foo\n"
               "    id: ${! @id }\n"
               "    action: update\n")
      .Field(URLsField())
      .Field(svc::NewInterpolatedStringField("index").Description("The index to place messages."))
      .Field(svc::NewInterpolatedStringField("action").Description(
          "The action to take on the document. This field must resolve to one of the following "
          "action types: `index`, `update` or `delete`."))
      .Field(svc::NewInterpolatedStringField("id").Description(
          "The ID for indexed messages. Interpolation should be used in order to create a unique "
          "ID for each message, for example ${!counter()}-${!timestamp_unix()}."))
      .Field(
          svc::NewInterpolatedStringField("pipeline")
              .Description("An optional pipeline id to preprocess incoming documents (index only).")
              .Default("")
              .Advanced())
      .Field(svc::NewInterpolatedStringField("routing")
                 .Description("The routing key to use for the document.")
                 .Default("")
                 .Advanced())
      .Field(svc::NewTLSToggledField("tls"))
      .Field(svc::NewOutputMaxInFlightField())
      .Field(BasicAuthField())
      .Field(svc::NewBatchPolicyField("batching"))
      .Field(AWSField());
}

Result<std::shared_ptr<svc::BatchOutput>> NewOpenSearchOutput(const svc::ParsedConfig& conf,
                                                              svc::Resources res) {
  OSConfig c;
  VT_ASSIGN_OR_RETURN(c.client, ClientOptionsFromParsed(conf));
  // The block has no time-out of its own, and no request may wait for ever.
  c.client.timeout = kOpenSearchRequestTimeout;
  // Configured URLs win; the environment variable is looked at when there are none, and an empty
  // variable counts as unset.
  if (c.client.urls.empty()) {
    if (const char* env = getenv("OPENSEARCH_URL"); env != nullptr && *env != '\0') {
      c.client.urls = SplitURLs({env});
    }
  }
  // All five are assigned or the function returns an error, which is what lets PendingItems
  // dereference them unchecked.
  VT_ASSIGN_OR_RETURN(c.action, svc::FieldInterpolatedString(conf, {"action"}));
  VT_ASSIGN_OR_RETURN(c.id, svc::FieldInterpolatedString(conf, {"id"}));
  VT_ASSIGN_OR_RETURN(c.index, svc::FieldInterpolatedString(conf, {"index"}));
  VT_ASSIGN_OR_RETURN(c.pipeline, svc::FieldInterpolatedString(conf, {"pipeline"}));
  VT_ASSIGN_OR_RETURN(c.routing, svc::FieldInterpolatedString(conf, {"routing"}));
  return std::shared_ptr<svc::BatchOutput>(
      std::make_shared<OSOutput>(std::move(c), res.GetLogger()));
}

}  // namespace morva::impl::elasticsearch
