/*
 * Turns a batch of stream messages into SendMessageBatch requests to one SQS queue and resends
 * what the queue did not take. A configured output is built from its parsed block, Connect creates
 * the shared client, and WriteBatch then converts the whole batch before the first request leaves.
 * Entries wait in a queue of their own and move into the current request as far as the count and
 * byte limits allow; failed ones stay in the request and are joined by waiting ones after a
 * back-off. Close only raises an event that cuts those back-off waits short.
 */
#include "morva/internal/impl/aws/sqs_output.h"

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/batch_output.h"
#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/internal/impl/aws/sqs_api.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/metadata.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
namespace json = boost::json;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

constexpr size_t kMaxEntries = kSQSMaxBatchEntries;
constexpr size_t kMaxAttributes = 10;
// The range error in Entry and the field description spell this figure out, so all three change
// together.
constexpr int64_t kMaxDelaySeconds = 900;
// What one SendMessageBatch may carry in all its entries together (bodies and attributes); a
// request over it is refused as a whole, however often it is sent. One entry alone always goes
// out, so that the queue itself judges a message too long for it.
constexpr size_t kMaxRequestBytes = 256 << 10;

// The bytes the queue counts for an entry: its body and each attribute's name, type and value.
size_t PayloadBytes(const json::object& e) {
  size_t n = e.at("MessageBody").as_string().size();
  if (const json::value* a = e.if_contains("MessageAttributes")) {
    for (const auto& kv : a->as_object()) {
      n += kv.key().size();
      // Sums the values only, not the JSON field names: body "hello" with attribute trace=t0
      // counts 5 + 5 + 6 ("String") + 2 = 18. Fields must hold strings, as Entry writes them.
      for (const auto& f : kv.value().as_object()) n += f.value().as_string().size();
    }
  }
  return n;
}

// An unset optional expression leaves its field out of the entry. WriteBatch dereferences conf
// without a check, so whoever fills this struct must set it.
struct SQSOutputConfig {
  std::string url;
  std::optional<svc::InterpolatedString> groupID, dedupeID, delaySeconds;
  svc::MetadataExcludeFilter metadata;
  Session session;
  int64_t maxRetries = 0;
  std::optional<svc::ParsedConfig> conf;  // for a fresh back-off per write
};

// Configuration and logger are const and the progress of a write lives in locals of its coroutine,
// so overlapping writes share just the client and the close event.
class SQSWriter final : public svc::BatchOutput {
 public:
  SQSWriter(SQSOutputConfig c, svc::Logger log) : c_(std::move(c)), log_(std::move(log)) {}

