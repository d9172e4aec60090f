/*
 * Turns messages and queries into Cosmos DB REST calls for an input, an output and a processor
 * that share one client class. For writes, CRUDConfigFromParsed yields the settings,
 * BatchOperations renders a message batch as one JSON array, and ExecuteBatch posts it as an
 * atomic transaction within one partition. For reads, the query body is rendered once at
 * construction, and Reader then follows continuation tokens through QueryItems. Both paths end in
 * Post, which dates and authorizes the request. Transport and request failures come back as
 * errors, but a rejected batch comes back as a response with success false, which callers have to
 * check.
 */
#include "morva/internal/impl/azure/cosmosdb/cosmosdb.h"

#include <cctype>
#include <ctime>
#include <map>

#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/replay.h"
#include "morva/public/tarquish/executor.h"
#include "pkg/blob/driver_util.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/uuid.h"

namespace morva::impl::azure::cosmosdb {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// The most operations sent in one batch: 100 messages pass, 101 are refused before anything is
// sent.
constexpr int kMaxBatch = 100;
constexpr const char* kAPIVersion = "2020-07-15";

// Renders text as a JSON string literal, with its quotes and escapes, so that configured or
// interpolated text can be joined into hand-built JSON without ending the literal early: a"b
// becomes "a\"b". If serialising fails, the result is an empty literal, which keeps the
// surrounding JSON well formed.
std::string Quoted(const std::string& s) {
  Result<std::string> j = svc::Value::String(s).ToJSON();
  return j.ok() ? *j : "\"\"";
}

// Names a value's type for error messages in Go's spelling, so an integer is reported as int64 and
// an object as map[string]interface {}. The return after the switch covers a value outside the
// listed enumerators.
const char* TypeName(const svc::Value& v) {
  switch (v.GetType()) {
    case svc::Value::Type::kNull:
      return "null";
    case svc::Value::Type::kBool:
      return "bool";
    case svc::Value::Type::kInt:
      return "int64";
    case svc::Value::Type::kFloat:
      return "float64";
    case svc::Value::Type::kString:
      return "string";
    case svc::Value::Type::kBytes:
      return "[]uint8";
    case svc::Value::Type::kTimestamp:
      return "time.Time";
    case svc::Value::Type::kArray:
      return "[]interface {}";
    case svc::Value::Type::kObject:
      return "map[string]interface {}";
    case svc::Value::Type::kOther:
      return "unknown";
  }
  return "unknown";
}

// Reads a charge header such as 2.5. A missing header gives 0, and so does text that does not
// start with a number, so a bad charge never fails a request that otherwise succeeded.
float Float(const std::string& s) { return s.empty() ? 0.0f : std::strtof(s.c_str(), nullptr); }

}  // namespace

// Serialises one scalar to the JSON text that the request methods later put between brackets: the
// text reef becomes "reef", and the header then reads ["reef"]. An absent or null value gives a
// default-constructed PartitionKey. Whatever is not text, a boolean or a number is refused with an
// error naming its type.
Result<PartitionKey> GetTypedPartitionKeyValue(const std::optional<svc::Value>& v) {
  PartitionKey pk;
  if (!v || v->IsNull()) return pk;
  switch (v->GetType()) {
    case svc::Value::Type::kString:
    case svc::Value::Type::kBool:
    case svc::Value::Type::kFloat: {
      VT_ASSIGN_OR_RETURN(pk.json, v->ToJSON());
      return pk;
    }
    // A double holds every integer exactly only up to 2^53. Beyond that neighbours can fall
    // together: 9007199254740993 is carried as 9007199254740992 and so names the same partition.
    case svc::Value::Type::kInt: {
      // Carried as a 64-bit float, as the service's numbers are.
      VT_ASSIGN_OR_RETURN(pk.json, svc::Value::Float(static_cast<double>(*v->GetInt())).ToJSON());
      return pk;
    }
    default:
      return vt::core::Errorf("unsupported partition key type: %s", TypeName(*v));
  }
}

// Signs verb, resource type, resource link and date, one to a line and followed by an empty line,
// with HMAC-SHA256. All but the link are lower-cased first; the link keeps its case, since
// database and container names are case-sensitive. The key is the raw bytes, so callers decode its
// base64 form beforehand. For POST on docs in database d and container c, the signed text begins
// with the lines post, docs and dbs/d/colls/c.
std::string MasterKeyAuthorization(const std::string& key, const std::string& verb,
                                   const std::string& resource_type,
                                   const std::string& resource_link, const std::string& date) {
  std::string text = Lower(verb) + "\n" + Lower(resource_type) + "\n" + resource_link + "\n" +
                     Lower(date) + "\n\n";
  std::string sig = vt::blob::Base64Encode(vt::blob::HMACSHA256(key, text));
  // Base64 can contain +, / and =, and the token has & and = of its own, so the finished string is
  // escaped as a whole and not just the signature.
  return Escape("type=master&ver=1.0&sig=" + sig);
}

// A client given in the settings is kept, which is how ContainerClientFromParsed gets its guarded
// client used. The default one is created only when none was given.
ContainerClient::ContainerClient(Settings s) : s_(std::move(s)) {
  if (!s_.http) s_.http = vt::xhttp::NewDefaultClient();
}

// Sends one POST to the container's docs resource. Batches and queries both use it and differ only
// in the headers and body they pass in. A key takes precedence over a token source, and with
// neither the request carries no Authorization header. The settings must hold a clock, as it is
// used unconditionally. The HTTP status is not examined here: callers judge it, because 207 is an
// acceptable answer to a batch but not to a query.
Task<Result<vt::xhttp::Response>> ContainerClient::Post(Context ctx, vt::xhttp::Header h,
                                                        std::string body) {
  // The signature covers the names as configured, while the URL below carries them escaped.
  // Signing the escaped form would give a different signature for any name that escaping changes.
  std::string link = "dbs/" + s_.database + "/colls/" + s_.container;
  // One string serves both the header and the signature. The service recomputes the signature from
  // the header, so formatting the time twice could straddle a second and make the two disagree.
  std::string date = HTTPDate(s_.clock->WallNow());
  h.Set("X-Ms-Date", date);
  h.Set("X-Ms-Version", kAPIVersion);
  if (!s_.key.empty()) {
    h.Set("Authorization", MasterKeyAuthorization(s_.key, "POST", "docs", link, date));
  } else if (s_.token) {
    // The token source is asked on every request and nothing is kept here, so any caching or
    // renewal is its own business. A failure returns before anything is sent.
    Result<std::string> tok = co_await s_.token->Token(ctx);
    if (!tok.ok()) co_return tok.error();
    h.Set("Authorization", Escape("type=aad&ver=1.0&sig=" + *tok));
  }
  vt::xhttp::Request req;
  req.method = "POST";
  req.url = s_.origin + "/dbs/" + Escape(s_.database) + "/colls/" + Escape(s_.container) + "/docs";
  req.header = std::move(h);
  req.body = std::move(body);
  // The timeout bounds the HTTP exchange alone. Fetching the token above runs under the caller's
  // context.
  std::pair<Context, vt::core::CancelFunc> bounded = vt::core::WithTimeout(ctx, s_.request_timeout);
  auto sent = s_.http->Do(bounded.first, std::move(req));
  Result<vt::xhttp::Response> resp = co_await std::move(sent);
  // Cancels the bounded context once the answer is in. Moved above the co_await, this would cancel
  // the request while it is still running.
  bounded.second();
  co_return resp;
}

