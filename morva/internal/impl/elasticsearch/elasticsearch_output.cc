#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The per-message fields of an operation, as ESConfig holds them.
enum Field : size_t { kAction, kIndex, kPipeline, kRouting, kType, kID, kFieldCount };
constexpr const char* kFieldNames[kFieldCount] = {"action",  "index", "pipeline",
                                                  "routing", "type",  "id"};

struct ESConfig {
  BulkClientOptions client;
  vt::xretry::ExponentialSettings backoff;
  int64_t maxRetries = 0;
  // The per-message fields, by Field; a field without queries has its text in static_fields.
  std::optional<svc::InterpolatedString> fields[kFieldCount];
  std::optional<std::string> static_fields[kFieldCount];
};

// Appends the operation's action line and returns the action's name; but for delete, the
// document follows on a line of its own (AppendSource).
Result<std::string_view> AppendActionFor(std::string& out, const std::string (&f)[kFieldCount]) {
  static constexpr std::string_view kActions[] = {"index", "create", "update", "upsert", "delete"};
  const std::string& a = f[kAction];
  const auto* named = std::find(std::begin(kActions), std::end(kActions), a);
  if (named == std::end(kActions)) return Errorf("elasticsearch action '%s' is not allowed", a);
  if (a == "index" || a == "create") {
    AppendActionLine(out, a,
                     {{"_index", f[kIndex]},
                      {"_id", f[kID]},
                      {"routing", f[kRouting]},
                      {"pipeline", f[kPipeline]},
                      {"_type", f[kType]}});
  } else {
    AppendActionLine(
        out, a == "delete" ? "delete" : "update",
        {{"_index", f[kIndex]}, {"_id", f[kID]}, {"routing", f[kRouting]}, {"_type", f[kType]}});
  }
  return *named;
}