  Task<Error> Connect(Context) override {
    // The lock is held in a coroutine, so no co_await may be added below it: the coroutine could
    // resume on another thread and unlock the mutex there.
    std::lock_guard<std::mutex> l(mu_);
    // A repeated Connect keeps the existing client.
    if (!sqs_) sqs_ = std::make_shared<sqsAPI>(c_.session, c_.url);
    co_return Error();
  }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    std::shared_ptr<sqsAPI> sqs = Client();
    if (!sqs) co_return svc::ErrNotConnected();
    std::map<std::string, json::object> entries;
    std::map<std::string, size_t> bytes;
    // Keeps batch order, which the maps do not: as string keys, "10" sorts before "2".
    std::deque<std::string> waiting;
    const BoundFields fields = Bind(b);
    for (size_t i = 0; i < b.size(); ++i) {
      Result<json::object> e = Entry(b, fields, static_cast<int64_t>(i));
      // One message that cannot be converted fails the batch while nothing has been sent yet.
      if (!e.ok()) co_return e.error();
      bytes[std::to_string(i)] = PayloadBytes(*e);
      entries[std::to_string(i)] = std::move(*e);
      waiting.push_back(std::to_string(i));
    }
    Result<svc::BackOff> boff = svc::FieldBackOff(*c_.conf, {"backoff"});
    if (!boff.ok()) co_return boff.error();
    std::vector<std::string> request;
    // Fills the request from the front of the queue, counting first what retried entries already
    // take up. It stops at the first entry that does not fit instead of looking for a smaller one
    // behind it, which keeps the order. With three entries of 100 KiB, two make 200 KiB and the
    // third would make 300, over the 256 allowed, so it waits for the next request.
    auto topUp = [&] {
      size_t held = 0;
      for (const std::string& id : request) held += bytes[id];
      while (request.size() < kMaxEntries && !waiting.empty()) {
        const size_t next = bytes[waiting.front()];
        if (!request.empty() && held + next > kMaxRequestBytes) break;
        held += next;
        request.push_back(waiting.front());
        waiting.pop_front();
      }
    };
    topUp();
    int64_t attempts = 0;
    while (!request.empty()) {
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      ++attempts;
      // Decided before the call but consulted only if entries are left over, so a final attempt
      // that succeeds still counts as success.
      const bool stop = !wait || (c_.maxRetries > 0 && attempts > c_.maxRetries);
      json::array sent;
      // Copies the entry, since the stored one is needed again if it has to be resent.
      for (const std::string& id : request) sent.push_back(entries[id]);
      Result<std::vector<SQSFailedEntry>> resp =
          co_await sqs->SendMessageBatch(ctx, std::move(sent));
      Error err;
      std::vector<std::string> retry;
      if (!resp.ok()) {
        err = resp.error();
        log_.Warnf("SQS error: %v\n", err);
        // A call that failed as a whole says nothing about single entries, so all of them go
        // again.
        retry = request;
      } else if (!resp->empty()) {
        for (const SQSFailedEntry& f : *resp) {
          // An entry refused through the sender's fault is not retried: the write ends here,
          // without sending what is still waiting.
          if (f.senderFault) {
            Error rec = Errorf("record failed with code: %v, message: %v", f.code, f.message);
            log_.Errorf("SQS record error: %v\n", rec);
            co_return rec;
          }
          // An ID that is not in the map is ignored; looking it up with entries[id] later would
          // insert an empty object and send it.
          if (entries.count(f.id)) retry.push_back(f.id);
        }
        err = Errorf("failed to send %v messages", retry.size());
      }
      // From here the request holds only failed entries. If 2 of 10 fail while 2 more wait, the
      // next request carries 4; with no failures it is refilled from the queue alone, and the loop
      // ends once both are empty.
      request = std::move(retry);
      if (!request.empty()) {
        if (stop) co_return err;
        // Close ends the wait with the last error; the end of ctx with ctx's.
        std::pair<Context, vt::core::CancelFunc> waitCtx = shutdown::ContextUntil(ctx, closed_);
        Context until = waitCtx.first;
        Error slept = co_await vt::core::Sleep(until, *wait);
        waitCtx.second();
        if (slept) co_return ctx.IsDone() ? ctx.Err() : err;
      }
      topUp();
    }
    co_return Error();
  }

  Task<Error> Close(Context) override {
    // Does not wait for running writes: a request already in flight goes on, and only a write in
    // its back-off is woken.
    closed_.Set();
    co_return Error();
  }

 private:
  using Bound = std::optional<svc::MessageBatchInterpolationExecutor>;
  // The configured fields bound to one batch, each evaluated in place per message.
  struct BoundFields {
    Bound groupID, dedupeID, delaySeconds;
  };

  // Binds once per batch, so that Entry only has to evaluate by index. A field that is not
  // configured gives an empty optional.
  BoundFields Bind(const svc::MessageBatch& b) const {
    auto bind = [&b](const std::optional<svc::InterpolatedString>& s) {
      Bound out;
      if (s) out.emplace(b.InterpolationExecutor(*s));
      return out;
    };
    return BoundFields{bind(c_.groupID), bind(c_.dedupeID), bind(c_.delaySeconds)};
  }

  // The index doubles as the entry's Id, by which WriteBatch matches the failures the queue
  // reports.
  Result<json::object> Entry(const svc::MessageBatch& b, const BoundFields& fields,
                             int64_t i) const {
    const svc::Message& m = b[static_cast<size_t>(i)];
    std::map<std::string, std::string> attrs;
    // Returning an empty error from the callback skips that key and carries on, so an unusable
    // attribute costs the message only that attribute.
    Error walked = c_.metadata.Walk(m, [&](std::string_view k, const std::string& v) -> Error {
      if (!IsValidAttributeName(k)) {
        log_.Debugf("Rejecting metadata key '%v' due to invalid characters\n", std::string(k));
        return Error();
      }
      // The service refuses an attribute without a value, and with it the whole message.
      if (v.empty()) {
        log_.Debugf("Rejecting metadata key '%v' due to an empty value\n", std::string(k));
        return Error();
      }
      attrs[std::string(k)] = v;
      return Error();
    });
    if (walked) return walked;
    json::object e;
    e["Id"] = std::to_string(i);
    e["MessageBody"] = std::string(m.AsBytes());
    // The field is left out when there are no attributes, which PayloadBytes allows for.
    if (!attrs.empty()) {
      json::object ma;
      size_t n = 0;
      for (const auto& [k, v] : attrs) {
        // The map is sorted, so the cut falls by key: of twelve keys a to l, a to j are sent,
        // while k and l are dropped without a log line.
        if (n++ == kMaxAttributes) break;
        ma[k] = json::object{{"DataType", "String"}, {"StringValue", v}};
      }
      e["MessageAttributes"] = std::move(ma);
    }
    if (fields.groupID) {
      Result<std::string> v = fields.groupID->TryString(i);
      if (!v.ok()) return Errorf("group id interpolation: %w", v.error());
      e["MessageGroupId"] = *v;
    }
    if (fields.dedupeID) {
      Result<std::string> v = fields.dedupeID->TryString(i);
      if (!v.ok()) return Errorf("dedupe id interpolation: %w", v.error());
      e["MessageDeduplicationId"] = *v;
    }
    if (fields.delaySeconds) {
      Result<std::string> v = fields.delaySeconds->TryString(i);
      if (!v.ok()) return Errorf("delay seconds interpolation: %w", v.error());
      size_t used = 0;
      int64_t d = 0;
      bool parsed = false;
      try {
        d = std::stoll(*v, &used, 10);
        // stoll stops at the first character it cannot use, so "15s" gives 15 with 2 of 3
        // characters used and is refused. Empty, non-numeric or overflowing text throws and leaves
        // parsed false.
        parsed = used == v->size();
      } catch (const std::exception&) {
      }
      if (!parsed) {
        return Errorf("delay seconds invalid input: %w",
                      Error(vt::core::Sprintf("%q is not a whole number", *v)));
      }
      if (d < 0 || d > kMaxDelaySeconds) return Error("delay seconds must be between 0 and 900");
      e["DelaySeconds"] = d;
    }
    return e;
  }

  // Hands out a shared copy, so that requests run without the lock.
  std::shared_ptr<sqsAPI> Client() const {
    std::lock_guard<std::mutex> l(mu_);
    return sqs_;
  }

  const SQSOutputConfig c_;
  const svc::Logger log_;
  mutable std::mutex mu_;
  std::shared_ptr<sqsAPI> sqs_;  // guarded by mu_; set by the first Connect
  vt::core::Event closed_;
};

}  // namespace