namespace {

// Builds the error for an answer whose status the caller does not accept. A 401 with code
// Unauthorized and message "bad signature" gives "QueryItems: status 401 Unauthorized: bad
// signature". A body that is not a JSON object, such as a proxy's HTML page, leaves code and
// message empty, so the text then has only the operation and the status.
Error ServiceError(const char* op, const vt::xhttp::Response& r) {
  std::string code, message;
  Result<svc::Value> v = svc::Value::FromJSON(r.body);
  if (v.ok() && v->GetType() == svc::Value::Type::kObject) {
    code = v->Get("code").value_or(svc::Value()).GetString().value_or("");
    message = v->Get("message").value_or(svc::Value()).GetString().value_or("");
  }
  std::string text = vt::core::Sprintf("%s: status %d %s", op, r.status, code);
  // Keeps the first line of the message. Without a line break, find returns npos and substr takes
  // the whole text.
  if (!message.empty()) text += ": " + message.substr(0, message.find('\n'));
  // Status and code also travel as a typed payload, so callers can react to them without parsing
  // the text.
  return Error::WithPayload(std::move(text), std::make_shared<ResponseError>(r.status, code));
}

}  // namespace

// Posts a rendered operations array for one partition and parses one result per element of the
// answer, in the answer's order. An error means that no usable answer was obtained. A batch the
// service turned down is returned as a normal BatchResponse with success false, so that callers
// can read the status of each operation.
Task<Result<BatchResponse>> ContainerClient::ExecuteBatch(Context ctx, PartitionKey pk,
                                                          std::string ops, bool content_response) {
  vt::xhttp::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("X-Ms-Cosmos-Is-Batch-Request", "True");
  h.Set("X-Ms-Cosmos-Batch-Atomic", "True");
  // The header takes a JSON array even for a single key, hence the brackets around the serialised
  // value.
  h.Set("X-Ms-Documentdb-Partitionkey", "[" + pk.json + "]");
  // Asks the service to leave the written documents out of its answer, which saves bandwidth when
  // the caller will not read them.
  if (!content_response) h.Set("Prefer", "return=minimal");
  Result<vt::xhttp::Response> resp = co_await Post(ctx, std::move(h), std::move(ops));
  if (!resp.ok()) co_return resp.error();
  // An answer can have a status and headers and still fail while its body is read. Checking this
  // first keeps a cut-off body from being reported as bad JSON or as a service error.
  if (resp->body_error) co_return resp->body_error;
  // 200 and 207 both carry a result array and go on to the parser: 207 means that the operations
  // have differing statuses, as when one was refused. Any other status has an error object for a
  // body.
  if (resp->status != 200 && resp->status != 207) co_return ServiceError("ExecuteBatch", *resp);
  Result<svc::Value> v = svc::Value::FromJSON(resp->body);
  if (!v.ok()) co_return vt::core::Errorf("ExecuteBatch: the answer is not JSON: %v", v.error());
  if (v->GetType() != svc::Value::Type::kArray) {
    co_return Error("ExecuteBatch: the answer is not an array of operation results");
  }
  BatchResponse out;
  out.activity_id = resp->header.Get("X-Ms-Activity-Id");
  out.charge = Float(resp->header.Get("X-Ms-Request-Charge"));
  // Only a starting value: the loop below turns it false when an element reports 400 or more, even
  // under an overall 200.
  out.success = resp->status == 200;
  for (size_t i = 0; i < v->Len(); ++i) {
    svc::Value item = *v->At(i);
    BatchResult r;
    // A missing or mistyped statusCode reads as 0, and the charge below likewise, so one odd
    // element does not discard the rest of the answer.
    r.status =
        static_cast<int32_t>(item.Get("statusCode").value_or(svc::Value()).GetInt().value_or(0));
    r.charge = static_cast<float>(
        item.Get("requestCharge").value_or(svc::Value()).GetFloat().value_or(0.0));
    std::optional<svc::Value> body = item.Get("resourceBody");
    // The body is left as default-constructed when the service sent none or null, which is usual
    // for a Delete and for minimal answers.
    if (body && !body->IsNull()) {
      Result<std::string> text = body->ToJSON();
      if (text.ok()) r.body = std::move(*text);
    }
    if (r.status >= 400) out.success = false;
    out.results.push_back(std::move(r));
  }
  co_return out;
}

// Fetches one page of a query. The caller holds the paging state: it passes the continuation of
// the previous page, or an empty one for the first, and the query body has to stay the same from
// page to page. An empty continuation in the returned page means there is nothing after it.
Task<Result<QueryPage>> ContainerClient::QueryItems(Context ctx, PartitionKey pk,
                                                    std::string query_json, int32_t max_items,
                                                    std::string continuation) {
  vt::xhttp::Header h;
  h.Set("Content-Type", "application/query+json");
  h.Set("X-Ms-Documentdb-Isquery", "True");
  h.Set("X-Ms-Documentdb-Partitionkey", "[" + pk.json + "]");
  // A value of -1 is sent as it is and leaves the page size to the service.
  h.Set("X-Ms-Max-Item-Count", std::to_string(max_items));
  if (!continuation.empty()) h.Set("X-Ms-Continuation", continuation);
  Result<vt::xhttp::Response> resp = co_await Post(ctx, std::move(h), std::move(query_json));
  if (!resp.ok()) co_return resp.error();
  if (resp->body_error) co_return resp->body_error;
  if (resp->status != 200) co_return ServiceError("QueryItems", *resp);
  Result<svc::Value> v = svc::Value::FromJSON(resp->body);
  if (!v.ok()) co_return vt::core::Errorf("QueryItems: the answer is not JSON: %v", v.error());
  QueryPage page;
  page.activity_id = resp->header.Get("X-Ms-Activity-Id");
  page.charge = Float(resp->header.Get("X-Ms-Request-Charge"));
  page.continuation = resp->header.Get("X-Ms-Continuation");
  std::optional<svc::Value> docs = v->Get("Documents");
  // Documents of the wrong type are an error, while absent ones give an empty page that still
  // carries its charge and continuation.
  if (docs && docs->GetType() != svc::Value::Type::kArray) {
    co_return Error("QueryItems: the answer's Documents are not an array");
  }
  for (size_t i = 0; docs && i < docs->Len(); ++i) {
    Result<std::string> text = docs->At(i)->ToJSON();
    // One item that cannot be serialised fails the whole page, so no document is dropped silently.
    if (!text.ok()) co_return text.error();
    page.items.push_back(std::move(*text));
  }
  co_return page;
}

// ---- fields and settings ----

std::vector<svc::ConfigField> ContainerClientConfigFields() {
  // Each connection field is optional by itself. That an endpoint or a connection string is needed
  // is stated in kCommonLint and enforced in ContainerClientFromParsed, which also settles which
  // one wins.
  return {
      svc::NewStringField("endpoint").Description("CosmosDB endpoint.").Optional(),
      svc::NewStringField("account_key").Description("Account key.").Optional().Secret(),
      svc::NewStringField("connection_string")
          .Description("Connection string.")
          .Optional()
          .Secret(),
      svc::NewStringField("database").Description("Database."),
      svc::NewStringField("container").Description("Container."),
  };
}

