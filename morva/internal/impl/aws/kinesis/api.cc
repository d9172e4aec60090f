/*
 * Turns typed Kinesis requests into signed JSON posts and the answers back into plain structs. The
 * public methods share one path: build a JSON object, pass it to Call with a size limit, check the
 * text with ParseObject and copy out the fields. A status other than 200 becomes an error in
 * Refusal, which attaches the exception name that ErrorCode reads back. No loop here repeats a
 * refused call, and iterators and sequence numbers are the caller's to carry from one call to the
 * next.
 */
#include "morva/internal/impl/aws/kinesis/api.h"

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "morva/internal/impl/aws/call.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/xcrypto/digest.h"

namespace morva::impl::aws::kinesis {

namespace json = boost::json;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// 1 MiB, for answers without record data: descriptions, iterators and the per-entry results of
// PutRecords.
constexpr size_t kSmallAnswer = size_t{1} << 20;
// GetRecords answers hold up to 10 MiB of data, base64-encoded, plus the records' fields.
constexpr size_t kRecordsAnswer = size_t{16} << 20;
// ListShards pages: at most 10000 shards of a few hundred bytes each.
constexpr size_t kShardsAnswer = size_t{8} << 20;
// A whole listing, closed shards included, past which no real stream goes: a service that keeps
// handing out new page tokens is stopped there.
constexpr int kMaxShardPages = 1000;
// Counted over the whole listing, not per page: 10000 shards are returned, a 10001st fails the
// call.
constexpr size_t kMaxShards = 10000;

// A missing field, a JSON null and a value of another type all read as "", so callers need a
// single test for "not there".
std::string Str(const json::object& o, const char* k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Builds the error from whatever the body holds, without failing itself. A "__type" of
// "prefix#ExpiredIteratorException" gives the code "ExpiredIteratorException", and the text is
// looked up under both spellings of "message".
Error Refusal(const std::string& op, int status, const std::string& body) {
  std::string code, message;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    code = Str(v.as_object(), "__type");
    if (size_t hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
    message = Str(v.as_object(), "message");
    if (message.empty()) message = Str(v.as_object(), "Message");
  }
  // A body that is not JSON or names no type still needs a code: status 503 with an HTML page
  // gives "status 503", and that text is also what ErrorCode returns.
  if (code.empty()) code = "status " + std::to_string(status);
  std::string text = vt::core::Sprintf("kinesis: %s: %s", op, code);
  if (!message.empty()) text += ": " + message;
  return Error::WithPayload(text, std::make_shared<vt::instrumentation::APIErrorCodePayload>(code));
}

// The error names only the operation and leaves the body out, since an answer may carry record
// data.
Result<json::object> ParseObject(const std::string& op, const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) {
    return Error(vt::core::Sprintf("kinesis: %s: answer is not a JSON object", op));
  }
  // as_object() yields a reference into the local value, so without the move the whole tree would
  // be copied.
  return std::move(v.as_object());
}

// The service takes names and ARNs in different fields, so a caller may pass either form and the
// prefix decides.
void NameStream(json::object& o, const std::string& id) {
  if (API::IsARN(id)) {
    o["StreamARN"] = id;
  } else {
    o["StreamName"] = id;
  }
}

}  // namespace

std::string ErrorCode(const Error& err) {
  auto p = vt::core::As<vt::instrumentation::APIErrorCodePayload>(err);
  return p ? p->ErrorCode() : "";
}

// The arguments are taken by value because the coroutine may run on after the caller's temporaries
// are gone. `call` stays in the frame until the answer is in, so its context covers the whole
// exchange.
Task<Result<std::string>> API::Call(Context ctx, std::string op, std::string body,
                                    size_t maxAnswer) {
  CallContext call(ctx);
  vt::xhttp::Header h;
  h.Set("Content-Type", "application/x-amz-json-1.1");
  h.Set("X-Amz-Target", "Kinesis_20131202." + op);
  Result<vt::xhttp::Response> resp = co_await SignedPostTo(
      s_, call.ctx, "kinesis", "", std::move(h), std::move(body), static_cast<int64_t>(maxAnswer));
  if (!resp.ok()) co_return vt::core::Errorf("kinesis: %s: %w", op, resp.error());
  // Checked before the status: a body that broke off must be neither parsed as a refusal nor
  // returned as a complete answer.
  if (resp->body_error) co_return vt::core::Errorf("kinesis: %s: %w", op, resp->body_error);
  if (resp->status != 200) co_return Refusal(op, resp->status, resp->body);
  co_return std::move(resp->body);
}