// NewSQSWriterFromParsed reads these fields by the same names, so a rename has to be made in both.
svc::ConfigSpec sqsOutputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Categories({"Services", "AWS"})
      .Summary("Sends messages to an SQS queue.")
      .Description(
          "Messages go out with SendMessageBatch, at most ten per call; metadata "
          "becomes String message attributes (at most ten, the first by key order).")
      .Field(svc::NewStringField("url").Description("The URL of the target SQS queue."))
      .Field(svc::NewInterpolatedStringField("message_group_id")
                 .Description("An optional group ID to set for messages.")
                 .Optional())
      .Field(svc::NewInterpolatedStringField("message_deduplication_id")
                 .Description("An optional deduplication ID to set for messages.")
                 .Optional())
      .Field(svc::NewInterpolatedStringField("delay_seconds")
                 .Description("An optional delay time in seconds for message, from 0 to 900.")
                 .Optional())
      .Field(svc::NewMetadataExcludeFilterField("metadata")
                 .Description("Which metadata values are sent as message attributes."))
      .Fields(
          BatchOutputFields(0, "The maximum number of attempts of one write; 0 sets no limit."));
}

// The first field that cannot be read ends the build with its error. Session and retry limit are
// taken out of base before Batched consumes it.
Result<svc::BatchOutputWithPolicy> NewSQSWriterFromParsed(const svc::ParsedConfig& conf,
                                                          svc::Resources res) {
  VT_ASSIGN_OR_RETURN(BatchOutputBase base, BatchOutputBaseFromParsed(conf));
  SQSOutputConfig c;
  VT_ASSIGN_OR_RETURN(c.url, conf.FieldString({"url"}));
  VT_ASSIGN_OR_RETURN(c.groupID, OptionalInterpolated(conf, "message_group_id"));
  VT_ASSIGN_OR_RETURN(c.dedupeID, OptionalInterpolated(conf, "message_deduplication_id"));
  VT_ASSIGN_OR_RETURN(c.delaySeconds, OptionalInterpolated(conf, "delay_seconds"));
  VT_ASSIGN_OR_RETURN(c.metadata, svc::FieldMetadataExcludeFilter(conf, {"metadata"}));
  c.session = std::move(base.session);
  c.maxRetries = base.maxRetries;
  // Kept whole because WriteBatch reads the back-off settings from it again for each write.
  c.conf = conf;
  return std::move(base).Batched(std::make_shared<SQSWriter>(std::move(c), res.GetLogger()));
}

// Registration only stores the callback under the name; a block's settings are parsed when the
// callback runs.
Error RegisterSQSOutput(svc::Environment& env) {
  return env.RegisterBatchOutput("aws_sqs", sqsOutputSpec(),
                                 [](const svc::ParsedConfig& conf, svc::Resources res) {
                                   return NewSQSWriterFromParsed(conf, std::move(res));
                                 });
}

}  // namespace morva::impl::aws