svc::ConfigField PartitionKeysField(bool for_input) {
  (void)for_input;
  return svc::NewTarquishField("partition_keys_map")
      .Description(
          "A mapping that evaluates to a single partition key value or an array of "
          "partition key values of type string, integer or boolean. Currently, "
          "hierarchical partition keys are not supported so only one value may be "
          "provided.");
}

// Fields shared by the output and the processor. The processor passes true for with_read; the
// output passes false, because it has nowhere to deliver a document it has read.
// CRUDConfigFromParsed reads these fields by name and keeps its own lists of the operation names,
// so a new operation has to be added in both places.
std::vector<svc::ConfigField> CRUDFields(bool with_read) {
  std::map<std::string, std::string> ops = {{"Create", "Create operation."},
                                            {"Delete", "Delete operation."},
                                            {"Patch", "Patch operation."},
                                            {"Replace", "Replace operation."},
                                            {"Upsert", "Upsert operation."}};
  if (with_read) ops["Read"] = "Read operation.";
  return {
      svc::NewStringAnnotatedEnumField("operation", ops)
          .Description("Operation.")
          .Default("Create"),
      svc::NewObjectListField(
          "patch_operations",
          {svc::NewStringAnnotatedEnumField("operation",
                                            {{"Add", "Add patch operation."},
                                             {"Increment", "Increment patch operation."},
                                             {"Remove", "Remove patch operation."},
                                             {"Replace", "Replace patch operation."},
                                             {"Set", "Set patch operation."}})
               .Description("Operation.")
               .Default("Add"),
           svc::NewInterpolatedStringField("path").Description("Path."),
           svc::NewTarquishField("value_map")
               .Description("A mapping that evaluates to a value of any type that is supported "
                            "by CosmosDB.")
               .Optional()})
          .Description("Patch operations to be performed when `operation: Patch` .")
          .Optional()
          .Advanced(),
      svc::NewInterpolatedStringField("patch_condition")
          .Description("Patch operation condition.")
          .Optional()
          .Advanced(),
      svc::NewBoolField("auto_id")
          .Description("Automatically set the item `id` field to a random UUID v4. If the `id` "
                       "field is already set, then it will not be overwritten. Setting this to "
                       "`false` can improve performance, since the messages will not have to be "
                       "parsed.")
          .Default(true)
          .Advanced(),
      svc::NewInterpolatedStringField("item_id")
          .Description("ID of item to replace or delete. Only used by the Replace and Delete "
                       "operations")
          .Optional(),
  };
}

// Chooses address and credentials in a fixed order. An endpoint wins over a connection string,
// which is then ignored; with an endpoint, a decoded account key is used if there is one, and
// otherwise the default Azure credential. A connection string has to bring its own key. No request
// is made to the database here, so a wrong key or name shows up only with the first batch or
// query.
Result<std::shared_ptr<ContainerClient>> ContainerClientFromParsed(const svc::ParsedConfig& conf,
                                                                   const EnvLookup& env) {
  std::string endpoint, key_text, cs;
  if (conf.Contains({"endpoint"})) {
    VT_ASSIGN_OR_RETURN(endpoint, conf.FieldString({"endpoint"}));
  }
  std::string key;
  if (conf.Contains({"account_key"})) {
    VT_ASSIGN_OR_RETURN(key_text, conf.FieldString({"account_key"}));
    // Decoded even when the connection string ends up being used, so a malformed account_key fails
    // the configuration in either case.
    Result<std::string> k = vt::blob::Base64Decode(key_text);
    if (!k.ok()) {
      // The message uses fixed text in place of the decoder's error or the value, which keeps the
      // key out of logs.
      return vt::core::Errorf("failed to deserialise %s: %s", "account_key", "illegal base64 data");
    }
    key = *k;
  }
  if (conf.Contains({"connection_string"})) {
    VT_ASSIGN_OR_RETURN(cs, conf.FieldString({"connection_string"}));
  }
  ContainerClient::Settings s;
  // The endpoint comes from the component's configuration: under the stream's address guard it
  // reaches no local or metadata address.
  s.http = GuardedClient(svc::ClientAddressGuard(conf));
  std::string address;
  if (!endpoint.empty()) {
    address = endpoint;
    if (!key.empty()) {
      s.key = key;
    } else {
      // Trailing slashes are removed so that the scope has exactly one slash before .default,
      // however the endpoint was written.
      std::string scope = endpoint;
      while (!scope.empty() && scope.back() == '/') scope.pop_back();
      Result<std::shared_ptr<TokenSource>> tok =
          DefaultCredential(scope + "/.default", nullptr, env, s.clock);
      if (!tok.ok())
        return vt::core::Errorf("error getting default Azure credentials: %s", tok.error());
      s.token = *tok;
    }
  } else if (!cs.empty()) {
    // The parts are looked up by lower-case names. One that is missing reads as empty text through
    // operator[], and the check below turns that into an error.
    std::map<std::string, std::string> parts = ConnectionStringParts(cs);
    address = parts["accountendpoint"];
    Result<std::string> k = vt::blob::Base64Decode(parts["accountkey"]);
    if (address.empty() || parts["accountkey"].empty() || !k.ok()) {
      return vt::core::Errorf(
          "failed to create client: %s",
          "the connection string needs AccountEndpoint and a base64 AccountKey");
    }
    s.key = *k;
  } else {
    return vt::core::Errorf("either %s or %s must be set", "endpoint", "connection_string");
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  // By now the trailing slashes are gone, since Post appends a path that begins with one. The
  // scheme has to be written in lower case, because the comparison is exact.
  if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) {
    return vt::core::Errorf("failed to create client: %s",
                            "the endpoint is not an http(s) address");
  }
  s.origin = address;
  VT_ASSIGN_OR_RETURN(s.database, conf.FieldString({"database"}));
  VT_ASSIGN_OR_RETURN(s.container, conf.FieldString({"container"}));
  // An empty name would leave an empty segment in the resource path, so it is refused here and not
  // at the first request.
  if (s.database.empty() || s.container.empty()) {
    return vt::core::Errorf("failed to create container client: %s",
                            "database and container must not be empty");
  }
  return std::make_shared<ContainerClient>(std::move(s));
}

