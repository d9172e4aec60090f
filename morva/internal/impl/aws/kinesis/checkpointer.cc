/*
 * Keeps one DynamoDB row per stream and shard, holding the last acknowledged sequence, the client
 * that owns the shard and the time its lease ends. Ownership moves by conditional updates on
 * ClientID, so the table itself settles races between clients. A consumer claims a shard,
 * checkpoints it to store progress and extend the lease, and ends with a final checkpoint that
 * clears the owner. When a checkpoint reports that the shard was taken, the loser yields its last
 * sequence, which the new owner's claim waits for and reads back.
 */
#include "morva/internal/impl/aws/kinesis/checkpointer.h"

#include <boost/json.hpp>
#include <chrono>
#include <utility>

#include "morva/internal/impl/aws/call.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::aws::kinesis {

namespace json = boost::json;
namespace ddb = vt::blob::dynamodb;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using vt::core::WallTime;

namespace {

// A created table is waited for this long, asking every poll interval.
constexpr auto kActiveWait = std::chrono::seconds(60);
// Polling for 60 seconds at this pace asks at most about 240 times.
constexpr auto kActivePoll = std::chrono::milliseconds(250);

// DynamoDB tags a value with its type. Sequence numbers and lease times are stored as strings too,
// so "42" becomes {"S":"42"}.
json::object S(const std::string& v) { return json::object{{"S", v}}; }

// The attribute names must match the key schema in CreateTableRequest, here and in KeyItem.
json::object Key(const std::string& stream, const std::string& shard) {
  return json::object{{"StreamID", S(stream)}, {"ShardID", S(shard)}};
}

// The same key as Key, in the client's own item type, for GetItem rather than a hand-built
// request.
ddb::Item KeyItem(const std::string& stream, const std::string& shard) {
  ddb::Item key;
  key["StreamID"] = ddb::AttributeValue::S(stream);
  key["ShardID"] = ddb::AttributeValue::S(shard);
  return key;
}

// The string attribute, or none when the item lacks it or holds another type.
std::optional<std::string> StringAttr(const ddb::Item& item, const char* name) {
  auto it = item.find(name);
  // Only kS is accepted, so a number stored under the name counts as absent instead of being read
  // from the wrong member.
  if (it == item.end() || it->second.type != ddb::AttributeValue::Type::kS) return std::nullopt;
  return it->second.s;
}

// The same rule for raw JSON from an answer: {"SequenceNumber":{"S":"42"}} gives "42", and
// {"N":"42"} gives none.
std::optional<std::string> StringAttr(const json::object& item, const char* name) {
  const json::value* v = item.if_contains(name);
  if (!v || !v->is_object()) return std::nullopt;
  const json::value* s = v->as_object().if_contains("S");
  if (!s || !s->is_string()) return std::nullopt;
  return std::string(s->as_string());
}

// A failed condition is the normal sign that another client owns the row, so callers turn it into
// an outcome of its own instead of a service error.
bool IsConditionFailure(const Error& err) {
  return ddb::ErrorCode(err) == "ConditionalCheckFailedException";
}

// The request documents, built outside the coroutines that send them.

std::string CreateTableRequest(const TableConfig& conf) {
  // DynamoDB wants only key attributes declared; the others appear with the first write. The
  // stream as hash key and the shard as range key are what let AllClaims query the rows of one
  // stream.
  json::object req{
      {"TableName", conf.Table},
      {"AttributeDefinitions",
       json::array{json::object{{"AttributeName", "StreamID"}, {"AttributeType", "S"}},
                   json::object{{"AttributeName", "ShardID"}, {"AttributeType", "S"}}}},
      {"KeySchema", json::array{json::object{{"AttributeName", "StreamID"}, {"KeyType", "HASH"}},
                                json::object{{"AttributeName", "ShardID"}, {"KeyType", "RANGE"}}}},
  };
  if (!conf.BillingMode.empty()) req["BillingMode"] = conf.BillingMode;
  // The service accepts capacity units only with provisioned billing and refuses them for
  // on-demand tables.
  if (conf.BillingMode == "PROVISIONED") {
    req["ProvisionedThroughput"] = json::object{{"ReadCapacityUnits", conf.ReadCapacityUnits},
                                                {"WriteCapacityUnits", conf.WriteCapacityUnits}};
  }
  return json::serialize(req);
}

// Takes the row over in one atomic step. If B and C both claim from A, whichever update lands
// first changes ClientID and the other's condition fails. ALL_OLD returns the row as the former
// owner left it, which Claim needs for its sequence and lease.
std::string ClaimRequest(const std::string& table, const std::string& stream,
                         const std::string& shard, const std::string& client,
                         const std::string& lease, const std::string& from) {
  json::object values{{":new_client_id", S(client)}, {":new_lease_timeout", S(lease)}};
  json::object req{
      {"TableName", table},
      {"Key", Key(stream, shard)},
      {"UpdateExpression", "SET ClientID = :new_client_id, LeaseTimeout = :new_lease_timeout"},
      {"ReturnValues", "ALL_OLD"},
  };
  // attribute_not_exists also holds when there is no row at all, so this covers a new shard as
  // well as one released by a final checkpoint.
  if (from.empty()) {
    req["ConditionExpression"] = "attribute_not_exists(ClientID)";
  } else {
    req["ConditionExpression"] = "ClientID = :old_client_id";
    // Added only on this branch, because DynamoDB refuses a request that defines a value no
    // expression uses.
    values[":old_client_id"] = S(from);
  }
  req["ExpressionAttributeValues"] = std::move(values);
  return json::serialize(req);
}

// This becomes a PutItem, which replaces the whole row: attributes left out here are removed from
// it. The condition restricts the write to the current owner.
std::string CheckpointRequest(const std::string& table, const std::string& stream,
                              const std::string& shard, const std::string& sequence,
                              const std::string& client, const std::string& lease, bool final) {
  json::object item = Key(stream, shard);
  if (!sequence.empty()) item["SequenceNumber"] = S(sequence);
  // A final checkpoint drops the owner and the lease but keeps the sequence, so the next client
  // can claim the shard with an empty `from` and go on from there.
  if (!final) {
    item["ClientID"] = S(client);
    item["LeaseTimeout"] = S(lease);
  }
  json::object req{
      {"TableName", table},
      {"Item", std::move(item)},
      {"ConditionExpression", "ClientID = :client_id"},
      {"ExpressionAttributeValues", json::object{{":client_id", S(client)}}},
  };
  return json::serialize(req);
}

// Pushes the lease of a row this client holds on and returns the row as it then stands.
std::string RenewRequest(const std::string& table, const std::string& stream,
                         const std::string& shard, const std::string& client,
                         const std::string& lease) {
  // Leaves ClientID and SequenceNumber alone. ALL_NEW returns the sequence from the same atomic
  // step that extends the lease, so a yield that came before it is seen.
  json::object req{
      {"TableName", table},
      {"Key", Key(stream, shard)},
      {"UpdateExpression", "SET LeaseTimeout = :new_lease_timeout"},
      {"ConditionExpression", "ClientID = :client_id"},
      {"ExpressionAttributeValues",
       json::object{{":new_lease_timeout", S(lease)}, {":client_id", S(client)}}},
      {"ReturnValues", "ALL_NEW"},
  };
  return json::serialize(req);
}

// Has no condition on the owner, since the row belongs to the new client by the time the old one
// yields. Setting the one attribute keeps the new owner's ClientID and lease, which a PutItem
// would erase.
std::string YieldRequest(const std::string& table, const std::string& stream,
                         const std::string& shard, const std::string& sequence) {
  json::object req{
      {"TableName", table},
      {"Key", Key(stream, shard)},
      {"UpdateExpression", "SET SequenceNumber = :new_sequence_number"},
      {"ExpressionAttributeValues", json::object{{":new_sequence_number", S(sequence)}}},
  };
  return json::serialize(req);
}

// DynamoDB reports success for a key that does not exist, so a repeated delete succeeds as well.
std::string DeleteRequest(const std::string& table, const std::string& stream,
                          const std::string& shard) {
  json::object req{{"TableName", table}, {"Key", Key(stream, shard)}};
  return json::serialize(req);
}

// The sequence ("" without one) and lease (the zero time without one or when it does not parse,
// which lies far in the past) of the row image an UpdateItem answer returns.
std::pair<std::string, WallTime> AnswerImage(const std::string& answer) {
  // These defaults are also the normal result for a first claim, whose ALL_OLD answer has no
  // attributes because there was no row. The zero time makes Claim treat the old lease as long
  // over and skip its wait.
  std::pair<std::string, WallTime> out{"", WallTime{}};
  boost::system::error_code ec;
  json::value v = json::parse(answer, ec);
  if (ec || !v.is_object()) return out;
  const json::value* attrs = v.as_object().if_contains("Attributes");
  if (!attrs || !attrs->is_object()) return out;
  out.first = StringAttr(attrs->as_object(), "SequenceNumber").value_or("");
  if (std::optional<std::string> text = StringAttr(attrs->as_object(), "LeaseTimeout")) {
    Result<WallTime> t = vt::core::ParseRFC3339(*text);
    if (t.ok()) out.second = *t;
  }
  return out;
}

}  // namespace

