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
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"
#include "pkg/xretry/exponential.h"

namespace morva::impl::elasticsearch {

namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// The default document ID: this process's own random UUID and a process-wide counter, so that
// two processes, or one started again within the same second, never write the same IDs.
const std::string& DefaultID() {
  static const std::string* id =
      new std::string(vt::ids::NewRandomUUIDString() + "-${!count(\"elastic_ids\")}");
  return *id;
}

struct ESConfig {
  BulkClientOptions client;
  vt::xretry::ExponentialSettings backoff;
  int64_t maxRetries = 0;
  // Always set once the configuration is read.
  std::optional<svc::InterpolatedString> action, id, index, pipeline, routing, type;
};

// One message's operation, its fields evaluated.
struct Pending {
  std::string action, index, pipeline, routing, type, id;
  std::string doc;  // the structured content as compact JSON
};

// The operation's action line and, but for delete, its source line, each ending in a newline.
// Appends the operation's action line and, but for delete, its source line.
Error AppendBulkableRequest(std::string& out, const Pending& p) {
  const std::string& a = p.action;
  if (a == "index" || a == "create") {
    AppendActionLine(out, a,
                     {{"_index", p.index},
                      {"_id", p.id},
                      {"routing", p.routing},
                      {"pipeline", p.pipeline},
                      {"_type", p.type}});
    out += p.doc;
  } else if (a == "update" || a == "upsert" || a == "delete") {
    AppendActionLine(
        out, a == "delete" ? "delete" : "update",
        {{"_index", p.index}, {"_id", p.id}, {"routing", p.routing}, {"_type", p.type}});
    if (a == "delete") return Error();
    out += "{\"doc\":";
    out += p.doc;
    out += a == "upsert" ? ",\"doc_as_upsert\":true}" : "}";
  } else {
    return Errorf("elasticsearch action '%s' is not allowed", a);
  }
  out += '\n';
  return Error();
}

class ESOutput final : public svc::BatchOutput {
 public:
  ESOutput(ESConfig c, svc::Logger log, vt::core::Clock& clock)
      : c_(std::move(c)), log_(std::move(log)), clock_(clock) {}