// The source line of an operation whose action is a (checked by AppendActionFor), doc the
// message's structured content as compact JSON.
void AppendSource(std::string& out, std::string_view a, std::string_view doc) {
  if (a == "delete") return;
  if (a == "update" || a == "upsert") {
    out += "{\"doc\":";
    out += doc;
    out += a == "upsert" ? ",\"doc_as_upsert\":true}" : "}";
  } else {
    out += doc;
  }
  out += '\n';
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
    // A batch handed over wakes this call on the thread that handed it over: encoding the body
    // there would hold up the stream behind it, so the work moves to a free loop thread.
    co_await vt::core::StartApart();
    // Each write has a back-off of its own, so its elapsed-time budget starts now.
    std::unique_ptr<vt::xretry::BackOff> boff =
        std::make_unique<vt::xretry::ExponentialBackOff>(c_.backoff, clock_);
    if (c_.maxRetries > 0) {
      boff = std::make_unique<vt::xretry::LimitedBackOff>(std::move(boff),
                                                          static_cast<uint64_t>(c_.maxRetries));
    }
    Result<Built> built = Build(b);
    if (!built.ok()) co_return built.error();
    std::string body = std::move(built->body);
    std::vector<size_t> sending(b.size());
    for (size_t i = 0; i < sending.size(); ++i) sending[i] = i;
    std::string lastReason = "no reason given";
    // Once the cluster accepted some documents, a failure names only the others: the accepted
    // ones, sent again, would be indexed twice under new IDs or refused as conflicts.
    bool accepted = false;
    std::vector<std::pair<size_t, Error>> unsent;
    auto failing = [&](Error cause) -> Error {
      if (!accepted) return cause;
      svc::BatchError be(b, cause);
      for (size_t u = 0; u < unsent.size(); ++u) {
        be.Failed(static_cast<int64_t>(unsent[u].first), unsent[u].second);
      }
      return be.ToError();
    };
    auto unsentAll = [&](const std::vector<size_t>& positions, const Error& err) {
      unsent.clear();
      for (size_t i : positions) unsent.emplace_back(i, err);
    };
    while (!sending.empty()) {
      Result<BulkResponse> resp = co_await cl->Bulk(ctx, std::move(body));
      if (!resp.ok()) {
        unsentAll(sending, resp.error());
        co_return failing(resp.error());
      }
      if (!resp->errors) break;
      if (resp->items.size() != sending.size()) {
        Error err = Errorf("bulk response holds %d items for %d operations", resp->items.size(),
                           sending.size());
        unsentAll(sending, err);
        co_return failing(err);
      }
      std::vector<size_t> again;
      Error rejected;
      unsent.clear();
      for (size_t k = 0; k < resp->items.size(); ++k) {
        const BulkItem& item = resp->items[k];
        if (item.status >= 200 && item.status <= 299) {
          accepted = true;
          continue;
        }
        std::string reason = item.has_error ? item.error_reason : "no reason given";
        if (item.has_error) lastReason = vt::core::Sprintf("status [%v]: %v", item.status, reason);
        log_.Errorf("Elasticsearch message '%v' rejected with status [%v]: %v\n", item.id,
                    item.status, reason);
        Error err = Errorf("failed to send message '%v': %v", item.id, reason);
        unsent.emplace_back(sending[k], err);
        if (item.status < 500 || item.status > 599) {
          if (!rejected) rejected = err;
          continue;
        }
        again.push_back(sending[k]);
      }
      if (rejected) co_return failing(rejected);
      if (again.empty()) break;
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      if (!wait) {
        co_return failing(
            Errorf("retries exhausted for messages, aborting with last error reported as: %v",
                   lastReason));
      }
      if (Error slept = co_await vt::core::Sleep(ctx, *wait, clock_)) {
        unsentAll(again, slept);
        co_return failing(slept);
      }
      // Only the operations rejected with 5xx go again: their action lines as first sent, their
      // documents encoded again from the messages.
      body.clear();
      for (size_t i : again) {
        const Built::Op& op = built->ops[i];
        body.append(built->actions, op.begin, op.end - op.begin);
        Result<svc::Value> v = b[i].AsStructured();
        Result<std::string> doc = v.ok() ? v->ToJSON() : Result<std::string>(v.error());
        if (!doc.ok()) {
          Error err = Errorf("failed to marshal message into JSON document: %w", doc.error());
          unsentAll(again, err);
          co_return failing(err);
        }
        AppendSource(body, op.action, *doc);
      }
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

  // The bulk body of a batch, and what sending a part of it again takes.
  struct Built {
    struct Op {
      size_t begin = 0, end = 0;  // the action line's place in `actions`
      std::string_view action;    // the evaluated action, one of the names AppendSource takes
    };
    std::string body;
    std::string actions;  // every operation's action line, one after another
    std::vector<Op> ops;
  };

  Result<Built> Build(const svc::MessageBatch& b) const {
    // Fields without queries are the same for every message; the others are bound once for the
    // batch, since binding per message would copy the batch for each one.
    std::string f[kFieldCount];
    std::optional<svc::MessageBatchInterpolationExecutor> execs[kFieldCount];
    for (size_t k = 0; k < kFieldCount; ++k) {
      if (c_.static_fields[k]) {
        f[k] = *c_.static_fields[k];
      } else {
        execs[k].emplace(b.InterpolationExecutor(*c_.fields[k]));
      }
    }
    Built out;
    out.ops.resize(b.size());
    // Room for a batch like the last one, so that the body is not copied as it grows.
    const size_t perOp = bytes_per_op_.load(std::memory_order_relaxed);
    out.body.reserve(perOp * b.size());
    out.actions.reserve(128 * b.size());
    for (size_t n = 0; n < b.size(); ++n) {
      Result<svc::Value> v = b[n].AsStructured();
      Result<std::string> doc = v.ok() ? v->ToJSON() : Result<std::string>(v.error());
      if (!doc.ok()) {
        log_.Errorf("Failed to marshal message into JSON document: %v\n", doc.error().message());
        return Errorf("failed to marshal message into JSON document: %w", doc.error());
      }
      for (size_t k = 0; k < kFieldCount; ++k) {
        if (!execs[k]) continue;
        Result<std::string> s = execs[k]->TryString(static_cast<int64_t>(n));
        if (!s.ok()) return Errorf("%s interpolation error: %w", kFieldNames[k], s.error());
        f[k] = std::move(*s);
      }
      Built::Op& op = out.ops[n];
      op.begin = out.actions.size();
      VT_ASSIGN_OR_RETURN(op.action, AppendActionFor(out.actions, f));
      op.end = out.actions.size();
      out.body.append(out.actions, op.begin, op.end - op.begin);
      AppendSource(out.body, op.action, *doc);
    }
    if (!b.empty()) bytes_per_op_.store(out.body.size() / b.size() + 64, std::memory_order_relaxed);
    return out;
  }

  const ESConfig c_;
  const svc::Logger log_;
  vt::core::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<BulkClient> client_;              // guarded by mu_; set once by Connect
  mutable std::atomic<size_t> bytes_per_op_{1024};  // the last batch's body size per operation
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
  for (size_t k = 0; k < kFieldCount; ++k) {
    VT_ASSIGN_OR_RETURN(c.fields[k], svc::FieldInterpolatedString(conf, {kFieldNames[k]}));
    std::pair<std::string, bool> st = c.fields[k]->Static();
    if (st.second) c.static_fields[k] = std::move(st.first);
  }
  return std::shared_ptr<svc::BatchOutput>(
      std::make_shared<ESOutput>(std::move(c), res.GetLogger(), clock));
}

}  // namespace morva::impl::elasticsearch