const Error& ErrLeaseNotAcquired() {
  static const Error e("the shard could not be leased due to a collision");
  return e;
}

Checkpointer::Checkpointer(std::string clientID, TableConfig conf, vt::core::Duration leaseDuration,
                           ddb::ClientPtr svc, vt::core::Clock& clock)
    : clientID_(std::move(clientID)),
      conf_(std::move(conf)),
      leaseDuration_(leaseDuration),
      svc_(std::move(svc)),
      clock_(clock) {}

// Region, endpoint, credentials and HTTP client come from the component's session, so an endpoint
// set there applies to the table's calls as well.
ddb::ClientPtr Checkpointer::NewClient(const Session& s) {
  ddb::ClientOptions o;
  o.region = s.region;
  o.endpoint = s.endpoint;
  o.credentials = s.credentials;
  o.http = s.http;
  return std::make_shared<ddb::Client>(std::move(o));
}

// What is stored is the end of the lease, not its start: a 30 second lease taken at 12:00:00 is
// written as 12:00:30. The text is worked out right before a request is built, since time spent in
// between shortens the lease.
std::string Checkpointer::LeaseText() const {
  return vt::core::FormatRFC3339Nano(clock_.WallNow() + leaseDuration_);
}

// Only "ResourceNotFoundException" leads to a create; a denied or failed describe is returned as
// it is, so it never makes a table.
Task<Error> Checkpointer::EnsureTableExists(Context parent) {
  // One limit spans the first describe, the create and the polling: two call timeouts for the
  // former and 60 seconds for the wait.
  CallContext call(parent, kCallTimeout * 2 + kActiveWait);
  const Context ctx = call.ctx;
  Result<std::string> status = co_await svc_->DescribeTable(ctx, conf_.Table);
  if (status.ok()) co_return Error();
  if (ddb::ErrorCode(status.error()) != "ResourceNotFoundException") co_return status.error();
  if (!conf_.Create) co_return vt::core::Errorf("target table %v does not exist", conf_.Table);
  Result<std::string> created = co_await svc_->Call(ctx, "CreateTable", CreateTableRequest(conf_));
  if (!created.ok()) co_return vt::core::Errorf("failed to create table: %w", created.error());
  // Claims made before the table is active would fail, so the new table is awaited. This waits
  // on the service, not on lease time, so it runs on the process clock.
  vt::core::Clock& real = vt::core::SystemClock();
  const vt::core::TimePoint until = real.Now() + kActiveWait;
  for (;;) {
    status = co_await svc_->DescribeTable(ctx, conf_.Table);
    // A describe may still fail for a moment after the create, so an error here only means another
    // round. It is reported once the deadline has passed.
    if (status.ok() && *status == "ACTIVE") co_return Error();
    // Tested after the describe, so the status is asked for at least once and the message can name
    // the last one seen.
    if (real.Now() >= until) {
      if (!status.ok()) co_return vt::core::Errorf("failed to create table: %w", status.error());
      co_return vt::core::Errorf("failed to create table: table %v is %v after %v", conf_.Table,
                                 *status, vt::core::FormatDuration(kActiveWait));
    }
    if (Error err = co_await vt::core::Sleep(ctx, kActivePoll, real)) co_return err;
  }
}