// Only the ARN and status are wanted, so a Limit of 1 keeps the shard list in the answer short.
// Either field is "" when the answer lacks it.
Task<Result<API::Description>> API::DescribeStream(Context ctx, std::string id) {
  json::object req;
  NameStream(req, id);
  req["Limit"] = 1;
  Result<std::string> body =
      co_await Call(ctx, "DescribeStream", json::serialize(req), kSmallAnswer);
  if (!body.ok()) co_return body.error();
  Result<json::object> o = ParseObject("DescribeStream", *body);
  if (!o.ok()) co_return o.error();
  const json::value* d = o->if_contains("StreamDescription");
  if (!d || !d->is_object()) co_return Error("kinesis: DescribeStream: no stream description");
  Description out;
  out.arn = Str(d->as_object(), "StreamARN");
  out.status = Str(d->as_object(), "StreamStatus");
  co_return out;
}

Task<Result<std::vector<Shard>>> API::ListShards(Context ctx, std::string arn) {
  std::vector<Shard> out;
  std::string token;
  for (int page = 1;; ++page) {
    // Tested before the request, so 1000 pages are fetched and the 1001st is never asked for. A
    // partial list is not returned.
    if (page > kMaxShardPages) {
      co_return Error(vt::core::Sprintf("kinesis: ListShards: more than %d pages", kMaxShardPages));
    }
    json::object req;
    // Only the first page names the stream. The service refuses a request that carries both a
    // stream name and a page token, since the token already stands for the stream.
    if (token.empty()) {
      NameStream(req, arn);
    } else {
      req["NextToken"] = token;
    }
    Result<std::string> body =
        co_await Call(ctx, "ListShards", json::serialize(req), kShardsAnswer);
    if (!body.ok()) co_return body.error();
    Result<json::object> o = ParseObject("ListShards", *body);
    if (!o.ok()) co_return o.error();
    if (const json::value* shards = o->if_contains("Shards"); shards && shards->is_array()) {
      for (const json::value& s : shards->as_array()) {
        if (!s.is_object()) continue;
        Shard sh;
        sh.id = Str(s.as_object(), "ShardId");
        const json::value* range = s.as_object().if_contains("SequenceNumberRange");
        if (range && range->is_object()) {
          // Without a string here endingSequence stays unset, which Shard::Open reads as a shard
          // still being written.
          if (const json::value* end = range->as_object().if_contains("EndingSequenceNumber");
              end && end->is_string()) {
            sh.endingSequence = std::string(end->as_string());
          }
        }
        if (out.size() == kMaxShards) {
          co_return Error(
              vt::core::Sprintf("kinesis: ListShards: more than %d shards", kMaxShards));
        }
        out.push_back(std::move(sh));
      }
    }
    std::string next = Str(*o, "NextToken");
    // A page that hands back the token it was asked with ends the listing just as a missing token
    // does. Without that test the same page would be added again until a limit is hit.
    if (next.empty() || next == token) co_return out;
    token = std::move(next);
  }
}

Task<Result<std::string>> API::GetShardIterator(Context ctx, std::string arn, std::string shard,
                                                std::string type, std::string sequence) {
  json::object req;
  NameStream(req, arn);
  req["ShardId"] = shard;
  req["ShardIteratorType"] = type;
  // Sent only for a position that needs one; "TRIM_HORIZON" and "LATEST" come with an empty
  // sequence and leave the field out.
  if (!sequence.empty()) req["StartingSequenceNumber"] = sequence;
  Result<std::string> body =
      co_await Call(ctx, "GetShardIterator", json::serialize(req), kSmallAnswer);
  if (!body.ok()) co_return body.error();
  Result<json::object> o = ParseObject("GetShardIterator", *body);
  if (!o.ok()) co_return o.error();
  co_return Str(*o, "ShardIterator");
}