// Reads the operation settings shared by the output and the processor and checks the operation
// names again, whatever linting did before. Read is accepted here because the processor supports
// it; newCosmosDBWriterFromParsed refuses it for the output.
Result<CRUDConfig> CRUDConfigFromParsed(const svc::ParsedConfig& conf) {
  CRUDConfig c;
  VT_ASSIGN_OR_RETURN(c.partition_keys, svc::FieldTarquish(conf, {"partition_keys_map"}));
  VT_ASSIGN_OR_RETURN(c.auto_id, conf.FieldBool({"auto_id"}));
  if (conf.Contains({"item_id"})) {
    VT_ASSIGN_OR_RETURN(svc::InterpolatedString id,
                        svc::FieldInterpolatedString(conf, {"item_id"}));
    c.item_id = std::move(id);
  }
  VT_ASSIGN_OR_RETURN(c.operation, conf.FieldString({"operation"}));
  static const char* ops[] = {"Create", "Read", "Patch", "Delete", "Upsert", "Replace"};
  if (std::find(std::begin(ops), std::end(ops), c.operation) == std::end(ops)) {
    return vt::core::Errorf("unrecognised %s: %s", "operation", c.operation);
  }
  // The patch fields are read for Patch alone. With any other operation they are neither parsed
  // nor checked here.
  if (c.operation != "Patch") return c;
  if (conf.Contains({"patch_condition"})) {
    VT_ASSIGN_OR_RETURN(svc::InterpolatedString cond,
                        svc::FieldInterpolatedString(conf, {"patch_condition"}));
    c.patch_condition = std::move(cond);
  }
  VT_ASSIGN_OR_RETURN(std::vector<svc::ParsedConfig> items,
                      conf.FieldObjectList({"patch_operations"}));
  static const char* patch_ops[] = {"Add", "Increment", "Remove", "Replace", "Set"};
  for (const svc::ParsedConfig& item : items) {
    PatchOperation p;
    VT_ASSIGN_OR_RETURN(p.op, item.FieldString({"operation"}));
    if (std::find(std::begin(patch_ops), std::end(patch_ops), p.op) == std::end(patch_ops)) {
      return vt::core::Errorf("unrecognised %s: %s", "operation", p.op);
    }
    VT_ASSIGN_OR_RETURN(p.path, svc::FieldInterpolatedString(item, {"path"}));
    // Every step but Remove needs a value. A value_map given for Remove is still parsed, and
    // BatchOperations evaluates it but leaves it out of the step.
    if (item.Contains({"value_map"})) {
      VT_ASSIGN_OR_RETURN(p.value, svc::FieldTarquish(item, {"value_map"}));
    } else if (p.op != "Remove") {
      return vt::core::Errorf("the %s field must be set when the patch operation is not %s",
                              "value_map", "Remove");
    }
    // The configured order is kept, because the service applies the steps one after another and a
    // later step can depend on an earlier one.
    c.patch_operations.push_back(std::move(p));
  }
  return c;
}

namespace {

// The partition key a mapping result names: one value, or an array of exactly one.
Result<PartitionKey> PartitionKeyOf(const std::optional<svc::Value>& v) {
  if (v && v->GetType() == svc::Value::Type::kArray) {
    // An empty array is refused just like one with two keys. Only one level is unwrapped: an array
    // within the array goes on to GetTypedPartitionKeyValue and fails there as an unsupported
    // type.
    if (v->Len() != 1) return Error("only one partition key is supported");
    return GetTypedPartitionKeyValue(v->At(0));
  }
  return GetTypedPartitionKeyValue(v);
}

// The operations of the batch as the JSON array the service takes, or the first failure.
Result<std::string> BatchOperations(const svc::MessageBatch& b, const CRUDConfig& conf,
                                    PartitionKey& pk) {
  // Checked before any mapping runs. An oversized batch is not split, since two requests would no
  // longer succeed or fail as one.
  if (static_cast<int>(b.size()) > kMaxBatch) {
    return vt::core::Errorf(
        "current batch has %d messages, but the CosmosDB transactional batch limit is %d", b.size(),
        kMaxBatch);
  }
  svc::MessageBatchTarquishExecutor keys = b.TarquishExecutor(*conf.partition_keys);
  // For an empty batch the loop still runs once, with index 0, so the key mapping is evaluated and
  // pk is set; the function then returns an empty array.
  for (size_t i = 0; i < std::max<size_t>(b.size(), 1); ++i) {
    Result<std::optional<svc::Value>> kv = keys.QueryValue(static_cast<int64_t>(i));
    if (!kv.ok())
      return vt::core::Errorf("failed to evaluate partition key values: %s", kv.error());
    VT_ASSIGN_OR_RETURN(PartitionKey k, PartitionKeyOf(*kv));
    // The first message sets the key and the others are compared with it as JSON text. The text
    // "1" and the number 1 therefore count as different partitions.
    if (i == 0) {
      pk = k;
    } else if (k.json != pk.json) {
      // One batch is one partition: a message of another would be written under the wrong key.
      return vt::core::Errorf("message %d has partition key %s, but the batch has %s", i, k.json,
                              pk.json);
    }
  }
  std::optional<svc::MessageBatchInterpolationExecutor> itemID;
  if (conf.item_id) itemID.emplace(b.InterpolationExecutor(*conf.item_id));
  // One slot per patch step in the configured order, so that patchValues[n] belongs to
  // patch_operations[n]. A step without a value_map keeps an empty slot, as skipping it would
  // shift the values of the steps after it.
  std::vector<std::optional<svc::MessageBatchTarquishExecutor>> patchValues;
  patchValues.reserve(conf.patch_operations.size());
  for (const PatchOperation& p : conf.patch_operations) {
    patchValues.emplace_back();
    if (p.value) patchValues.back().emplace(b.TarquishExecutor(*p.value));
  }
  std::string ops = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    const svc::Message& m = b[i];
    std::string body;
    // Only Create with auto_id parses the message and writes it out again. The other cases use the
    // message bytes unchanged, which is why Upsert and Replace documents have to bring their own
    // id.
    if (conf.operation == "Create" && conf.auto_id) {
      Result<svc::Value> v = m.AsStructured();
      if (!v.ok()) return vt::core::Errorf("failed to get message bytes: %s", v.error());
      if (v->GetType() != svc::Value::Type::kObject) {
        return vt::core::Errorf("message must contain an object, got %s instead", TypeName(*v));
      }
      svc::Value doc = *v;
      // An id that is already present is kept. A generated one is new on each call, so a batch
      // sent again after a failure gets other ids than before.
      if (!doc.Get("id")) {
        VT_RETURN_IF_ERROR(doc.Set("id", svc::Value::String(vt::ids::NewRandomUUIDString())));
      }
      Result<std::string> text = doc.ToJSON();
      if (!text.ok())
        return vt::core::Errorf("failed to marshal message to json: %s", text.error());
      body = std::move(*text);
    } else {
      // For Read, Delete and Patch this text is not sent, so it is not checked either and the
      // message may hold anything.
      body = std::string(m.AsBytes());
      // The bytes go into the request as they are, so they must be one JSON document: anything
      // else would end this operation early and could add operations of its own to the batch.
      if (conf.operation == "Create" || conf.operation == "Upsert" || conf.operation == "Replace") {
        Result<svc::Value> doc = svc::Value::FromJSON(body);
        if (!doc.ok()) {
          return vt::core::Errorf("message %d is not a JSON document: %s", i, doc.error());
        }
      }
    }
    std::string id;
    // Evaluated for each message by its index, so one item_id expression can give every operation
    // its own id.
    if (itemID) {
      Result<std::string> r = itemID->TryString(static_cast<int64_t>(i));
      if (!r.ok()) return vt::core::Errorf("failed to evaluate item id: %s", r.error());
      id = *r;
    }
    // The partition key is a JSON array held inside a string, so it is quoted a second time. With
    // the key "reef" and the id 7, a Delete becomes
    // {"operationType":"Delete","partitionKey":"[\"reef\"]","id":"7"}. The closing brace is added
    // at the end of the loop, after the optional members.
    std::string op = "{\"operationType\":" + Quoted(conf.operation) +
                     ",\"partitionKey\":" + Quoted("[" + pk.json + "]");
    const std::string& o = conf.operation;
    // Create and Upsert have no id beside the operation because theirs is inside the document.
    // Replace sends both: the id names the document to replace, and the body is what replaces it.
    if (o == "Read" || o == "Delete" || o == "Replace" || o == "Patch")
      op += ",\"id\":" + Quoted(id);
    if (o == "Create" || o == "Upsert" || o == "Replace") op += ",\"resourceBody\":" + body;
    if (o == "Patch") {
      std::string cond;
      if (conf.patch_condition) {
        // The condition is interpolated once per message, so it can refer to that message's own
        // values. If it comes out empty, it is left out of the request below.
        Result<std::string> r = conf.patch_condition->TryString(m);
        if (!r.ok()) return vt::core::Errorf("failed to get patch condition: %s", r.error());
        cond = *r;
      }
      std::string steps = "[";
      // Path and value are evaluated anew for every message, so the same configured steps can
      // touch different fields in different documents.
      for (size_t n = 0; n < conf.patch_operations.size(); ++n) {
        const PatchOperation& p = conf.patch_operations[n];
        Result<std::string> path = p.path.TryString(m);
        if (!path.ok()) return vt::core::Errorf("failed to get patch path: %s", path.error());
        std::optional<svc::Value> value;
        // The mapping may also yield no value at all. Increment refuses that below, while the
        // other operations then send their step without a value member.
        if (patchValues[n]) {
          Result<std::optional<svc::Value>> r = patchValues[n]->QueryValue(static_cast<int64_t>(i));
          if (!r.ok()) return vt::core::Errorf("failed to evaluate patch value: %s", r.error());
          value = *r;
        }
        // The service's name for Increment is incr; the others are the configured names in lower
        // case, such as add for Add.
        std::string name = p.op == "Increment" ? "incr" : Lower(p.op);
        std::string step = "{\"op\":" + Quoted(name) + ",\"path\":" + Quoted(*path);
        if (p.op == "Increment") {
          // Only an integer is accepted, so a mapping that yields 1.0 as a float fails with "got
          // float64". An accepted 2 on the path /n gives {"op":"incr","path":"/n","value":2}.
          if (!value || value->GetType() != svc::Value::Type::kInt) {
            return vt::core::Errorf("expected patch value to be int64, got %s",
                                    value ? TypeName(*value) : "<nil>");
          }
          step += ",\"value\":" + std::to_string(*value->GetInt());
        } else if (p.op != "Remove" && value) {
          Result<std::string> text = value->ToJSON();
          if (!text.ok())
            return vt::core::Errorf("failed to evaluate patch value: %s", text.error());
          step += ",\"value\":" + *text;
        }
        // The text starts as a single bracket, so a size above 1 means that an earlier step is
        // already there and a comma is due.
        steps += (steps.size() > 1 ? "," : "") + step + "}";
      }
      steps += "]";
      op += ",\"resourceBody\":{\"operations\":" + steps;
      if (!cond.empty()) op += ",\"condition\":" + Quoted(cond);
      op += "}";
    }
    ops += (i ? "," : "") + op + "}";
  }
  return ops + "]";
}

}  // namespace