Task<Result<std::optional<StoredCheckpoint>>> Checkpointer::GetCheckpoint(Context ctx,
                                                                          std::string stream,
                                                                          std::string shard) {
  CallContext call(ctx);
  Result<ddb::Item> item =
      co_await svc_->GetItem(call.ctx, conf_.Table, KeyItem(stream, shard), "", false);
  if (!item.ok()) {
    // Reported as no checkpoint, with which the caller can start the shard afresh, rather than as
    // a failure.
    if (ddb::ErrorCode(item.error()) == "ResourceNotFoundException") {
      co_return std::optional<StoredCheckpoint>();
    }
    co_return item.error();
  }
  std::optional<std::string> seq = StringAttr(*item, "SequenceNumber");
  // A row without a sequence is an error, not an empty checkpoint.
  if (!seq) co_return Error("sequence ID was not found in checkpoint");
  StoredCheckpoint cp;
  cp.SequenceNumber = std::move(*seq);
  cp.ClientID = StringAttr(*item, "ClientID");
  if (std::optional<std::string> lease = StringAttr(*item, "LeaseTimeout")) {
    Result<WallTime> t = vt::core::ParseRFC3339(*lease);
    // A lease that does not parse fails the read here, while AnswerImage takes it for expired. A
    // row without a lease leaves LeaseTimeout at its default.
    if (!t.ok()) co_return t.error();
    cp.LeaseTimeout = *t;
  }
  co_return std::optional<StoredCheckpoint>(std::move(cp));
}

