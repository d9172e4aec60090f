/*
 * Builds and runs the SQS requests. A public method turns its arguments into a JSON body and
 * awaits Call, which adds the queue URL, posts the signed request and leaves ParseAnswer to yield
 * either a JSON object or an error. The batch methods then compare the answer with the IDs they
 * sent, so an entry the service left unmentioned is reported as failed too. The single-message
 * methods only tell success from error. The object holds just a constant session and URL, so no
 * call depends on an earlier one.
 */
#include "morva/internal/impl/aws/sqs_api.h"

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "morva/internal/impl/aws/call.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::aws {

namespace {

namespace json = boost::json;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// Ten messages of up to 1 MiB each, and their attributes.
constexpr int64_t kMaxReceiveAnswerBytes = 16 << 20;
// Bounds the answers of the calls other than ReceiveMessage, which carry no message bodies.
constexpr int64_t kMaxAnswerBytes = 1 << 20;

// A missing key and a value that is not a string both give "", so a caller can't tell them from an
// empty string. Where that difference matters, as with a message's body, the value is looked up
// directly instead.
std::string Str(const json::object& o, const char* k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const std::string& s : v) a.push_back(json::string(s));
  return a;
}

// The entries of a batch call that did not succeed: those the answer lists as failed, and those
// it names neither successful nor failed (an answer that leaves one out did not carry it out).
std::vector<SQSFailedEntry> FailedEntries(const json::object& answer,
                                          const std::vector<std::string>& sent) {
  // Suppose a, b and c were sent and the answer lists a as successful and b as failed: b is
  // returned with the service's code, c with MissingFromAnswer, and a not at all. An empty answer
  // object therefore reports every sent ID as failed.
  std::vector<SQSFailedEntry> out;
  std::set<std::string> named;
  if (const json::value* ok = answer.if_contains("Successful"); ok && ok->is_array()) {
    for (const json::value& s : ok->as_array()) {
      if (s.is_object()) named.insert(Str(s.as_object(), "Id"));
    }
  }
  if (const json::value* failed = answer.if_contains("Failed"); failed && failed->is_array()) {
    for (const json::value& f : failed->as_array()) {
      if (!f.is_object()) continue;
      const json::object& o = f.as_object();
      SQSFailedEntry e;
      e.id = Str(o, "Id");
      e.code = Str(o, "Code");
      e.message = Str(o, "Message");
      const json::value* sender = o.if_contains("SenderFault");
      // A missing or non-boolean SenderFault counts as false.
      e.senderFault = sender && sender->is_bool() && sender->as_bool();
      // Failed IDs are marked as named as well, or the loop over the sent IDs would report them a
      // second time.
      named.insert(e.id);
      out.push_back(std::move(e));
    }
  }
  for (const std::string& id : sent) {
    if (named.count(id) > 0) continue;
    SQSFailedEntry e;
    e.id = id;
    e.code = "MissingFromAnswer";
    e.message = "the answer names the entry neither successful nor failed";
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> IdsOf(const std::vector<SQSHandle>& entries) {
  std::vector<std::string> ids;
  for (const SQSHandle& h : entries) ids.push_back(h.id);
  return ids;
}

SQSMessage MessageFrom(const json::object& o) {
  SQSMessage m;
  m.id = Str(o, "MessageId");
  m.receiptHandle = Str(o, "ReceiptHandle");
  // The body stays unset unless it is a string, so an empty message can be told from one that came
  // without a body.
  if (const json::value* b = o.if_contains("Body"); b && b->is_string()) {
    m.body = std::string(b->as_string());
  }
  if (const json::value* a = o.if_contains("Attributes"); a && a->is_object()) {
    for (const auto& kv : a->as_object()) {
      if (kv.value().is_string()) m.attributes[kv.key()] = std::string(kv.value().as_string());
    }
  }
  if (const json::value* a = o.if_contains("MessageAttributes"); a && a->is_object()) {
    for (const auto& kv : a->as_object()) {
      std::optional<std::string> v;
      if (kv.value().is_object()) {
        const json::value* s = kv.value().as_object().if_contains("StringValue");
        if (s && s->is_string()) v = std::string(s->as_string());
      }
      // An attribute without a StringValue is still entered, with no value, so its name is not
      // lost to the caller.
      m.messageAttributes[kv.key()] = std::move(v);
    }
  }
  return m;
}

std::vector<SQSMessage> MessagesFrom(const json::object& answer) {
  std::vector<SQSMessage> out;
  if (const json::value* msgs = answer.if_contains("Messages"); msgs && msgs->is_array()) {
    for (const json::value& m : msgs->as_array()) {
      // Elements that are not objects are skipped; an answer without a Messages array gives an
      // empty list, not an error.
      if (m.is_object()) out.push_back(MessageFrom(m.as_object()));
    }
  }
  return out;
}

json::object ReceiveBody(const SQSReceiveOptions& opts) {
  json::object body;
  body["MaxNumberOfMessages"] = opts.maxNumberOfMessages;
  body["WaitTimeSeconds"] = opts.waitTimeSeconds;
  // An empty list leaves its fields out altogether. The system attribute names go out under both
  // request fields, with the same list in each.
  if (!opts.attributeNames.empty()) {
    body["AttributeNames"] = Strings(opts.attributeNames);
    body["MessageSystemAttributeNames"] = Strings(opts.attributeNames);
  }
  if (!opts.messageAttributeNames.empty()) {
    body["MessageAttributeNames"] = Strings(opts.messageAttributeNames);
  }
  return body;
}

json::object EntriesBody(const std::vector<SQSHandle>& entries, std::optional<int32_t> timeout) {
  json::array es;
  for (const SQSHandle& h : entries) {
    json::object e{{"Id", h.id}, {"ReceiptHandle", h.receiptHandle}};
    // This tests whether a timeout was given, not whether it is non-zero: 0 is sent and makes the
    // message visible at once, while nullopt, used for deletes, leaves the field out.
    if (timeout) e["VisibilityTimeout"] = *timeout;
    es.push_back(std::move(e));
  }
  json::object body;
  body["Entries"] = std::move(es);
  return body;
}

json::object HandleBody(const std::string& receiptHandle, std::optional<int32_t> timeout) {
  json::object body{{"ReceiptHandle", receiptHandle}};
  if (timeout) body["VisibilityTimeout"] = *timeout;
  return body;
}

// The answer's JSON object, or the error a non-200 answer names.
Result<json::object> ParseAnswer(const std::string& action, const vt::xhttp::Response& resp) {
  // A body that could not be read is reported before the status is looked at, since neither branch
  // below could rely on its contents.
  if (resp.body_error) return Errorf("sqs: %s: %v", action, resp.body_error);
  boost::system::error_code ec;
  // A parse failure is only held in ec for now, because an error status may come with a body that
  // is not JSON. A 503 with an HTML page for DeleteMessage still gives "sqs: DeleteMessage: status
  // 503 : ", with type and message empty.
  json::value v = json::parse(resp.body, ec);
  if (resp.status != 200) {
    std::string type, message;
    if (!ec && v.is_object()) {
      type = Str(v.as_object(), "__type");
      message = Str(v.as_object(), "message");
      // The error text is looked up under either spelling of the key; the capitalised one is used
      // only when the first gives nothing.
      if (message.empty()) message = Str(v.as_object(), "Message");
    }
    return Errorf("sqs: %s: status %d %s: %s", action, resp.status, type, message);
  }
  if (ec || !v.is_object()) return Errorf("sqs: %s: answer is not a JSON object", action);
  return std::move(v.as_object());
}

}  // namespace

sqsAPI::sqsAPI(Session session, std::string queueURL)
    : session_(std::move(session)), url_(std::move(queueURL)) {}

Task<Result<json::object>> sqsAPI::Call(Context ctx, std::string action, json::object body,
                                        vt::core::Duration extraWait,
                                        int64_t maxAnswerBytes) const {
  // Added here for all actions, so the body builders leave the queue out.
  body["QueueUrl"] = url_;
  vt::xhttp::Header h;
  h.Set("Content-Type", "application/x-amz-json-1.0");
  h.Set("X-Amz-Target", "AmazonSQS." + action);
  std::string payload = json::serialize(body);
  std::string service = "sqs";
  std::string path;  // the endpoint's own
  // The call may take kCallTimeout beyond its long-poll wait.
  std::optional<CallContext> call(std::in_place, ctx, kCallTimeout + extraWait);
  Result<vt::xhttp::Response> resp =
      co_await SignedPostTo(session_, call->ctx, std::move(service), std::move(path), std::move(h),
                            std::move(payload), maxAnswerBytes);
  // Ends the call's context as soon as the post has returned, before the answer is parsed; holding
  // it in an optional allows that ahead of the end of the scope.
  call.reset();
  if (!resp.ok()) co_return resp.error();
  co_return ParseAnswer(action, *resp);
}

Task<Result<std::vector<SQSMessage>>> sqsAPI::ReceiveMessage(Context ctx,
                                                             SQSReceiveOptions opts) const {
  json::object body = ReceiveBody(opts);
  // The long-poll wait is added to the call's time limit, or a quiet queue could use up the limit
  // by waiting alone. A wait of 20 gives kCallTimeout plus 20 s; a negative one adds nothing.
  const vt::core::Duration wait = std::chrono::seconds(std::max<int32_t>(opts.waitTimeSeconds, 0));
  std::string action = "ReceiveMessage";
  Result<json::object> answer =
      co_await Call(ctx, std::move(action), std::move(body), wait, kMaxReceiveAnswerBytes);
  if (!answer.ok()) co_return answer.error();
  co_return MessagesFrom(*answer);
}

Task<Result<std::vector<SQSFailedEntry>>> sqsAPI::DeleteMessageBatch(
    Context ctx, std::vector<SQSHandle> entries) const {
  json::object body = EntriesBody(entries, std::nullopt);
  std::string action = "DeleteMessageBatch";
  Result<json::object> answer = co_await Call(ctx, std::move(action), std::move(body),
                                              vt::core::Duration(0), kMaxAnswerBytes);
  if (!answer.ok()) co_return answer.error();
  // entries was only copied into the body, so its IDs are still there to be checked against the
  // answer after the await.
  co_return FailedEntries(*answer, IdsOf(entries));
}

Task<Result<std::vector<SQSFailedEntry>>> sqsAPI::ChangeMessageVisibilityBatch(
    Context ctx, std::vector<SQSHandle> entries, int32_t visibilityTimeout) const {
  json::object body = EntriesBody(entries, visibilityTimeout);
  std::string action = "ChangeMessageVisibilityBatch";
  Result<json::object> answer = co_await Call(ctx, std::move(action), std::move(body),
                                              vt::core::Duration(0), kMaxAnswerBytes);
  if (!answer.ok()) co_return answer.error();
  co_return FailedEntries(*answer, IdsOf(entries));
}

// With a single handle there is no list of failed entries: a refusal arrives as a non-200 status,
// and so as the returned error.
Task<Error> sqsAPI::DeleteMessage(Context ctx, std::string receiptHandle) const {
  json::object body = HandleBody(receiptHandle, std::nullopt);
  std::string action = "DeleteMessage";
  Result<json::object> answer = co_await Call(ctx, std::move(action), std::move(body),
                                              vt::core::Duration(0), kMaxAnswerBytes);
  co_return answer.ok() ? Error() : answer.error();
}

Task<Error> sqsAPI::ChangeMessageVisibility(Context ctx, std::string receiptHandle,
                                            int32_t visibilityTimeout) const {
  json::object body = HandleBody(receiptHandle, visibilityTimeout);
  std::string action = "ChangeMessageVisibility";
  Result<json::object> answer = co_await Call(ctx, std::move(action), std::move(body),
                                              vt::core::Duration(0), kMaxAnswerBytes);
  co_return answer.ok() ? Error() : answer.error();
}

Task<Result<std::vector<SQSFailedEntry>>> sqsAPI::SendMessageBatch(Context ctx,
                                                                   json::array entries) const {
  // The IDs must be collected before entries is moved into the body. An entry that is not an
  // object adds no ID and so can't be reported as missing; an object without a string Id adds an
  // empty one.
  std::vector<std::string> ids;
  for (const json::value& e : entries) {
    if (e.is_object()) ids.push_back(Str(e.as_object(), "Id"));
  }
  json::object body;
  body["Entries"] = std::move(entries);
  std::string action = "SendMessageBatch";
  Result<json::object> answer = co_await Call(ctx, std::move(action), std::move(body),
                                              vt::core::Duration(0), kMaxAnswerBytes);
  if (!answer.ok()) co_return answer.error();
  co_return FailedEntries(*answer, ids);
}

}  // namespace morva::impl::aws