// Renders the batch and sends it; if rendering fails, nothing has been sent. conf is a reference
// held across a suspension, so it has to outlive the returned task: Writer and Processor pass
// their own member and must stay alive until the task is done. The client is held through a
// shared_ptr of the task's own. A result with success false still comes back as a value, which
// callers have to test separately from ok().
Task<Result<BatchResponse>> ExecMessageBatch(Context ctx, svc::MessageBatch b,
                                             std::shared_ptr<ContainerClient> client,
                                             const CRUDConfig& conf, bool content_response) {
  PartitionKey pk;
  Result<std::string> ops = BatchOperations(b, conf, pk);
  if (!ops.ok()) co_return ops.error();
  Result<BatchResponse> r =
      co_await client->ExecuteBatch(ctx, pk, std::move(*ops), content_response);
  // A rejection reaches each message through its own result: one missing would let that message
  // pass for written.
  if (r.ok() && !r->success && r->results.size() < b.size()) {
    co_return vt::core::Errorf(
        "the service rejected the batch but answered for %d of its %d operations",
        r->results.size(), b.size());
  }
  co_return r;
}

// ---- components ----

namespace {

const char* kCredentialsDocs =
    "\n\n## Credentials\n\nYou can use one of the following authentication mechanisms:\n\n"
    "- Set the `endpoint` field and the `account_key` field\n"
    "- Set only the `endpoint` field to use the default Azure credential (a client secret from "
    "the environment, then managed identity)\n"
    "- Set the `connection_string` field\n";
const char* kMetadataDocs =
    "\n\n## Metadata\n\nThis component adds the following metadata fields to each message:\n"
    "```\n- activity_id\n- request_charge\n```\n\nYou can access these metadata fields using "
    "function interpolation.";
const char* kBatchingDocs =
    "\n\n## Batching\n\nCosmosDB limits the maximum batch size to 100 messages and the payload "
    "must not exceed 2MB.";
const char* kEmulatorDocs =
    "\n\n## CosmosDB Emulator\n\nThe Linux CosmosDB emulator runs in a container publishing "
    "port 8081, with its partition count set to 10 and data persistence off; a larger "
    "partition count makes it start more slowly. A local reverse proxy in front of it avoids "
    "installing its self-signed certificate: the explorer and the endpoint are then reached "
    "over plain HTTP on port 8080.";
// Starts the lint result as an empty list. kCRUDLint only appends to that list, so in a joined
// rule this text has to come first.
const char* kCommonLint =
    "root = []\n"
    "root = if this.endpoint.or(\"\") == \"\" && this.connection_string.or(\"\") == \"\" { "
    "root.append(\"Either `endpoint` or `connection_string` must be set.\") }\n";
// Repeats the field defaults, Create for the operation and Add for a patch step, for
// configurations that leave them out. If a default changes in CRUDFields, it has to change here as
// well.
const char* kCRUDLint =
    "let op = this.operation.or(\"Create\")\n"
    "let has_ops = this.patch_operations.or([]).length() > 0\n"
    "root = if this.item_id.or(\"\") == \"\" && [\"Replace\", \"Delete\", \"Read\", "
    "\"Patch\"].contains($op) { root.append(\"The `item_id` field must be set for Replace, "
    "Delete, Read and Patch operations.\") }\n"
    "root = if $op == \"Patch\" && !$has_ops { root.append(\"At least one `patch_operations` "
    "must be set when `operation: Patch`.\") }\n"
    "root = if this.patch_condition.or(\"\") != \"\" && (!$has_ops || $op != \"Patch\") { "
    "root.append(\"The `patch_condition`  field only applies to `Patch` operations and it "
    "requires one or more `patch_operations`.\") }\n"
    "root = if $op == \"Patch\" && this.patch_operations.or([]).any(o -> o.operation.or(\"Add\") "
    "!= \"Remove\" && o.value_map.or(\"\") == \"\") { root.append(\"The `patch_operations` "
    "`value_map` field must be set when `operation` is not `Remove`.\") }\n"
    "root = if $op == \"Patch\" && this.patch_operations.or([]).any(o -> o.operation.or(\"Add\") "
    "== \"Remove\" && o.value_map.or(\"\") != \"\") { root.append(\"The `patch_operations` "
    "`value_map` field must not be set when `operation` is `Remove`.\") }\n";

// A query leaves nothing to confirm or roll back at the service, so this accepts success and
// failure alike. Delivering a refused batch again is left to the wrapper added in
// RegisterCosmosDB.
svc::AckFunc NoopAck() {
  return [](Context, Error) -> Task<Error> { co_return Error(); };
}

// The metadata names are part of what users see: kMetadataDocs lists them and configurations refer
// to them.
void SetResultMeta(svc::Message& m, const std::string& activity, float charge) {
  m.MetaSetMut("activity_id", svc::Value::String(activity));
  m.MetaSetMut("request_charge", svc::Value::Float(static_cast<double>(charge)));
}

// Pages through one query in one partition, with one message batch per page. The position is just
// the last continuation plus two flags. With 3 items and pages of 2, the first read gives two
// messages and stores a continuation, the second gives one message and clears it, and the third
// reports the end of input.
class Reader final : public svc::BatchInput {
 public:
  Reader(std::shared_ptr<ContainerClient> client, PartitionKey pk, std::string query_json,
         int32_t max_items)
      : client_(std::move(client)),
        pk_(std::move(pk)),
        query_(std::move(query_json)),
        max_items_(max_items) {}