// Groups the claims by client, the view needed to see how shards are spread. A client without
// claims has no entry in the map. One malformed claim fails the whole call, so the caller does not
// act on a partial picture.
Task<Result<std::map<std::string, std::vector<ClientClaim>>>> Checkpointer::AllClaims(
    Context ctx, std::string stream) {
  std::map<std::string, std::vector<ClientClaim>> out;
  // The stream is the partition key, so a query reads its rows alone, page by page.
  ddb::QueryRequest q;
  q.table = conf_.Table;
  q.key_condition = "StreamID = :stream_id";
  q.values[":stream_id"] = ddb::AttributeValue::S(stream);
  for (;;) {
    // Made anew for each page, so a long listing is not cut off by the time limit of a single
    // call.
    CallContext call(ctx);
    Result<ddb::Page> page = co_await svc_->Query(call.ctx, q);
    if (!page.ok()) co_return page.error();
    for (const ddb::Item& item : page->items) {
      std::optional<std::string> client = StringAttr(item, "ClientID");
      // A final checkpoint leaves such rows behind: they hold a sequence but no owner, and so are
      // not claims.
      if (!client) continue;
      std::optional<std::string> shard = StringAttr(item, "ShardID");
      if (!shard || shard->empty()) co_return Error("failed to extract shard id from claim");
      WallTime lease{};
      if (std::optional<std::string> text = StringAttr(item, "LeaseTimeout")) {
        Result<WallTime> t = vt::core::ParseRFC3339(*text);
        if (!t.ok()) co_return vt::core::Errorf("failed to parse claim lease: %w", t.error());
        lease = *t;
      }
      // Without this check a claim lacking a lease would carry the zero time and look long
      // expired.
      if (lease == WallTime{}) co_return Error("failed to extract lease timeout from claim");
      ClientClaim claim;
      claim.ShardID = *shard;
      claim.LeaseTimeout = lease;
      out[*client].push_back(std::move(claim));
    }
    if (page->last_evaluated_key.empty()) co_return out;
    // The last key of this page is where the next one starts; a page without one ended the loop
    // above.
    q.exclusive_start_key = std::move(page->last_evaluated_key);
  }
}

