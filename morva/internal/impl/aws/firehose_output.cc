/*
 * Sends batches of messages to a Kinesis Firehose delivery stream as PutRecordBatch requests and
 * registers that output in a service environment. The registered factory turns parsed
 * configuration into a writer, which must describe the stream successfully before it accepts a
 * batch. A write checks record sizes, then keeps a window of message indexes that it sends,
 * shrinks to the refused records and refills until no message is left. Both the describe call and
 * the writes go through one helper that signs, posts and decodes the JSON answer. Writes share
 * just the configuration, logger, clock and connected flag.
 */
#include "morva/internal/impl/aws/firehose_output.h"

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/batch_output.h"
#include "morva/internal/impl/aws/call.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/message.h"
#include "pkg/blob/driver_util.h"
#include "pkg/core/context.h"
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

constexpr size_t kMaxRecords = 500;
constexpr size_t kMaxRecordBytes = 1000 * 1024;
// 4 << 20 is 4,194,304 bytes, compared with the sum of the messages' raw sizes, before Base64 and
// the JSON around them.
constexpr size_t kMaxRequestBytes = 4 << 20;
constexpr const char* kRetried = "ServiceUnavailableException";

// A missing key and a value that is not a string both give "", so callers can't tell either from
// an empty string.
std::string Str(const json::object& o, const char* k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

struct FirehoseConfig {
  std::string stream;
  Session session;
  // Zero sets no count limit; the back-off alone then decides when to give up.
  int64_t maxRetries = 0;
  std::optional<svc::ParsedConfig> conf;  // the back-off block, for a new back-off per write
};

class FirehoseWriter final : public svc::BatchOutput {
 public:
  FirehoseWriter(FirehoseConfig c, svc::Logger log, vt::core::Clock& clock)
      : c_(std::move(c)), log_(std::move(log)), clock_(clock) {}

  // The stream counts as connected only once it has been described: a stream that does not
  // exist keeps failing here rather than in every write.
  Task<Error> Connect(Context ctx) override {
    {
      // The lock ends with this block because the call below suspends: a std::mutex must be
      // unlocked by the thread that locked it, and a coroutine may resume on another. Two
      // overlapping calls may thus both describe the stream, and both set the same flag.
      std::lock_guard<std::mutex> l(mu_);
      if (connected_) co_return Error();
    }
    json::object req;
    req["DeliveryStreamName"] = c_.stream;
    Result<json::object> r = co_await Call(ctx, "DescribeDeliveryStream", std::move(req));
    if (!r.ok()) co_return r.error();
    std::lock_guard<std::mutex> l(mu_);
    connected_ = true;
    co_return Error();
  }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!connected_) co_return svc::ErrNotConnected();
    }
    Result<svc::BackOff> boff = svc::FieldBackOff(*c_.conf, {"backoff"}, clock_);
    if (!boff.ok()) co_return boff.error();
    // All sizes are checked before the first request, so an oversized message fails the batch with
    // nothing sent. A message of exactly 1,024,000 bytes passes.
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i].AsBytes().size() > kMaxRecordBytes) {
        Error err =
            Errorf("batch message %d exceeds the maximum Kinesis Firehose record size of 1000 KiB",
                   static_cast<int64_t>(i));
        log_.With({"error", err.message()}).Errorf("Failed to prepare record");
        co_return err;
      }
    }
    std::deque<size_t> waiting;
    for (size_t i = 0; i < b.size(); ++i) waiting.push_back(i);
    std::vector<size_t> request;
    size_t requestBytes = 0;
    // Moves indexes from waiting into request while both limits hold. Four records of 1,024,000
    // bytes make 4,096,000 and fit; a fifth would reach 5,120,000 and stays waiting. Since a
    // checked record is always smaller than the request limit, an empty request takes at least
    // one, so the loop below can't end with messages still waiting.
    auto topUp = [&] {
      while (!waiting.empty() && request.size() < kMaxRecords &&
             requestBytes + b[waiting.front()].AsBytes().size() <= kMaxRequestBytes) {
        requestBytes += b[waiting.front()].AsBytes().size();
        request.push_back(waiting.front());
        waiting.pop_front();
      }
    };
    topUp();
    int64_t drawn = 0;
    while (!request.empty()) {
      // Drawn before the call so that both failure paths below share one decision. With maxRetries
      // 2, a first request that keeps failing is sent three times: the third draw makes 3 > 2. An
      // absent wait also sets stop, which is why stop must be tested before *wait is read. A
      // request that succeeds ignores stop.
      std::optional<vt::core::Duration> wait = boff->NextBackOff();
      ++drawn;
      const bool stop = !wait || (c_.maxRetries > 0 && drawn > c_.maxRetries);
      Result<json::object> r = co_await Call(ctx, "PutRecordBatch", Request(b, request));
      if (!r.ok()) {
        log_.Warnf("kinesis firehose error: %v\n", r.error());
        if (stop) co_return r.error();
        if (co_await vt::core::Sleep(ctx, *wait, clock_)) co_return r.error();
        // The request is unchanged and goes out whole again; nothing is topped up, as no record
        // has left it.
        continue;
      }
      // Stays empty when FailedPutCount is absent, zero or not a number; the whole request then
      // counts as stored.
      std::vector<size_t> failed;
      const json::value* count = r->if_contains("FailedPutCount");
      const json::value* entries = r->if_contains("RequestResponses");
      // Any count but zero names failures, whatever number type it comes as: converting it to
      // an integer would throw for a fraction or a value out of range.
      if (count && count->is_number() && count->to_number<double>() != 0) {
        const json::array* es = entries && entries->is_array() ? &entries->as_array() : nullptr;
        for (size_t j = 0; j < request.size(); ++j) {
          if (es == nullptr || j >= es->size() || !(*es)[j].is_object()) {
            // Some records failed and this one has no result: it is not known to be stored, so
            // it goes again with the throttled ones.
            failed.push_back(request[j]);
            continue;
          }
          std::string code = Str((*es)[j].as_object(), "ErrorCode");
          // No error code means this record was stored, so it drops out of the request.
          if (code.empty()) continue;
          if (code != kRetried) {
            // The record's data stays out of the error: it may be anything a message held.
            Error err =
                Errorf("record failed with code [%s] %s: batch message %d", code,
                       Str((*es)[j].as_object(), "ErrorMessage"), static_cast<int64_t>(request[j]));
            log_.Errorf("kinesis firehose record error: %v\n", err);
            // Fails the whole batch, although other records of it may already be stored.
            co_return err;
          }
          failed.push_back(request[j]);
        }
      }
      // Only the refused records stay, in their order, and their bytes are counted afresh so that
      // the refill below can use the room the stored ones left.
      request = std::move(failed);
      requestBytes = 0;
      for (size_t i : request) requestBytes += b[i].AsBytes().size();
      if (!request.empty()) {
        log_.Warnf("scheduling retry of throttled records (%d)\n",
                   static_cast<int64_t>(request.size()));
        if (stop) {
          co_return Errorf("%v records failed to be delivered within backoff policy",
                           request.size());
        }
        if (co_await vt::core::Sleep(ctx, *wait, clock_)) co_return ctx.Err();
      }
      topUp();
    }
    co_return Error();
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  // The list keeps the order of records, since WriteBatch matches answer entry j to request[j].
  // The data is Base64 because JSON strings can't carry arbitrary bytes.
  json::object Request(const svc::MessageBatch& b, const std::vector<size_t>& records) const {
    json::array list;
    for (size_t i : records) {
      json::object r;
      r["Data"] = vt::blob::Base64Encode(b[i].AsBytes());
      list.push_back(std::move(r));
    }
    json::object o;
    o["DeliveryStreamName"] = c_.stream;
    o["Records"] = std::move(list);
    return o;
  }

  // One call of the JSON 1.1 protocol; the answer document.
  Task<Result<json::object>> Call(Context ctx, std::string op, json::object body) const {
    vt::xhttp::Header h;
    h.Set("Content-Type", "application/x-amz-json-1.1");
    h.Set("X-Amz-Target", "Firehose_20150804." + op);
    // Held in an optional so that it outlives the post that uses its context, yet can be ended
    // before the answer is parsed.
    std::optional<CallContext> call(std::in_place, ctx);
    Result<vt::xhttp::Response> resp =
        co_await SignedPost(c_.session, call->ctx, "firehose", std::move(h), json::serialize(body));
    call.reset();
    if (!resp.ok()) co_return resp.error();
    if (resp->body_error)
      co_return Errorf("firehose: %s: reading answer: %w", op, resp->body_error);
    // Parsing with an error code doesn't throw on malformed text, so a failed call with a non-JSON
    // body is still reported by its status, with type and message empty.
    boost::system::error_code ec;
    json::value v = json::parse(resp->body, ec);
    if (resp->status != 200) {
      std::string type, message;
      if (!ec && v.is_object()) {
        type = Str(v.as_object(), "__type");
        message = Str(v.as_object(), "message");
        if (message.empty()) message = Str(v.as_object(), "Message");
      }
      co_return Errorf("firehose: %s: status %d %s: %s", op, resp->status, type, message);
    }
    if (ec || !v.is_object()) co_return Errorf("firehose: %s: answer is not a JSON object", op);
    co_return std::move(v.as_object());
  }

  const FirehoseConfig c_;
  const svc::Logger log_;
  // Held by reference: the clock must outlive the writer.
  vt::core::Clock& clock_;
  std::mutex mu_;
  bool connected_ = false;  // guarded by mu_
};

}  // namespace