  // Nothing is opened ahead of time, so a wrong address or key shows up with the first ReadBatch.
  // The paging position is not reset here: a new Connect goes on where reading stopped.
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }

  Task<Result<svc::BatchReadResult>> ReadBatch(Context ctx) override {
    if (stalled_) {
      co_return Error(
          "failed to get next page of query response: the service answered a continuation with "
          "the same continuation, so the query would repeat its page for ever");
    }
    // The continuation is empty both before the first page and after the last, and fetched_ tells
    // the two apart.
    if (fetched_ && continuation_.empty()) co_return svc::ErrEndOfInput();
    Result<QueryPage> page =
        co_await client_->QueryItems(ctx, pk_, query_, max_items_, continuation_);
    // Returns before the paging state changes, so the next call asks for the same page again.
    if (!page.ok()) {
      co_return vt::core::Errorf("failed to get next page of query response: %s", page.error());
    }
    // Compared before continuation_ is overwritten, as otherwise the two would always match. The
    // page just received is still delivered, and the error comes with the next call and every one
    // after it, because nothing clears the flag.
    stalled_ = !continuation_.empty() && page->continuation == continuation_;
    fetched_ = true;
    continuation_ = page->continuation;
    svc::BatchReadResult out;
    for (std::string& item : page->items) {
      svc::Message m = svc::NewMessage(std::move(item));
      // Every message carries the charge of the whole page: two messages from a page that cost 2.5
      // both say 2.5, so adding them up counts the page twice.
      SetResultMeta(m, page->activity_id, page->charge);
      out.batch.push_back(std::move(m));
    }
    // Set for an empty page too, so the batch always has an acknowledgement function to call.
    out.ack = NoopAck();
    co_return out;
  }

 private:
  std::shared_ptr<ContainerClient> client_;
  PartitionKey pk_;
  std::string query_;
  int32_t max_items_;
  // Set once a page has arrived, and never cleared.
  bool fetched_ = false;
  bool stalled_ = false;
  std::string continuation_;
};

// Writes each message batch as one transaction and reports a single outcome for all of it. It
// keeps no state between batches beyond what its constructor was given.
class Writer final : public svc::BatchOutput {
 public:
  Writer(svc::Logger log, CRUDConfig conf, std::shared_ptr<ContainerClient> client)
      : log_(std::move(log)), conf_(std::move(conf)), client_(std::move(client)) {}

  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }

  Task<Error> WriteBatch(Context ctx, svc::MessageBatch b) override {
    // The last argument asks for minimal answers, since an output has no use for the stored
    // documents.
    Result<BatchResponse> r = co_await ExecMessageBatch(ctx, std::move(b), client_, conf_, false);
    if (!r.ok()) co_return vt::core::Errorf("failed to execute transactional batch: %s", r.error());
    log_.Debugf("Transactional batch executed successfully. ActivityID %s consumed %f RU",
                r->activity_id, static_cast<double>(r->charge));
    if (r->success) co_return Error();
    // Logs the status of each element, because the one returned error cannot tell which was at
    // fault. In an atomic batch the operations that were fine are typically listed as 424, next to
    // the real cause such as 409.
    for (size_t i = 0; i < r->results.size(); ++i) {
      log_.Errorf("Rejected batch element %d with status: %d", i, r->results[i].status);
    }
    // One error stands for the entire batch. That fits the transaction: when one operation is
    // refused, none of the others has been written.
    co_return Error("failed to write message batch");
  }

 private:
  svc::Logger log_;
  CRUDConfig conf_;
  std::shared_ptr<ContainerClient> client_;
};

// Runs each batch as one transaction and passes the messages on with the results attached. A
// failed request and a rejected batch end differently: the first is returned as an error for the
// whole call, the second as an error on the individual messages.
class Processor final : public svc::BatchProcessor {
 public:
  Processor(svc::Logger log, CRUDConfig conf, bool content, std::shared_ptr<ContainerClient> client)
      : log_(std::move(log)),
        conf_(std::move(conf)),
        content_(content),
        client_(std::move(client)) {}

  Task<Error> Close(Context) override { co_return Error(); }

  Task<Result<std::vector<svc::MessageBatch>>> ProcessBatch(Context ctx,
                                                            svc::MessageBatch b) override {
    // Passes a copy of the batch, unlike Writer, because b is needed again below to build the
    // output.
    Result<BatchResponse> r = co_await ExecMessageBatch(ctx, b, client_, conf_, content_);
    if (!r.ok()) co_return vt::core::Errorf("failed to execute transactional batch: %s", r.error());
    log_.Debugf("Transactional batch executed successfully. ActivityID %s consumed %f RU",
                r->activity_id, static_cast<double>(r->charge));
    svc::MessageBatch out = b.Copy();
    // The results are matched to messages by position, as BatchOperations writes one operation per
    // message in batch order. The double bound guards against an answer longer or shorter than the
    // batch.
    for (size_t i = 0; i < r->results.size() && i < out.size(); ++i) {
      const BatchResult& res = r->results[i];
      // Every message of a rejected batch is marked, including those whose own operation was fine,
      // since none of them was written. ExecMessageBatch has already made sure that there is a
      // result for each.
      if (!r->success) {
        out[i].SetError(
            vt::core::Errorf("rejected batch element %d with status: %d", i, res.status));
      } else if (conf_.operation == "Read" || content_) {
        // For Read the document is the point of the call, so it replaces the content whatever the
        // setting says. When a write does not ask for content, the message keeps what it came in
        // with.
        out[i].SetBytes(res.body);
      }
      // This is the charge of the single operation, not of the whole batch, which only appears in
      // the debug log.
      SetResultMeta(out[i], r->activity_id, res.charge);
    }
    std::vector<svc::MessageBatch> batches;
    batches.push_back(std::move(out));
    co_return batches;
  }

 private:
  svc::Logger log_;
  CRUDConfig conf_;
  // Has two effects: it decides whether the service is asked for full answers, and whether those
  // answers replace the message content.
  bool content_;
  std::shared_ptr<ContainerClient> client_;
};

// The part of the specification shared by all three components: category, version, footnotes and
// the connection fields. Each component adds its own fields to the copy it gets.
svc::ConfigSpec CommonSpec() {
  svc::ConfigSpec spec;
  spec.Categories({"Azure"}).Version("1.0.0").Footnotes(kEmulatorDocs);
  for (const svc::ConfigField& f : ContainerClientConfigFields()) spec.Field(f);
  return spec;
}