// Returns the sequence to read on from, or "" when none is stored. `from` is the client believed
// to own the shard, empty for an unowned one; if the row says otherwise the claim fails with
// ErrLeaseNotAcquired. Taking over from another client may sleep for longer than a lease.
Task<Result<std::string>> Checkpointer::Claim(Context ctx, std::string stream, std::string shard,
                                              std::string from) {
  std::string req = ClaimRequest(conf_.Table, stream, shard, clientID_, LeaseText(), from);
  std::optional<CallContext> call(std::in_place, ctx);
  Result<std::string> resp = co_await svc_->Call(call->ctx, "UpdateItem", std::move(req));
  // Ends the first call's time limit before the sleep below, which would otherwise use it up; the
  // renewal gets a fresh one.
  call.reset();
  if (!resp.ok()) {
    if (IsConditionFailure(resp.error())) co_return ErrLeaseNotAcquired();
    co_return resp.error();
  }
  std::pair<std::string, WallTime> old = AnswerImage(*resp);
  const std::string sequence = old.first;
  // `since` counts from the stored end of the old lease, so it is negative while that lease runs.
  // With a 30 second lease, an end 10 seconds ago gives 10 and a wait of 21 seconds, while an end
  // 20 seconds ahead gives -20 and a wait of 51. From 30 seconds on there is no wait.
  const vt::core::Duration since = clock_.WallNow() - old.second;
  if (from.empty() || since >= leaseDuration_) co_return sequence;
  // The old holder's lease is live: give it until its lease has run out to find the shard gone
  // at its next checkpoint and yield its last acknowledged sequence.
  const vt::core::Duration wait = leaseDuration_ - since + std::chrono::seconds(1);
  // If the context ends here the row already names this client, and nothing is rolled back.
  if (Error err = co_await vt::core::Sleep(ctx, wait, clock_)) co_return err;
  // The claim's own lease ran out during the wait, and the first commit of the consumer is a
  // commit period away: the sequence is read back while the lease is renewed, so that the row
  // does not look abandoned meanwhile and go back to a former holder. A row without a sequence
  // is a shard nothing has been acknowledged of yet, which starts where a new one does; a table
  // gone meanwhile starts from what the claim saw.
  std::string renew = RenewRequest(conf_.Table, stream, shard, clientID_, LeaseText());
  call.emplace(ctx);
  resp = co_await svc_->Call(call->ctx, "UpdateItem", std::move(renew));
  if (!resp.ok()) {
    // The condition fails when another client took the row during the wait, so the claim is lost
    // after all.
    if (IsConditionFailure(resp.error())) co_return ErrLeaseNotAcquired();
    if (ddb::ErrorCode(resp.error()) == "ResourceNotFoundException") co_return sequence;
    co_return resp.error();
  }
  // Read from the renewed row, not from `sequence`, so that what the former owner yielded during
  // the wait is picked up and its records are not read twice.
  co_return AnswerImage(*resp).first;
}

// True means the row was written and the shard is still owned. False means another client holds
// it: the caller must stop consuming and can hand over its progress with Yield. Other failures
// come back as errors and say nothing about ownership.
Task<Result<bool>> Checkpointer::Checkpoint(Context ctx, std::string stream, std::string shard,
                                            std::string sequence, bool final) {
  std::string req =
      CheckpointRequest(conf_.Table, stream, shard, sequence, clientID_, LeaseText(), final);
  CallContext call(ctx);
  Result<std::string> resp = co_await svc_->Call(call.ctx, "PutItem", std::move(req));
  if (resp.ok()) co_return true;
  if (IsConditionFailure(resp.error())) co_return false;
  co_return resp.error();
}

Task<Error> Checkpointer::Yield(Context ctx, std::string stream, std::string shard,
                                std::string sequence) {
  // With nothing acknowledged there is no progress to hand over, and writing "" would overwrite
  // the sequence already stored.
  if (sequence.empty()) co_return Error();
  CallContext call(ctx);
  Result<std::string> resp = co_await svc_->Call(
      call.ctx, "UpdateItem", YieldRequest(conf_.Table, stream, shard, sequence));
  co_return resp.ok() ? Error() : resp.error();
}

// Removes the sequence together with the owner, whoever that is, so a later claim of the shard
// finds no position to go on from.
Task<Error> Checkpointer::Delete(Context ctx, std::string stream, std::string shard) {
  CallContext call(ctx);
  Result<std::string> resp =
      co_await svc_->Call(call.ctx, "DeleteItem", DeleteRequest(conf_.Table, stream, shard));
  co_return resp.ok() ? Error() : resp.error();
}

}  // namespace morva::impl::aws::kinesis