  Task<Error> Connect(Context) override {
    if (client()) co_return Error();
    // The client outlives the call that made it, so it is not bound to the caller's context.
    Result<std::shared_ptr<BulkClient>> made =
        co_await BulkClient::Create(Context::Background(), c_.client, log_);
    if (!made.ok()) co_return made.error();
    std::lock_guard<std::mutex> l(mu_);
    if (!client_) client_ = std::move(*made);
    co_return Error();
  }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    std::shared_ptr<BulkClient> cl = client();
    if (!cl) co_return svc::ErrNotConnected();
    // Each write has a back-off of its own, so its elapsed-time budget starts now.
    std::unique_ptr<vt::xretry::BackOff> boff =
        std::make_unique<vt::xretry::ExponentialBackOff>(c_.backoff, clock_);
    if (c_.maxRetries > 0) {
      boff = std::make_unique<vt::xretry::LimitedBackOff>(std::move(boff),
                                                          static_cast<uint64_t>(c_.maxRetries));
    }
    Result<std::vector<Pending>> pending = PendingItems(b);
    if (!pending.ok()) co_return pending.error();
    size_t size = 0;
    for (const Pending& p : *pending) size += p.doc.size() + p.id.size() + p.index.size() + 64;
    std::string body;
    body.reserve(size);
    for (const Pending& p : *pending) {
      if (Error err = AppendBulkableRequest(body, p)) co_return err;
    }
    std::vector<size_t> sending(pending->size());
    for (size_t i = 0; i < sending.size(); ++i) sending[i] = i;
    std::string lastReason = "no reason given";
    while (!sending.empty()) {
      Result<BulkResponse> resp = co_await cl->Bulk(ctx, std::move(body));
      if (!resp.ok()) co_return resp.error();
      if (!resp->errors) break;
      if (resp->items.size() != sending.size()) {
        co_return Errorf("bulk response holds %d items for %d operations", resp->items.size(),
                         sending.size());
      }
      std::vector<size_t> again;
      for (size_t k = 0; k < resp->items.size(); ++k) {
        const BulkItem& item = resp->items[k];
        if (item.status >= 200 && item.status <= 299) continue;
        std::string reason = item.has_error ? item.error_reason : "no reason given";
        if (item.has_error) lastReason = vt::core::Sprintf("status [%v]: %v", item.status, reason);
        log_.Errorf("Elasticsearch message '%v' rejected with status [%v]: %v\n", item.id,
                    item.status, reason);
        if (item.status < 500 || item.status > 599) {
          co_return Errorf("failed to send message '%v': %v", item.id, reason);
        }
        again.push_back(sending[k]);
      }
      if (again.empty()) break;
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      if (!wait) {
        co_return Errorf("retries exhausted for messages, aborting with last error reported as: %v",
                         lastReason);
      }
      if (Error slept = co_await vt::core::Sleep(ctx, *wait, clock_)) co_return slept;
      // Only the operations rejected with 5xx go again, built afresh.
      body.clear();
      for (size_t i : again) (void)AppendBulkableRequest(body, (*pending)[i]);
      sending = std::move(again);
    }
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
    static constexpr size_t kFields = 6;
    static constexpr const char* kNames[kFields] = {"action",  "index", "pipeline",
                                                    "routing", "type",  "id"};
    const svc::MessageBatchInterpolationExecutor execs[kFields] = {
        b.InterpolationExecutor(*c_.action),   b.InterpolationExecutor(*c_.index),
        b.InterpolationExecutor(*c_.pipeline), b.InterpolationExecutor(*c_.routing),
        b.InterpolationExecutor(*c_.type),     b.InterpolationExecutor(*c_.id)};
    std::vector<Pending> out;
    out.reserve(b.size());
    for (size_t n = 0; n < b.size(); ++n) {
      const int64_t i = static_cast<int64_t>(n);
      Pending p;
      Result<svc::Value> v = b[n].AsStructured();
      Result<std::string> doc = v.ok() ? v->ToJSON() : Result<std::string>(v.error());
      if (!doc.ok()) {
        log_.Errorf("Failed to marshal message into JSON document: %v\n", doc.error().message());
        return Errorf("failed to marshal message into JSON document: %w", doc.error());
      }
      p.doc = std::move(*doc);
      std::string* outs[] = {&p.action, &p.index, &p.pipeline, &p.routing, &p.type, &p.id};
      for (size_t f = 0; f < kFields; ++f) {
        Result<std::string> s = execs[f].TryString(i);
        if (!s.ok()) return Errorf("%s interpolation error: %w", kNames[f], s.error());
        *outs[f] = std::move(*s);
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  const ESConfig c_;
  const svc::Logger log_;
  vt::core::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<BulkClient> client_;  // guarded by mu_; set once by Connect
};

}  // namespace

svc::ConfigSpec ElasticsearchOutputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Services"})
      .Summary(
          "Publishes messages into an Elasticsearch index. If the index does not exist then it "
          "is created with a dynamic mapping.")
      .Description(
          "Both the `id` and `index` fields can be dynamically set using function "
          "interpolations, which are evaluated per message of a batch.\n\n"
          "### AWS\n\nIt's possible to enable AWS connectivity with this output using the `aws` "
          "fields. However, you may need to set `sniff` and `healthcheck` to false for "
          "connections to succeed.\n\n"
          "Discovered nodes (`sniff`) are used only when they are among the configured `urls` "
          "with the same scheme, so requests and credentials go nowhere else.\n\n"
          "## Performance\n\nThis output benefits from sending multiple messages in flight in "
          "parallel for improved performance. You can tune the max number of in flight messages "
          "(or message batches) with the field `max_in_flight`.\n\nThis output benefits from "
          "sending messages as a batch for improved performance. Batches can be formed at both "
          "the input and output level. You can find out more in the batching documentation.")
      .Field(URLsField())
      .Field(svc::NewInterpolatedStringField("index").Description("The index to place messages."))
      .Field(svc::NewInterpolatedStringField("action")
                 .Description(
                     "The action to take on the document. This field must resolve to one of the "
                     "following action types: `create`, `index`, `update`, `upsert` or "
                     "`delete`.")
                 .Default("index")
                 .Advanced())
      .Field(svc::NewInterpolatedStringField("pipeline")
                 .Description("An optional pipeline id to preprocess incoming documents (index and "
                              "create only).")
                 .Default("")
                 .Advanced())
      .Field(svc::NewInterpolatedStringField("id")
                 .Description(
                     "The ID for indexed messages. Interpolation should be used in order to "
                     "create a unique ID for each message. The default joins a random ID of "
                     "this process and a process-wide counter, so it is unique across processes.")
                 .Default(DefaultID()))
      .Field(svc::NewInterpolatedStringField("type")
                 .Description(
                     "The document mapping type. This field is required for versions of "
                     "elasticsearch earlier than 6.0.0, but are invalid for versions 7.0.0 or "
                     "later.")
                 .Default(""))
      .Field(svc::NewInterpolatedStringField("routing")
                 .Description("The routing key to use for the document.")
                 .Default("")
                 .Advanced())
      .Field(
          svc::NewBoolField("sniff")
              .Description("Prompts the client to find the cluster's nodes when it connects; only "
                           "configured URLs are kept.")
              .Default(true)
              .Advanced())
      .Field(svc::NewBoolField("healthcheck")
                 .Description("Whether to enable healthchecks.")
                 .Default(true)
                 .Advanced())
      .Field(svc::NewDurationField("timeout")
                 .Description("The maximum time to wait before abandoning a request (and trying "
                              "again).")
                 .Default("5s")
                 .Advanced())
      .Field(svc::NewTLSToggledField("tls"))
      .Field(svc::NewOutputMaxInFlightField())
      .Field(svc::NewIntField("max_retries")
                 .Description(
                     "The maximum number of retries before giving up on the request. If set to "
                     "zero there is no discrete limit.")
                 .Default(int64_t{0})
                 .Advanced())
      .Field(svc::NewBackOffField(
                 "backoff", false,
                 svc::BackOffDefaults{std::chrono::seconds(1), std::chrono::seconds(5),
                                      std::chrono::seconds(30)})
                 .Advanced())
      .Field(BasicAuthField())
      .Field(svc::NewBatchPolicyField("batching"))
      .Field(AWSField())
      .Field(svc::NewBoolField("gzip_compression")
                 .Description("Enable gzip compression on the request side.")
                 .Default(false)
                 .Advanced());
}

Result<std::shared_ptr<svc::BatchOutput>> NewElasticsearchOutput(const svc::ParsedConfig& conf,
                                                                 svc::Resources res,
                                                                 vt::core::Clock& clock) {
  ESConfig c;
  VT_ASSIGN_OR_RETURN(c.client, ClientOptionsFromParsed(conf));
  VT_ASSIGN_OR_RETURN(c.client.sniff, conf.FieldBool({"sniff"}));
  VT_ASSIGN_OR_RETURN(c.client.healthcheck, conf.FieldBool({"healthcheck"}));
  VT_ASSIGN_OR_RETURN(c.client.timeout, conf.FieldDuration({"timeout"}));
  VT_ASSIGN_OR_RETURN(c.client.gzip, conf.FieldBool({"gzip_compression"}));
  VT_ASSIGN_OR_RETURN(c.maxRetries, conf.FieldInt({"max_retries"}));
  VT_ASSIGN_OR_RETURN(c.backoff.initial_interval,
                      conf.FieldDuration({"backoff", "initial_interval"}));
  VT_ASSIGN_OR_RETURN(c.backoff.max_interval, conf.FieldDuration({"backoff", "max_interval"}));
  VT_ASSIGN_OR_RETURN(c.backoff.max_elapsed_time,
                      conf.FieldDuration({"backoff", "max_elapsed_time"}));
  VT_ASSIGN_OR_RETURN(c.action, svc::FieldInterpolatedString(conf, {"action"}));
  VT_ASSIGN_OR_RETURN(c.id, svc::FieldInterpolatedString(conf, {"id"}));
  VT_ASSIGN_OR_RETURN(c.index, svc::FieldInterpolatedString(conf, {"index"}));
  VT_ASSIGN_OR_RETURN(c.pipeline, svc::FieldInterpolatedString(conf, {"pipeline"}));
  VT_ASSIGN_OR_RETURN(c.routing, svc::FieldInterpolatedString(conf, {"routing"}));
  VT_ASSIGN_OR_RETURN(c.type, svc::FieldInterpolatedString(conf, {"type"}));
  return std::shared_ptr<svc::BatchOutput>(
      std::make_shared<ESOutput>(std::move(c), res.GetLogger(), clock));
}

}  // namespace morva::impl::elasticsearch