// The Cosmos DB emulator's published key, for the examples only.
constexpr const char* kEmulatorKeyExample =
    "C2y6yDjf5/R+ob0N8A7Cgv30VRDJIWEHLM+4QDU5DE2nQ9nDuVTqobD4b8mGGyPMbIZnqyMsEcaGQy67XIw/Jw==";

// The lines of an example naming the emulator behind a local proxy, indented by in.
std::string ExampleTarget(const std::string& in, const std::string& db) {
  return in + "endpoint: http://localhost:8080\n" + in + "account_key: " + kEmulatorKeyExample +
         "\n" + in + "database: " + db + "\n" + in + "container: blobfish\n";
}

// The three patch steps of the examples.
std::string ExamplePatchSteps(const std::string& in, const std::string& diet) {
  return in + "patch_operations:\n" + in + "  - operation: Add\n" + in + "    path: /diet\n" + in +
         "    value_map: " + diet + "\n" + in + "  - operation: Remove\n" + in +
         "    path: /tags/0\n" + in + "  - operation: Add\n" + in + "    path: /tags/-\n" + in +
         "    value_map: root = \"Psychrolutes marcidus\"\n";
}

const char* kWriteIntro =
    "When creating documents, each message must have the `id` property (case-sensitive) set "
    "(or use `auto_id: true`). It is the unique name that identifies the document, that is, no "
    "two documents share the same `id` within a logical partition. The `id` field must not "
    "exceed 255 characters. The partition key must resolve to the same value(s) across the "
    "entire message batch.";

}  // namespace

svc::ConfigSpec cosmosDBInputSpec() {
  // Declares the fields that newCosmosDBReaderFromParsed and the retry toggle read by name, so a
  // field renamed here has to be renamed there too. The lint rule on batch_count has its
  // counterpart in that function, which checks the range again.
  svc::ConfigSpec spec = CommonSpec();
  spec.Summary(
          "Executes a SQL query against Azure CosmosDB and creates a batch of messages from "
          "each page of items.")
      .Description(std::string("## Cross-partition Queries\n\nCross-partition queries are "
                               "currently not supported, so the partition key value of every "
                               "query must be known in advance and given in the configuration.") +
                   kCredentialsDocs + kMetadataDocs)
      .LintRule(kCommonLint)
      .Example("Query container",
               "Execute a parametrized SQL query to select documents from a container.",
               "input:\n  azure_cosmosdb:\n" + ExampleTarget("    ", "blobbase") +
                   "    partition_keys_map: root = \"AbyssalPlain\"\n"
                   "    query: SELECT * FROM blobfish AS b WHERE b.species = @species\n"
                   "    args_mapping: |\n"
                   "      root = [\n"
                   "        { \"Name\": \"@species\", \"Value\": \"smooth-head\" },\n"
                   "      ]\n")
      .Field(PartitionKeysField(true))
      .Field(svc::NewStringField("query").Description("The query to execute"))
      .Field(svc::NewTarquishField("args_mapping")
                 .Description("A mapping that, for each message, creates a list of arguments to "
                              "use with the query.")
                 .Optional())
      .Field(svc::NewIntField("batch_count")
                 .Description("The maximum number of messages that should be accumulated into "
                              "each batch. Use '-1' specify dynamic page size.")
                 .Default(-1)
                 .Advanced()
                 .LintRule("root = if this < -1 || this == 0 || this > 2147483647 { [ "
                           "\"batch_count must be must be > 0 and smaller than 2147483647 or "
                           "-1.\" ] }"))
      .Field(svc::NewAutoRetryNacksToggleField());
  return spec;
}

svc::ConfigSpec cosmosDBOutputConfig() {
  // The two lint texts are joined with the common one first, because it creates the list that the
  // other appends to. The operation fields are added without Read.
  svc::ConfigSpec spec = CommonSpec();
  spec.Summary("Creates or updates messages as JSON documents in Azure CosmosDB.")
      .Description(std::string(kWriteIntro) + kCredentialsDocs + kBatchingDocs +
                   "\n\n## Performance\n\nThis output benefits from sending multiple messages "
                   "in flight in parallel (`max_in_flight`) and from sending messages in batches "
                   "(`batching`).")
      .LintRule(std::string(kCommonLint) + kCRUDLint)
      .Example("Create documents",
               "Create new documents in the `blobfish` container with partition key `/habitat`.",
               "output:\n  azure_cosmosdb:\n" + ExampleTarget("    ", "blobbase") +
                   "    partition_keys_map: root = this.habitat\n    operation: Create\n")
      .Example("Patch documents",
               "Execute the Patch operation on documents from the `blobfish` container.",
               "output:\n  azure_cosmosdb:\n" + ExampleTarget("    ", "testdb") +
                   "    partition_keys_map: root = this.habitat\n"
                   "    item_id: ${! json(\"id\") }\n    operation: Patch\n" +
                   ExamplePatchSteps("    ", "root = json(\"diet\")"))
      .Field(PartitionKeysField(false));
  for (const svc::ConfigField& f : CRUDFields(false)) spec.Field(f);
  spec.Field(svc::NewBatchPolicyField("batching"))
      .Field(svc::NewOutputMaxInFlightField().Description(
          "The maximum number of messages to have in flight at a given time. Increase this to "
          "improve throughput."));
  return spec;
}

svc::ConfigSpec cosmosDBProcessorConfig() {
  // Shares its operation fields and lint rules with the output, but offers Read as well and adds
  // the switch for returned content. In the example, the mapping empties the message and keeps
  // habitat and id as metadata, from which the patch then takes its key and item id.
  svc::ConfigSpec spec = CommonSpec();
  spec.Summary("Creates or updates messages as JSON documents in Azure CosmosDB.")
      .Description(std::string(kWriteIntro) + kCredentialsDocs + kMetadataDocs + kBatchingDocs)
      .LintRule(std::string(kCommonLint) + kCRUDLint)
      .Example("Patch documents", "Query documents from a container and patch them.",
               "input:\n  azure_cosmosdb:\n" + ExampleTarget("    ", "blobbase") +
                   "    partition_keys_map: root = \"AbyssalPlain\"\n"
                   "    query: SELECT * FROM blobfish\n"
                   "  processors:\n"
                   "    - mapping: |\n"
                   "        root = \"\"\n"
                   "        meta habitat = json(\"habitat\")\n"
                   "        meta id = this.id\n"
                   "    - azure_cosmosdb:\n" +
                   ExampleTarget("        ", "testdb") +
                   "        partition_keys_map: root = @habitat\n"
                   "        item_id: ${! meta(\"id\") }\n        operation: Patch\n" +
                   ExamplePatchSteps("        ", "root = \"krill\"") +
                   "        enable_content_response_on_write: true\n")
      .Field(PartitionKeysField(false));
  for (const svc::ConfigField& f : CRUDFields(true)) spec.Field(f);
  spec.Field(svc::NewBoolField("enable_content_response_on_write")
                 .Description("Enable content response on write operations. To save some "
                              "bandwidth, set this to false if you don't need to receive the "
                              "updated message(s) from the server, in which case the processor "
                              "will not modify the content of the messages which are fed into "
                              "it. Applies to every operation except Read.")
                 .Default(true)
                 .Advanced());
  return spec;
}