// The limits in the description repeat the constants above; change them together.
svc::ConfigSpec firehoseOutputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Version("1.0.0")
      .Categories({"Services", "AWS"})
      .Summary("Sends messages to a Kinesis Firehose delivery stream.")
      .Description(
          "Each message becomes one record of the delivery stream, its data the message's "
          "bytes. Batches go out with PutRecordBatch, at most 500 records and 4 MiB per "
          "request; a message of more than 1,000 KiB fails its batch before anything is sent. "
          "Records refused as ServiceUnavailableException are sent again after a back-off; any "
          "other refusal fails the batch.\n\n"
          "Credentials are taken from the `credentials` block, else from the usual chain of "
          "the environment, shared files and instance role. Up to `max_in_flight` batches are "
          "written in parallel; the `batching` block forms them.")
      .Field(svc::NewStringField("stream").Description("The name of the delivery stream."))
      .Fields(BatchOutputFields(0));
}

Error RegisterFirehoseOutput(svc::Environment& env, vt::core::Clock& clock) {
  return env.RegisterBatchOutput(
      "aws_kinesis_firehose", firehoseOutputSpec(),
      [&clock](const svc::ParsedConfig& conf,
               svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        VT_ASSIGN_OR_RETURN(BatchOutputBase base, BatchOutputBaseFromParsed(conf));
        FirehoseConfig c;
        // Copied because WriteBatch reads the back-off fields from it long after this factory has
        // returned.
        c.conf = conf;
        VT_ASSIGN_OR_RETURN(c.stream, conf.FieldString({"stream"}));
        // Taken out of base before Batched consumes it below.
        c.session = std::move(base.session);
        c.maxRetries = base.maxRetries;
        return std::move(base).Batched(
            std::make_shared<FirehoseWriter>(std::move(c), res.GetLogger(), clock));
      });
}

}  // namespace morva::impl::aws
