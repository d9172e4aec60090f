/*
 * Turns typed items and requests into DynamoDB JSON documents, sends them as signed POSTs and
 * turns the answers back into items, pages and errors. Each Client operation builds its request
 * object, hands the text to Call, and parses the returned body. Call drives SendOnce in a loop and
 * decides from the outcome whether to wait and try again, so the operations hold no retry code of
 * their own. The conversion helpers are recursive and fail on the first value they cannot read,
 * which fails the operation that asked. Failures travel as Error chains whose payload carries the
 * exception name, and ErrorCode reads it back.
 */
#include "pkg/blob/dynamodb/client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/json.hpp>

#include "pkg/blob/driver_util.h"
#include "pkg/blob/s3/sigv4.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/scope.h"

namespace vt::blob::dynamodb {

namespace json = boost::json;
using core::Task;

namespace {

// Wraps the decoder's error with %w, so the cause stays in the chain under the attribute's own
// message.
Result<std::string> DecodeBinary(std::string_view text) {
  auto r = Base64Decode(text);
  if (!r.ok()) return core::Errorf("dynamodb: binary attribute: %w", r.error());
  return r;
}

// Builds the service's one-member form, in which the key names the type: a number 42 becomes
// {"N":"42"}. Numbers stay decimal text in both directions, so no digits are lost through a
// double. Lists and maps recurse.
json::value ValueToJSON(const AttributeValue& v) {
  json::object o;
  switch (v.type) {
    case AttributeValue::Type::kS:
      o["S"] = v.s;
      break;
    case AttributeValue::Type::kN:
      o["N"] = v.s;
      break;
    case AttributeValue::Type::kB:
      o["B"] = Base64Encode(v.s);
      break;
    case AttributeValue::Type::kL: {
      json::array a;
      for (const auto& e : v.l) a.push_back(ValueToJSON(e));
      o["L"] = std::move(a);
      break;
    }
    case AttributeValue::Type::kBOOL:
      o["BOOL"] = v.b;
      break;
    case AttributeValue::Type::kNULL:
      // Writes true whatever v.b holds.
      o["NULL"] = true;
      break;
    case AttributeValue::Type::kM: {
      json::object m;
      for (const auto& [k, e] : v.m) m[k] = ValueToJSON(e);
      o["M"] = std::move(m);
      break;
    }
    case AttributeValue::Type::kSS:
    case AttributeValue::Type::kNS:
    case AttributeValue::Type::kBS: {
      json::array a;
      for (const auto& e : v.set) {
        // Each element of a binary set is encoded separately; SS and NS elements go out as they
        // are.
        a.push_back(json::string(v.type == AttributeValue::Type::kBS ? Base64Encode(e) : e));
      }
      // The result of TypeName is the wire key here, so changing one of its set names would change
      // the request, not just error texts.
      o[TypeName(v.type)] = std::move(a);
      break;
    }
  }
  return o;
}

json::object ItemToObject(const Item& item) {
  json::object o;
  for (const auto& [k, v] : item) o[k] = ValueToJSON(v);
  return o;
}

// The inverse of ValueToJSON. Exactly one member is required, which also makes it valid to
// dereference begin() below. An unknown type is an error rather than a skipped attribute, so a
// caller never gets an item with values silently missing.
Result<AttributeValue> ValueFromJSON(const json::value& jv) {
  if (!jv.is_object() || jv.as_object().size() != 1) {
    return Error("dynamodb: attribute value is not an object with one type");
  }
  const auto& kv = *jv.as_object().begin();
  const std::string type(kv.key());
  const json::value& val = kv.value();
  // Shared by S, N and B, whose JSON values must all be strings; a bare JSON number under "N" is
  // refused.
  auto str = [&]() -> Result<std::string> {
    if (!val.is_string())
      return Error(core::Sprintf("dynamodb: %s attribute is not a string", type));
    return std::string(val.as_string());
  };
  if (type == "S") {
    VT_ASSIGN_OR_RETURN(std::string s, str());
    return AttributeValue::S(std::move(s));
  }
  if (type == "N") {
    VT_ASSIGN_OR_RETURN(std::string s, str());
    return AttributeValue::N(std::move(s));
  }
  if (type == "B") {
    VT_ASSIGN_OR_RETURN(std::string s, str());
    VT_ASSIGN_OR_RETURN(std::string raw, DecodeBinary(s));
    return AttributeValue::B(std::move(raw));
  }
  if (type == "L") {
    if (!val.is_array()) return Error("dynamodb: L attribute is not an array");
    std::vector<AttributeValue> l;
    for (const auto& e : val.as_array()) {
      VT_ASSIGN_OR_RETURN(AttributeValue x, ValueFromJSON(e));
      l.push_back(std::move(x));
    }
    return AttributeValue::L(std::move(l));
  }
  // A BOOL whose value is not a boolean fails this test, matches nothing further down, and ends in
  // the unsupported type error.
  if (type == "BOOL" && val.is_bool()) return AttributeValue::Bool(val.as_bool());
  // The member's value is not looked at, so {"NULL":false} also reads as Null() and would be
  // written back as true.
  if (type == "NULL") return AttributeValue::Null();
  if (type == "M") {
    if (!val.is_object()) return Error("dynamodb: M attribute is not an object");
    std::map<std::string, AttributeValue> m;
    for (const auto& [k, e] : val.as_object()) {
      VT_ASSIGN_OR_RETURN(AttributeValue x, ValueFromJSON(e));
      m.emplace(std::string(k), std::move(x));
    }
    return AttributeValue::M(std::move(m));
  }
  if (type == "SS" || type == "NS" || type == "BS") {
    if (!val.is_array()) {
      return Error(core::Sprintf("dynamodb: %s attribute is not an array", type));
    }
    std::vector<std::string> set;
    for (const auto& e : val.as_array()) {
      if (!e.is_string()) {
        return Error(core::Sprintf("dynamodb: %s attribute holds a non-string", type));
      }
      if (type == "BS") {
        VT_ASSIGN_OR_RETURN(std::string raw, DecodeBinary(e.as_string()));
        set.push_back(std::move(raw));
      } else {
        set.emplace_back(e.as_string());
      }
    }
    // The last arm can only mean BS, because the enclosing test admits just these three names.
    auto t = type == "SS"   ? AttributeValue::Type::kSS
             : type == "NS" ? AttributeValue::Type::kNS
                            : AttributeValue::Type::kBS;
    return AttributeValue::Set(t, std::move(set));
  }
  return Error(core::Sprintf("dynamodb: unsupported attribute type %s", core::Quote(type)));
}

// Reads an attribute map, be it a whole item or a key. An empty object gives an empty item, and
// one unreadable attribute fails all of it.
Result<Item> ItemFromValue(const json::value& jv) {
  if (!jv.is_object()) return Error("dynamodb: item is not an object");
  Item item;
  for (const auto& [k, v] : jv.as_object()) {
    VT_ASSIGN_OR_RETURN(AttributeValue x, ValueFromJSON(v));
    item.emplace(std::string(k), std::move(x));
  }
  return item;
}

// Uses the error_code overload, so malformed text comes back as an Error and not as an exception.
Result<json::value> ParseJSON(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error("dynamodb: answer is not JSON: " + ec.message());
  return v;
}

// Builds the error for any answer whose status is not 200. The body is optional help: if it is not
// a JSON object, as with a proxy's HTML page, the code falls back to the status text and the
// message is left out.
Error ErrorFromResponse(const std::string& op, const xhttp::Response& resp) {
  std::string code, message;
  boost::system::error_code ec;
  json::value v = json::parse(resp.body, ec);
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    if (auto* t = o.if_contains("__type"); t && t->is_string()) {
      std::string type(t->as_string());
      // The type may carry a namespace in front of the name.
      // "com.amazonaws.dynamodb.v20120810#ResourceNotFoundException" is cut after the last '#' to
      // "ResourceNotFoundException", the form that IsRetryable and callers of ErrorCode compare
      // with.
      size_t hash = type.rfind('#');
      code = hash == std::string::npos ? type : type.substr(hash + 1);
    }
    // Both spellings are accepted; if an answer holds both, the second one wins.
    for (const char* key : {"message", "Message"}) {
      if (auto* m = o.if_contains(key); m && m->is_string()) message = std::string(m->as_string());
    }
  }
  if (code.empty()) code = std::string(xhttp::StatusText(resp.status));
  std::string text = core::Sprintf("dynamodb: %s: status %d %s", op, resp.status, code);
  if (!message.empty()) text += ": " + message;
  // The chain gets two payloads with the same code: the outer one is what ErrorCode looks for, the
  // wrapped one is of the instrumentation package's type.
  return Error::WithPayload(
      text, std::make_shared<APIErrorPayload>(resp.status, code),
      Error::WithPayload(code, std::make_shared<instrumentation::APIErrorCodePayload>(code)));
}

// Shared by Query and Scan, which take the same document except for the key condition. Empty
// fields are left out rather than sent empty, because the service refuses empty expressions and
// empty name or value maps.
json::object QueryToObject(const QueryRequest& r, bool with_key_condition) {
  json::object o;
  o["TableName"] = r.table;
  if (with_key_condition && !r.key_condition.empty()) o["KeyConditionExpression"] = r.key_condition;
  if (!r.filter.empty()) o["FilterExpression"] = r.filter;
  if (!r.names.empty()) {
    json::object n;
    for (const auto& [k, v] : r.names) n[k] = v;
    o["ExpressionAttributeNames"] = std::move(n);
  }
  if (!r.values.empty()) o["ExpressionAttributeValues"] = ItemToObject(r.values);
  if (!r.projection.empty()) o["ProjectionExpression"] = r.projection;
  if (r.limit) o["Limit"] = *r.limit;
  if (r.consistent_read) o["ConsistentRead"] = true;
  if (!r.exclusive_start_key.empty()) o["ExclusiveStartKey"] = ItemToObject(r.exclusive_start_key);
  return o;
}

// A missing "Items" gives no items, and a missing "LastEvaluatedKey" leaves that key empty, which
// marks the last page. The two are independent: a filter can empty a page that still has a
// successor, so a caller has to loop on the key and not on the item count.
Result<Page> PageFromBody(const std::string& body) {
  VT_ASSIGN_OR_RETURN(json::value v, ParseJSON(body));
  if (!v.is_object()) return Error("dynamodb: answer is not an object");
  Page page;
  const auto& o = v.as_object();
  if (auto* items = o.if_contains("Items")) {
    if (!items->is_array()) return Error("dynamodb: Items is not an array");
    for (const auto& it : items->as_array()) {
      VT_ASSIGN_OR_RETURN(Item item, ItemFromValue(it));
      page.items.push_back(std::move(item));
    }
  }
  if (auto* last = o.if_contains("LastEvaluatedKey")) {
    VT_ASSIGN_OR_RETURN(page.last_evaluated_key, ItemFromValue(*last));
  }
  return page;
}

// A uniformly drawn fraction in [0, 1).
double RandomFraction() {
  // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly. The largest result is
  // (2^53 - 1) / 2^53, so 1 itself cannot come out through rounding.
  uint64_t x = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x);
  return static_cast<double>(x >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

AttributeValue AttributeValue::S(std::string v) {
  AttributeValue a;
  a.type = Type::kS;
  a.s = std::move(v);
  return a;
}
// Takes the decimal text unchecked; text that is not a number goes out as given.
AttributeValue AttributeValue::N(std::string v) {
  AttributeValue a;
  a.type = Type::kN;
  a.s = std::move(v);
  return a;
}
AttributeValue AttributeValue::N(int64_t v) { return N(std::to_string(v)); }
// Expects raw bytes. ValueToJSON does the Base64 step, so passing encoded text would encode it
// twice.
AttributeValue AttributeValue::B(std::string raw) {
  AttributeValue a;
  a.type = Type::kB;
  a.s = std::move(raw);
  return a;
}
AttributeValue AttributeValue::L(std::vector<AttributeValue> v) {
  AttributeValue a;
  a.type = Type::kL;
  a.l = std::move(v);
  return a;
}

AttributeValue AttributeValue::M(std::map<std::string, AttributeValue> v) {
  AttributeValue a;
  a.type = Type::kM;
  a.m = std::move(v);
  return a;
}
AttributeValue AttributeValue::Bool(bool v) {
  AttributeValue a;
  a.type = Type::kBOOL;
  a.b = v;
  return a;
}
// Relies on kNULL being the default of the type field.
AttributeValue AttributeValue::Null() { return AttributeValue(); }
// t must be kSS, kNS or kBS: for any other type ValueToJSON looks at a different field and the
// elements would not be sent.
AttributeValue AttributeValue::Set(Type t, std::vector<std::string> v) {
  AttributeValue a;
  a.type = t;
  a.set = std::move(v);
  return a;
}

std::string TypeName(AttributeValue::Type t) {
  switch (t) {
    case AttributeValue::Type::kS:
      return "S";
    case AttributeValue::Type::kN:
      return "N";
    case AttributeValue::Type::kB:
      return "B";
    case AttributeValue::Type::kL:
      return "L";
    case AttributeValue::Type::kBOOL:
      return "BOOL";
    case AttributeValue::Type::kNULL:
      return "NULL";
    case AttributeValue::Type::kM:
      return "M";
    case AttributeValue::Type::kSS:
      return "SS";
    case AttributeValue::Type::kNS:
      return "NS";
    case AttributeValue::Type::kBS:
      return "BS";
  }
  // Reached only by a value outside the enum, since the switch covers its enumerators.
  return "?";
}

// Searches the chain, so the code is still found after a caller has wrapped the error. Transport
// and parse errors made here carry no such payload and give "".
std::string ErrorCode(const Error& err) {
  auto p = core::As<APIErrorPayload>(err);
  return p ? p->code() : "";
}

std::string ItemToJSON(const Item& item) { return json::serialize(ItemToObject(item)); }

Result<Item> ItemFromJSON(std::string_view text) {
  VT_ASSIGN_OR_RETURN(json::value v, ParseJSON(text));
  return ItemFromValue(v);
}

std::string ValueToJSONText(const AttributeValue& v) { return json::serialize(ValueToJSON(v)); }

Result<AttributeValue> ValueFromJSONText(std::string_view text) {
  VT_ASSIGN_OR_RETURN(json::value v, ParseJSON(text));
  return ValueFromJSON(v);
}

// The name has to be checked as well as the status, because DynamoDB reports throttling with
// status 400, the same as for a bad request. So 400 with "ThrottlingException" is retried, 400
// with "ConditionalCheckFailedException" is not, and 500, 503 and 429 are retried under any name.
bool IsRetryable(int status, const std::string& code) {
  static const char* kThrottles[] = {"ProvisionedThroughputExceededException",
                                     "ThrottlingException",
                                     "RequestLimitExceeded",
                                     "Throttling",
                                     "TooManyRequestsException",
                                     "RequestThrottledException",
                                     "TransactionInProgressException",
                                     "LimitExceededException"};
  for (const char* t : kThrottles) {
    if (code == t) return true;
  }
  return status >= 500 || status == 429;
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.http) opts_.http = xhttp::NewDefaultClient();
  // With 0 attempts the loop in Call would not run, and it would return an error that was never
  // set.
  if (opts_.max_attempts < 1) opts_.max_attempts = 1;
  std::string base = opts_.endpoint.empty() ? "https://dynamodb." + opts_.region + ".amazonaws.com"
                                            : opts_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  url_ = base + "/";
  size_t sep = base.find("://");
  host_ = sep == std::string::npos ? base : base.substr(sep + 3);
}

// Makes one attempt. Credentials, time and signature are taken anew on each call, so a retry after
// a long wait does not go out with an old signature. op and body are references into the frame of
// Call, which awaits this task and so outlives it. opts_.credentials has no default and must be
// set.
Task<Result<xhttp::Response>> Client::SendOnce(core::Context ctx, const std::string& op,
                                               const std::string& body) {
  auto creds = co_await opts_.credentials->Retrieve(ctx);
  if (!creds.ok()) co_return core::Errorf("dynamodb: retrieving credentials: %w", creds.error());
  s3::SigningRequest sign;
  sign.method = "POST";
  sign.host = host_;
  sign.escaped_path = "/";
  sign.header.Set("Content-Type", "application/x-amz-json-1.0");
  sign.header.Set("X-Amz-Target", "DynamoDB_20120810." + op);
  // The hash must be of the very bytes sent, so body must not change between here and the
  // assignment to req.body.
  sign.payload_hash = s3::HexSHA256(body);
  // Signing comes after the headers are set and before they are moved into the request, so that it
  // sees them and anything it adds is sent along.
  s3::SignRequest(sign, *creds, opts_.region, "dynamodb", opts_.clock->WallNow());
  xhttp::Request req;
  req.method = "POST";
  req.url = url_;
  req.header = std::move(sign.header);
  req.body = body;
  // The service answers at most 16 MB of items in one call (BatchExecuteStatement, BatchGetItem);
  // binary attributes grow by a third in their JSON form.
  req.max_response_bytes = int64_t{24} << 20;
  // Zero or a negative timeout means that only the caller's context limits the attempt.
  if (opts_.attempt_timeout <= core::Duration::zero()) {
    co_return co_await opts_.http->Do(ctx, std::move(req));
  }
  // The limit sits on a child context. When it expires, ctx itself is still live, so Call sees a
  // plain failed attempt and may retry it.
  auto timed = core::WithTimeout(ctx, opts_.attempt_timeout);
  auto& limited = timed.first;
  auto& cancel = timed.second;
  Result<xhttp::Response> resp = co_await opts_.http->Do(limited, std::move(req));
  cancel();
  co_return resp;
}

// Runs attempts until one answers 200, one fails for good, or max_attempts is reached. last keeps
// the newest failure and is what the caller gets in the end.
Task<Result<std::string>> Client::Call(core::Context ctx, std::string op, std::string body) {
  Error last;
  for (int attempt = 1; attempt <= opts_.max_attempts; ++attempt) {
    // A context that ended before the first attempt returns its own error; later on the service's
    // failure is returned, as it says more.
    if (Error e = ctx.Err()) co_return last ? last : e;
    auto resp = co_await SendOnce(ctx, op, body);
    bool retry;
    if (!resp.ok()) {
      last = resp.error();
      // Credential and transport errors are both retried, unless the caller's own context has
      // ended.
      retry = !ctx.Err();
    } else if (resp->body_error) {
      last = core::Errorf("dynamodb: %s: status %d: reading answer: %w", op, resp->status,
                          resp->body_error);
      // An answer over its cap comes back the same on every attempt.
      retry = !core::Is(resp->body_error, xhttp::ErrBodyTooLarge());
    } else if (resp->status == 200) {
      co_return std::move(resp->body);
    } else {
      last = ErrorFromResponse(op, *resp);
      retry = IsRetryable(resp->status, ErrorCode(last));
    }
    // Leaves before the wait, so no time is spent sleeping after the final attempt.
    if (!retry || attempt == opts_.max_attempts) break;
    // Full jitter over an exponentially growing cap.
    double cap = std::min<double>(static_cast<double>(opts_.max_backoff.count()),
                                  static_cast<double>(opts_.base_backoff.count()) *
                                      static_cast<double>(uint64_t{1} << (attempt - 1)));
    // With the default 50 ms base the first wait is drawn from 0 to 50 ms and the second from 0 to
    // 100 ms; three attempts have no third wait. max_backoff bounds the doubling.
    core::Duration wait(static_cast<int64_t>(cap * RandomFraction()));
    // An interrupted sleep ends the call with the failure that caused the wait, not with the
    // sleep's error.
    if (Error e = co_await core::Sleep(ctx, wait, *opts_.clock)) co_return last;
  }
  co_return last;
}

// A table that does not exist is not a status: it arrives as an error from Call, to be told apart
// with ErrorCode.
Task<Result<std::string>> Client::DescribeTable(core::Context ctx, std::string table) {
  json::object o;
  o["TableName"] = table;
  auto r = co_await Call(ctx, "DescribeTable", json::serialize(o));
  if (!r.ok()) co_return r.error();
  auto v = ParseJSON(*r);
  if (!v.ok()) co_return v.error();
  // Points into v, so it is valid only as long as v is.
  const json::value* status = nullptr;
  if (v->is_object()) {
    if (auto* t = v->as_object().if_contains("Table"); t && t->is_object()) {
      status = t->as_object().if_contains("TableStatus");
    }
  }
  if (!status || !status->is_string())
    co_return Error("dynamodb: DescribeTable answer without TableStatus");
  co_return std::string(status->as_string());
}

// Success means that the service accepted the request. The table may still be "CREATING", and
// DescribeTable tells when it can be used.
Task<Error> Client::CreateTable(core::Context ctx, std::string table,
                                std::vector<KeyDefinition> keys) {
  json::object o;
  o["TableName"] = table;
  json::array defs, schema;
  // Every key is declared with its type here, then listed again by role in the schema below. A
  // key_type other than the two names would be left out of the schema.
  for (const auto& k : keys) {
    json::object d;
    d["AttributeName"] = k.name;
    d["AttributeType"] = k.type;
    defs.push_back(std::move(d));
  }
  // The HASH key comes first in a key schema.
  for (const char* kind : {"HASH", "RANGE"}) {
    for (const auto& k : keys) {
      if (k.key_type != kind) continue;
      json::object s;
      s["AttributeName"] = k.name;
      s["KeyType"] = k.key_type;
      schema.push_back(std::move(s));
    }
  }
  o["AttributeDefinitions"] = std::move(defs);
  o["KeySchema"] = std::move(schema);
  // On-demand billing, which is why no throughput figures are sent.
  o["BillingMode"] = "PAY_PER_REQUEST";
  auto r = co_await Call(ctx, "CreateTable", json::serialize(o));
  co_return r.ok() ? Error() : r.error();
}

namespace {

// key names the member that takes the expression. Names and values are added even when the
// expression is empty, which UpdateItem depends on.
void AddCondition(json::object& o, const Condition& c, const char* key) {
  if (!c.expression.empty()) o[key] = c.expression;
  if (!c.names.empty()) {
    json::object n;
    for (const auto& [k, v] : c.names) n[k] = v;
    o["ExpressionAttributeNames"] = std::move(n);
  }
  if (!c.values.empty()) o["ExpressionAttributeValues"] = ItemToObject(c.values);
}

}  // namespace

// Without a condition this replaces any item that has the same key.
Task<Error> Client::PutItem(core::Context ctx, std::string table, Item item, Condition condition) {
  json::object o;
  o["TableName"] = table;
  o["Item"] = ItemToObject(item);
  AddCondition(o, condition, "ConditionExpression");
  auto r = co_await Call(ctx, "PutItem", json::serialize(o));
  co_return r.ok() ? Error() : r.error();
}

Task<Error> Client::DeleteItem(core::Context ctx, std::string table, Item key,
                               Condition condition) {
  json::object o;
  o["TableName"] = table;
  o["Key"] = ItemToObject(key);
  AddCondition(o, condition, "ConditionExpression");
  auto r = co_await Call(ctx, "DeleteItem", json::serialize(o));
  co_return r.ok() ? Error() : r.error();
}

Task<Error> Client::UpdateItem(core::Context ctx, UpdateRequest req) {
  json::object o;
  o["TableName"] = req.table;
  o["Key"] = ItemToObject(req.key);
  if (!req.update_expression.empty()) o["UpdateExpression"] = req.update_expression;
  // The update expression's placeholders are resolved from the condition's names and values, so
  // they must be filled in even for an unconditional update.
  AddCondition(o, req.condition, "ConditionExpression");
  auto r = co_await Call(ctx, "UpdateItem", json::serialize(o));
  co_return r.ok() ? Error() : r.error();
}

// Failures have two levels. An error result means the whole call failed; a statement that failed
// by itself comes inside a 200 answer, is marked failed in its response, and is not retried by
// Call.
Task<Result<std::vector<StatementResponse>>> Client::BatchExecuteStatement(
    core::Context ctx, std::vector<Statement> statements) {
  if (statements.size() > kMaxBatchStatements) {
    co_return Error(core::Sprintf("dynamodb: BatchExecuteStatement takes at most %d statements",
                                  static_cast<int>(kMaxBatchStatements)));
  }
  json::array list;
  for (const auto& st : statements) {
    json::object e;
    e["Statement"] = st.statement;
    if (!st.parameters.empty()) {
      json::array params;
      // Parameters are positional: their order must match the question marks in the statement.
      for (const auto& p : st.parameters) params.push_back(ValueToJSON(p));
      e["Parameters"] = std::move(params);
    }
    if (st.consistent_read) e["ConsistentRead"] = true;
    list.push_back(std::move(e));
  }
  json::object o;
  o["Statements"] = std::move(list);
  auto r = co_await Call(ctx, "BatchExecuteStatement", json::serialize(o));
  if (!r.ok()) co_return r.error();
  auto v = ParseJSON(*r);
  if (!v.ok()) co_return v.error();
  if (!v->is_object()) co_return Error("dynamodb: BatchExecuteStatement answer is not an object");
  std::vector<StatementResponse> out;
  if (auto* resp = v->as_object().if_contains("Responses"); resp && resp->is_array()) {
    for (const auto& e : resp->as_array()) {
      StatementResponse sr;
      if (!e.is_object()) {
        // An unreadable entry still takes its place in the list, so the answers after it keep the
        // index of their statement.
        out.push_back(std::move(sr));
        continue;
      }
      const auto& eo = e.as_object();
      if (auto* err = eo.if_contains("Error"); err && err->is_object()) {
        sr.failed = true;
        const auto& er = err->as_object();
        if (auto* c = er.if_contains("Code"); c && c->is_string()) sr.error_code = c->as_string();
        if (auto* m = er.if_contains("Message"); m && m->is_string()) {
          sr.error_message = m->as_string();
        }
      }
      if (auto* item = eo.if_contains("Item")) {
        auto parsed = ItemFromValue(*item);
        if (!parsed.ok()) co_return parsed.error();
        sr.item = std::move(*parsed);
      }
      out.push_back(std::move(sr));
    }
  }
  // Callers match answers to statements by index, so a shorter or longer list is refused as a
  // whole.
  if (out.size() != statements.size()) {
    co_return Error(core::Sprintf("dynamodb: BatchExecuteStatement answered %d of %d statements",
                                  static_cast<int>(out.size()),
                                  static_cast<int>(statements.size())));
  }
  co_return out;
}

Task<Result<Item>> Client::GetItem(core::Context ctx, std::string table, Item key,
                                   std::string projection, bool consistent) {
  json::object o;
  o["TableName"] = table;
  o["Key"] = ItemToObject(key);
  o["ConsistentRead"] = consistent;
  if (!projection.empty()) o["ProjectionExpression"] = projection;
  auto r = co_await Call(ctx, "GetItem", json::serialize(o));
  if (!r.ok()) co_return r.error();
  auto v = ParseJSON(*r);
  if (!v.ok()) co_return v.error();
  if (!v->is_object()) co_return Error("dynamodb: GetItem answer is not an object");
  auto* item = v->as_object().if_contains("Item");
  // The service omits "Item" when no item has the key, and this is not an error. With a
  // projection, an item having none of the projected attributes can look just as empty.
  if (!item) co_return Item();
  co_return ItemFromValue(*item);
}

// To read on, pass the page's last_evaluated_key as the next request's exclusive_start_key, until
// it comes back empty.
Task<Result<Page>> Client::Query(core::Context ctx, QueryRequest req) {
  auto r = co_await Call(ctx, "Query", json::serialize(QueryToObject(req, true)));
  if (!r.ok()) co_return r.error();
  co_return PageFromBody(*r);
}

Task<Result<Page>> Client::Scan(core::Context ctx, QueryRequest req) {
  auto r = co_await Call(ctx, "Scan", json::serialize(QueryToObject(req, false)));
  if (!r.ok()) co_return r.error();
  co_return PageFromBody(*r);
}

// Success does not mean that everything was written: the returned requests were not carried out
// and must be sent again by the caller, as Call retries only whole failed calls. reqs must hold at
// most kMaxBatchWriteItems entries; the size is not checked here.
Task<Result<std::vector<WriteRequest>>> Client::BatchWriteItem(core::Context ctx, std::string table,
                                                               std::vector<WriteRequest> reqs) {
  json::array list;
  for (const auto& w : reqs) {
    // A delete is sent as {"DeleteRequest":{"Key":...}} and a put as {"PutRequest":{"Item":...}};
    // the loop over the answer reads the same two shapes back.
    json::object inner, outer;
    if (w.is_delete) {
      inner["Key"] = ItemToObject(w.item);
      outer["DeleteRequest"] = std::move(inner);
    } else {
      inner["Item"] = ItemToObject(w.item);
      outer["PutRequest"] = std::move(inner);
    }
    list.push_back(std::move(outer));
  }
  json::object items;
  items[table] = std::move(list);
  json::object o;
  o["RequestItems"] = std::move(items);
  auto r = co_await Call(ctx, "BatchWriteItem", json::serialize(o));
  if (!r.ok()) co_return r.error();
  auto v = ParseJSON(*r);
  if (!v.ok()) co_return v.error();
  std::vector<WriteRequest> left;
  if (!v->is_object()) co_return Error("dynamodb: BatchWriteItem answer is not an object");
  auto* un = v->as_object().if_contains("UnprocessedItems");
  // No entry for this table means that nothing was left over.
  if (!un || !un->is_object()) co_return left;
  auto* mine = un->as_object().if_contains(table);
  if (!mine || !mine->is_array()) co_return left;
  for (const auto& e : mine->as_array()) {
    if (!e.is_object()) continue;
    WriteRequest w;
    const json::value* body = nullptr;
    if (auto* d = e.as_object().if_contains("DeleteRequest")) {
      w.is_delete = true;
      if (d->is_object()) body = d->as_object().if_contains("Key");
    } else if (auto* p = e.as_object().if_contains("PutRequest")) {
      w.is_delete = false;
      if (p->is_object()) body = p->as_object().if_contains("Item");
    }
    // body is still null if the entry names neither kind of request or lacks its key or item.
    if (!body) co_return Error("dynamodb: malformed UnprocessedItems entry");
    auto item = ItemFromValue(*body);
    if (!item.ok()) co_return item.error();
    w.item = std::move(*item);
    left.push_back(std::move(w));
  }
  co_return left;
}

}  // namespace vt::blob::dynamodb