// Does all evaluation up front, so that Reader only has to send a finished body. A faulty mapping
// or parameter therefore fails when the component is built and not while it reads.
Result<std::shared_ptr<svc::BatchInput>> newCosmosDBReaderFromParsed(const svc::ParsedConfig& conf,
                                                                     const svc::Resources&) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<ContainerClient> client, ContainerClientFromParsed(conf));
  VT_ASSIGN_OR_RETURN(std::shared_ptr<pub::tarquish::Executor> keys,
                      svc::FieldTarquish(conf, {"partition_keys_map"}));
  // There is no message yet, so both mappings run against an empty batch. They have to produce
  // their values without message content, and those values stay fixed for the whole query.
  svc::MessageBatch none;
  Result<std::optional<svc::Value>> kv = none.TarquishQueryValue(0, *keys);
  if (!kv.ok()) return vt::core::Errorf("failed to evaluate partition keys values: %s", kv.error());
  VT_ASSIGN_OR_RETURN(PartitionKey pk, PartitionKeyOf(*kv));
  VT_ASSIGN_OR_RETURN(std::string query, conf.FieldString({"query"}));
  std::string params = "[]";
  if (conf.Contains({"args_mapping"})) {
    VT_ASSIGN_OR_RETURN(std::shared_ptr<pub::tarquish::Executor> args,
                        svc::FieldTarquish(conf, {"args_mapping"}));
    Result<std::optional<svc::Value>> av = none.TarquishQueryValue(0, *args);
    if (!av.ok()) return vt::core::Errorf("error evaluating %s: %s", "args_mapping", av.error());
    // The mapping has to give an array. An absent result is refused as well; to run a query
    // without parameters, args_mapping is left out, which keeps the empty list from above.
    if (!*av || (*av)->GetType() != svc::Value::Type::kArray) {
      return vt::core::Errorf("error converting %s to CosmosDB parameters: %s", "args_mapping",
                              "expected an array of objects with Name and Value");
    }
    params = "[";
    for (size_t i = 0; i < (*av)->Len(); ++i) {
      svc::Value p = *(*av)->At(i);
      // An element that is not an object, or whose Name is missing or not text, ends up without a
      // name and is refused with its index.
      std::optional<std::string> name = p.GetType() == svc::Value::Type::kObject
                                            ? p.Get("Name").value_or(svc::Value()).GetString()
                                            : std::nullopt;
      if (!name) {
        return vt::core::Errorf("error converting %s to CosmosDB parameters: %s", "args_mapping",
                                vt::core::Sprintf("parameter %d has no text Name", i));
      }
      VT_ASSIGN_OR_RETURN(std::string value, p.Get("Value").value_or(svc::Value()).ToJSON());
      // The mapping's Name and Value become lower-case members in the request: the species example
      // gives {"name":"@species","value":"smooth-head"}. The value is already JSON and is inserted
      // as it is, while the name still needs quoting.
      params +=
          (i ? "," : "") + std::string("{\"name\":") + Quoted(*name) + ",\"value\":" + value + "}";
    }
    params += "]";
  }
  VT_ASSIGN_OR_RETURN(int64_t count, conf.FieldInt({"batch_count"}));
  // The upper bound is the largest 32-bit signed integer, so the cast to int32_t below cannot lose
  // anything.
  if (count != -1 && (count < 1 || count > 2147483647)) {
    return vt::core::Errorf("%s must be > 0 and smaller than %d or -1, got %d", "batch_count",
                            2147483647, count);
  }
  // Only this text is sent for each page. The user's query is quoted as a whole, so quotes and
  // line breaks inside it survive.
  std::string body = "{\"query\":" + Quoted(query) + ",\"parameters\":" + params + "}";
  return std::shared_ptr<svc::BatchInput>(std::make_shared<Reader>(
      std::move(client), pk, std::move(body), static_cast<int32_t>(count)));
}

// Builds the client before it reads the operation settings, so a connection mistake is reported
// ahead of one in the operation fields.
Result<std::shared_ptr<svc::BatchOutput>> newCosmosDBWriterFromParsed(const svc::ParsedConfig& conf,
                                                                      const svc::Logger& log) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<ContainerClient> client, ContainerClientFromParsed(conf));
  VT_ASSIGN_OR_RETURN(CRUDConfig crud, CRUDConfigFromParsed(conf));
  if (crud.operation == "Read") {
    // Reading writes nothing: the output would acknowledge messages it never stored.
    return Error("the Read operation is not supported by the azure_cosmosdb output");
  }
  return std::shared_ptr<svc::BatchOutput>(
      std::make_shared<Writer>(log, std::move(crud), std::move(client)));
}

Result<std::shared_ptr<svc::BatchProcessor>> newCosmosDBProcessorFromParsed(
    const svc::ParsedConfig& conf, const svc::Logger& log) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<ContainerClient> client, ContainerClientFromParsed(conf));
  VT_ASSIGN_OR_RETURN(CRUDConfig crud, CRUDConfigFromParsed(conf));
  // Read without testing for presence, since the field has a default in the processor's
  // specification.
  VT_ASSIGN_OR_RETURN(bool content, conf.FieldBool({"enable_content_response_on_write"}));
  return std::shared_ptr<svc::BatchProcessor>(
      std::make_shared<Processor>(log, std::move(crud), content, std::move(client)));
}

// Registers input, output and processor under one name, each with its own specification. The first
// failure is returned at once and the registrations after it are not attempted.
Error RegisterCosmosDB(svc::Environment& env) {
  VT_RETURN_IF_ERROR(
      env.RegisterBatchInput("azure_cosmosdb", cosmosDBInputSpec(),
                             [](const svc::ParsedConfig& conf,
                                svc::Resources res) -> Result<std::shared_ptr<svc::BatchInput>> {
                               // The reader's own acknowledgement ignores failures, so the
                               // wrapper, switched by its field in the input's specification, is
                               // what can deliver a refused batch again.
                               VT_ASSIGN_OR_RETURN(std::shared_ptr<svc::BatchInput> in,
                                                   newCosmosDBReaderFromParsed(conf, res));
                               return svc::AutoRetryNacksBatchedToggled(conf, std::move(in));
                             }));
  VT_RETURN_IF_ERROR(env.RegisterBatchOutput(
      "azure_cosmosdb", cosmosDBOutputConfig(),
      [](const svc::ParsedConfig& conf, svc::Resources res) -> Result<svc::BatchOutputWithPolicy> {
        // Besides the writer, the output hands back how many batches may be in flight and how
        // messages are grouped. The grouping matters here: a group that mixes partition keys or
        // holds more than 100 messages is refused by BatchOperations.
        svc::BatchOutputWithPolicy out;
        VT_ASSIGN_OR_RETURN(out.maxInFlight, svc::FieldMaxInFlight(conf));
        VT_ASSIGN_OR_RETURN(out.policy, svc::FieldBatchPolicy(conf, {"batching"}));
        VT_ASSIGN_OR_RETURN(out.output, newCosmosDBWriterFromParsed(conf, res.GetLogger()));
        return out;
      }));
  return env.RegisterBatchProcessor("azure_cosmosdb", cosmosDBProcessorConfig(),
                                    [](const svc::ParsedConfig& conf, svc::Resources res) {
                                      return newCosmosDBProcessorFromParsed(conf, res.GetLogger());
                                    });
}

}  // namespace morva::impl::azure::cosmosdb