Task<Result<GetRecordsResult>> API::GetRecords(Context ctx, std::string arn, std::string iterator,
                                               int limit) {
  json::object req;
  req["ShardIterator"] = iterator;
  req["Limit"] = limit;
  req["StreamARN"] = arn;
  Result<std::string> body = co_await Call(ctx, "GetRecords", json::serialize(req), kRecordsAnswer);
  if (!body.ok()) co_return body.error();
  Result<json::object> o = ParseObject("GetRecords", *body);
  if (!o.ok()) co_return o.error();
  GetRecordsResult out;
  // The service sends null or nothing once a closed shard is used up, and Str makes "" of both.
  out.nextIterator = Str(*o, "NextShardIterator");
  if (const json::value* recs = o->if_contains("Records"); recs && recs->is_array()) {
    out.records.reserve(recs->as_array().size());
    for (const json::value& r : recs->as_array()) {
      if (!r.is_object()) continue;
      Record rec;
      // One record that does not decode fails the whole call. The next iterator is then not handed
      // out either, so the caller cannot move past the record unawares.
      Result<std::string> data = vt::xcrypto::Base64Decode(Str(r.as_object(), "Data"));
      if (!data.ok())
        co_return vt::core::Errorf("kinesis: GetRecords: record data: %w", data.error());
      rec.data = std::move(*data);
      rec.partitionKey = Str(r.as_object(), "PartitionKey");
      rec.sequenceNumber = Str(r.as_object(), "SequenceNumber");
      out.records.push_back(std::move(rec));
    }
  }
  co_return out;
}

// `entries` is a reference to pointers, and it is read again after the await for its size: the
// vector must live until the task completes, the entries until the request is built. Results keep
// the order of the entries.
Task<Result<std::vector<PutResult>>> API::PutRecords(Context ctx, std::string arn,
                                                     const std::vector<const PutEntry*>& entries) {
  json::object req;
  req["StreamARN"] = arn;
  json::array recs;
  recs.reserve(entries.size());
  for (const PutEntry* e : entries) {
    json::object r;
    // JSON strings cannot hold arbitrary bytes, so the data travels as base64.
    r["Data"] = vt::xcrypto::Base64Encode(e->data);
    r["PartitionKey"] = e->partitionKey;
    if (!e->hashKey.empty()) r["ExplicitHashKey"] = e->hashKey;
    recs.push_back(std::move(r));
  }
  req["Records"] = std::move(recs);
  Result<std::string> body = co_await Call(ctx, "PutRecords", json::serialize(req), kSmallAnswer);
  if (!body.ok()) co_return body.error();
  Result<json::object> o = ParseObject("PutRecords", *body);
  if (!o.ok()) co_return o.error();
  // Starts as success for each entry, and is returned like that when the answer counts no
  // failures.
  std::vector<PutResult> out(entries.size());
  const json::value* failed = o->if_contains("FailedRecordCount");
  // Any count but zero names failures, whatever number type it comes as: converting it to an
  // integer would throw for a fraction or a value out of range.
  if (!failed || !failed->is_number() || failed->to_number<double>() == 0) co_return out;
  // Some records failed: only a result entry of its own confirms a record written.
  const json::value* recsOut = o->if_contains("Records");
  const json::array* a = recsOut && recsOut->is_array() ? &recsOut->as_array() : nullptr;
  for (size_t i = 0; i < out.size(); ++i) {
    // With three entries, a count of 1 and only two results, index 2 has nothing to vouch for it
    // and is marked unconfirmed. The same goes for an entry that is not an object, or for the
    // whole batch when there is no result array.
    if (!a || i >= a->size() || !(*a)[i].is_object()) {
      out[i].unconfirmed = true;
      continue;
    }
    // A result without an ErrorCode leaves "" here, which means written.
    out[i].errorCode = Str((*a)[i].as_object(), "ErrorCode");
    out[i].errorMessage = Str((*a)[i].as_object(), "ErrorMessage");
  }
  co_return out;
}

}  // namespace morva::impl::aws::kinesis
