#pragma once

// A small DynamoDB client: the service's JSON protocol (version 2012-08-10) over HTTP, signed
// with SigV4, with the usual retry policy of AWS clients (3 attempts for throttling, server and
// transport errors, jittered exponential back-off).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/blob/s3/credentials.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/client.h"

namespace vt::blob::dynamodb {

using core::Error;
using core::Result;

// One typed attribute value.
struct AttributeValue {
  enum class Type { kS, kN, kB, kL, kBOOL, kNULL, kM, kSS, kNS, kBS };
  Type type = Type::kNULL;
  std::string s;  // S, N (decimal text) and B (raw bytes)
  std::vector<AttributeValue> l;
  std::map<std::string, AttributeValue> m;
  std::vector<std::string> set;  // SS, NS (decimal texts) and BS (raw bytes)
  bool b = false;                // BOOL, and NULL's flag

  static AttributeValue S(std::string v);
  static AttributeValue N(std::string v);
  static AttributeValue N(int64_t v);
  static AttributeValue B(std::string raw);
  static AttributeValue L(std::vector<AttributeValue> v);
  static AttributeValue M(std::map<std::string, AttributeValue> v);
  static AttributeValue Bool(bool v);
  // NULL (always sent as true: the service refuses a false one).
  static AttributeValue Null();
  // SS, NS or BS.
  static AttributeValue Set(Type t, std::vector<std::string> v);
  bool operator==(const AttributeValue&) const = default;
};
// The attribute value's type name, as error texts print it ("S", "N", "B", "L", "BOOL", "NULL",
// "M", "SS", "NS", "BS").
std::string TypeName(AttributeValue::Type t);

using Item = std::map<std::string, AttributeValue>;

// The error of a failed DynamoDB answer; `code` is the exception name
// ("ResourceNotFoundException", ...).
class APIErrorPayload final : public core::ErrorPayload {
 public:
  APIErrorPayload(int status, std::string code) : status_(status), code_(std::move(code)) {}
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};
// The exception name of an API error in the chain, "" when there is none.
std::string ErrorCode(const Error& err);

struct ClientOptions {
  std::string region;
  // Base URL ("http://127.0.0.1:8000"); empty: https://dynamodb.<region>.amazonaws.com.
  std::string endpoint;
  s3::CredentialsProviderPtr credentials;
  std::shared_ptr<xhttp::Client> http;
  int max_attempts = 3;
  core::Duration base_backoff = std::chrono::milliseconds(50);
  core::Duration max_backoff = std::chrono::seconds(20);
  core::Clock* clock = &core::SystemClock();
  // The longest one attempt may take; zero: as long as the caller's context allows.
  core::Duration attempt_timeout{};
};

struct KeyDefinition {
  std::string name;
  std::string type;      // "S" or "N"
  std::string key_type;  // "HASH" or "RANGE"
};

struct QueryRequest {
  std::string table;
  std::string key_condition;
  std::map<std::string, std::string> names;
  Item values;
  std::string projection;
  std::string filter;
  std::optional<int64_t> limit;
  Item exclusive_start_key;
  bool consistent_read = false;
};

struct Page {
  std::vector<Item> items;
  Item last_evaluated_key;  // empty on the last page
};

struct WriteRequest {
  bool is_delete = true;
  Item item;  // the key of a delete, the item of a put
};

// The most requests one BatchWriteItem call and statements one BatchExecuteStatement call take.
inline constexpr size_t kMaxBatchWriteItems = 25;
inline constexpr size_t kMaxBatchStatements = 25;

// A condition on a write; empty: none.
struct Condition {
  std::string expression;
  std::map<std::string, std::string> names;
  Item values;
};

struct UpdateRequest {
  std::string table;
  Item key;
  std::string update_expression;
  Condition condition;  // its names and values also serve the update expression
};

struct Statement {
  std::string statement;
  std::vector<AttributeValue> parameters;
  bool consistent_read = false;
};

// One statement's answer: an error code and message, or the item read (if any).
struct StatementResponse {
  bool failed = false;
  std::string error_code;
  std::string error_message;
  std::optional<Item> item;
};

class Client {
 public:
  explicit Client(ClientOptions opts);

  // The table's status ("CREATING", "ACTIVE", ...).
  core::Task<Result<std::string>> DescribeTable(core::Context ctx, std::string table);
  core::Task<Error> CreateTable(core::Context ctx, std::string table,
                                std::vector<KeyDefinition> keys);
  core::Task<Error> PutItem(core::Context ctx, std::string table, Item item) {
    return PutItem(std::move(ctx), std::move(table), std::move(item), Condition());
  }
  core::Task<Error> PutItem(core::Context ctx, std::string table, Item item, Condition condition);
  core::Task<Error> DeleteItem(core::Context ctx, std::string table, Item key) {
    return DeleteItem(std::move(ctx), std::move(table), std::move(key), Condition());
  }
  core::Task<Error> DeleteItem(core::Context ctx, std::string table, Item key, Condition condition);
  core::Task<Error> UpdateItem(core::Context ctx, UpdateRequest req);
  // One answer per statement, in order. At most kMaxBatchStatements statements.
  core::Task<Result<std::vector<StatementResponse>>> BatchExecuteStatement(
      core::Context ctx, std::vector<Statement> statements);
  // An empty item when no item has the key.
  core::Task<Result<Item>> GetItem(core::Context ctx, std::string table, Item key,
                                   std::string projection, bool consistent);
  // One page of a Query.
  core::Task<Result<Page>> Query(core::Context ctx, QueryRequest req);
  // One page of a Scan; key_condition is unused.
  core::Task<Result<Page>> Scan(core::Context ctx, QueryRequest req);
  // The requests the service left unprocessed.
  core::Task<Result<std::vector<WriteRequest>>> BatchWriteItem(core::Context ctx, std::string table,
                                                               std::vector<WriteRequest> reqs);

  const ClientOptions& options() const { return opts_; }

  // One call of the JSON protocol with the client's retries: `op` is the operation name
  // ("PutItem"), body the request document; the answer document.
  core::Task<Result<std::string>> Call(core::Context ctx, std::string op, std::string body);

 private:
  core::Task<Result<xhttp::Response>> SendOnce(core::Context ctx, const std::string& op,
                                               const std::string& body);

  ClientOptions opts_;
  std::string url_, host_;
};
using ClientPtr = std::shared_ptr<Client>;

// The JSON forms of items and values, exposed for tests.
std::string ItemToJSON(const Item& item);
Result<Item> ItemFromJSON(std::string_view json);
std::string ValueToJSONText(const AttributeValue& v);
Result<AttributeValue> ValueFromJSONText(std::string_view json);
// Whether an answer's error is worth another attempt.
bool IsRetryable(int status, const std::string& code);

}  // namespace vt::blob::dynamodb
