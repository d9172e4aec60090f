/*
 * Turns a batch of messages into PartiQL statements with typed parameters, sends them to DynamoDB
 * in chunks, and writes items or errors back onto the messages they belong to. The registered
 * factory reads the configuration once and hands the processor a client, the query and optional
 * executors. ProcessBatch first builds the statements for the whole batch, then sends them, then
 * applies the answers, with position in the batch as the link between message, statement and
 * answer. ObjFormToAttributeValue serves the way out and AttributeValueToObjForm the way back.
 */
#include "morva/internal/impl/aws/dynamodb_partiql.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/dynamodb.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/service/message.h"
#include "morva/public/service/value_impl.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::aws {

namespace svc = pub::service;
namespace dynamodb = vt::blob::dynamodb;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

namespace {

using AV = dynamodb::AttributeValue;
using Type = svc::Value::Type;

std::string TypeOf(const svc::Value& v) {
  return std::string(value::ValueTypeName(svc::ValueOf(v)));
}

std::string Text(const svc::Value& v) { return value::IToString(svc::ValueOf(v)); }

// Bytes count as text here because callers read both types through GetString.
bool IsText(const svc::Value& v) {
  return v.GetType() == Type::kString || v.GetType() == Type::kBytes;
}

}  // namespace

// Recurses through lists and maps, so that nested values are wrapped too: a list holding the
// string a becomes {"L": [{"S": "a"}]}. The wrapping key carries the DynamoDB type, which lets
// ObjFormToAttributeValue read the result back.
svc::Value AttributeValueToObjForm(const AV& v) {
  auto one = [](const char* key, svc::Value x) {
    return svc::Value::Object({{key, std::move(x)}});
  };
  switch (v.type) {
    case AV::Type::kS:
      return one("S", svc::Value::String(v.s));
    case AV::Type::kN:
      // A number stays the text the service sent, so no digits are lost by passing through a
      // float.
      return one("N", svc::Value::String(v.s));
    case AV::Type::kB:
      return one("B", svc::Value::Bytes(v.s));
    case AV::Type::kBOOL:
      return one("BOOL", svc::Value::Bool(v.b));
    case AV::Type::kNULL:
      return one("NULL", svc::Value::Bool(true));
    case AV::Type::kL: {
      std::vector<svc::Value> l;
      for (const AV& e : v.l) l.push_back(AttributeValueToObjForm(e));
      return one("L", svc::Value::Array(std::move(l)));
    }
    case AV::Type::kM: {
      std::map<std::string, svc::Value> m;
      for (const auto& [k, e] : v.m) m.emplace(k, AttributeValueToObjForm(e));
      return one("M", svc::Value::Object(std::move(m)));
    }
    case AV::Type::kSS:
    case AV::Type::kNS:
    case AV::Type::kBS: {
      std::vector<svc::Value> l;
      for (const std::string& e : v.set) {
        l.push_back(v.type == AV::Type::kBS ? svc::Value::Bytes(e) : svc::Value::String(e));
      }
      return one(v.type == AV::Type::kSS   ? "SS"
                 : v.type == AV::Type::kNS ? "NS"
                                           : "BS",
                 svc::Value::Array(std::move(l)));
    }
  }
  // Reached only when the type matches none of the cases above; the value then takes the NULL
  // form.
  return one("NULL", svc::Value::Bool(true));
}

// Tries the type keys in a fixed order, and the first one whose value has a fitting type decides.
// An object with several keys is therefore not an error: {"S": "x", "N": "7"} becomes the number
// 7, because N is tried before S. Reordering these checks changes what such objects mean.
Result<AV> ObjFormToAttributeValue(const svc::Value& v) {
  if (v.GetType() != Type::kObject) return Errorf("expected object value, got %v", TypeOf(v));
  // Gives none both for an absent key and for a value of the wrong type, so a misfit moves on to
  // the next key instead of failing at once. {"NULL": "x"} passes through the remaining checks
  // this way and ends in the error at the bottom. Asking for a string also accepts bytes.
  auto member = [&v](const char* key, Type want) -> std::optional<svc::Value> {
    std::optional<svc::Value> m = v.Get(key);
    if (!m) return std::nullopt;
    if (want == Type::kString ? !IsText(*m) : m->GetType() != want) return std::nullopt;
    return m;
  };
  if (auto b = member("B", Type::kString)) return AV::B(*b->GetString());
  if (auto b = member("BOOL", Type::kBool)) return AV::Bool(*b->GetBool());
  if (auto bs = member("BS", Type::kArray)) {
    std::vector<std::string> set;
    for (size_t i = 0; i < bs->Len(); ++i) {
      svc::Value e = *bs->At(i);
      // Elements that are neither strings nor bytes are left out, so ["a", 1] gives a set of one.
      if (IsText(e)) set.push_back(*e.GetString());
    }
    return AV::Set(AV::Type::kBS, std::move(set));
  }
  if (auto l = member("L", Type::kArray)) {
    std::vector<AV> out;
    for (size_t i = 0; i < l->Len(); ++i) {
      Result<AV> e = ObjFormToAttributeValue(*l->At(i));
      // The index in front of the error builds a path from the outside in: for {"L": [{"S": "a"},
      // {"Q": 1}]} the message starts with "1: ". Maps do the same with their key.
      if (!e.ok()) return Errorf("%v: %w", i, e.error());
      out.push_back(std::move(*e));
    }
    return AV::L(std::move(out));
  }
  if (auto m = member("M", Type::kObject)) {
    std::map<std::string, AV> out;
    for (const std::string& k : m->Keys()) {
      Result<AV> e = ObjFormToAttributeValue(*m->Get(k));
      if (!e.ok()) return Errorf("%v: %w", k, e.error());
      out.emplace(k, std::move(*e));
    }
    return AV::M(std::move(out));
  }
  // Read without the type check of member, since a number may come as a string or as a native
  // value: {"N": 5} and {"N": "5"} both send the text 5. No check is made here that a string holds
  // a number.
  if (std::optional<svc::Value> n = v.Get("N")) {
    return AV::N(n->GetType() == Type::kString ? *n->GetString() : Text(*n));
  }
  if (auto ns = member("NS", Type::kArray)) {
    std::vector<std::string> set;
    for (size_t i = 0; i < ns->Len(); ++i) {
      svc::Value e = *ns->At(i);
      set.push_back(e.GetType() == Type::kString ? *e.GetString() : Text(e));
    }
    return AV::Set(AV::Type::kNS, std::move(set));
  }
  // The service accepts only a true NULL; a false one is sent as it is refused there.
  if (member("NULL", Type::kBool)) return AV::Null();
  if (auto s = member("S", Type::kString)) {
    // member lets bytes through as text, so this second check keeps them out of S; such an object
    // goes on to the SS check.
    if (s->GetType() == Type::kString) return AV::S(*s->GetString());
  }
  if (auto ss = member("SS", Type::kArray)) {
    std::vector<std::string> set;
    for (size_t i = 0; i < ss->Len(); ++i) {
      svc::Value e = *ss->At(i);
      set.push_back(e.GetType() == Type::kString ? *e.GetString() : "");
    }
    return AV::Set(AV::Type::kSS, std::move(set));
  }
  return Error("expected object to contain attribute key");
}

namespace {

// Holds only what the configuration fixed, in const members; the working state of a batch lives in
// the locals of ProcessBatch, so nothing carries over from one batch to the next.
class PartiQLProcessor final : public svc::BatchProcessor {
 public:
  PartiQLProcessor(std::shared_ptr<dynamodb::Client> client, std::string query,
                   std::optional<svc::InterpolatedString> dynQuery,
                   std::shared_ptr<pub::tarquish::Executor> args)
      : client_(std::move(client)),
        query_(std::move(query)),
        dynQuery_(std::move(dynQuery)),
        args_(std::move(args)) {}

  // Works in three passes: build the statements, send them, apply the answers. An error in the
  // first pass returns before any call is made, so one message with bad arguments fails the whole
  // batch with nothing executed. Once sending has begun, errors are kept per message.
  Task<Result<std::vector<svc::MessageBatch>>> ProcessBatch(Context ctx,
                                                            svc::MessageBatch b) override {
    // Both executors are made once over the whole batch and queried by index. The messages are
    // changed only in the last pass, so mappings and interpolations see the batch as it arrived.
    std::optional<svc::MessageBatchTarquishExecutor> exec;
    if (args_) exec.emplace(b.TarquishExecutor(*args_));
    std::optional<svc::MessageBatchInterpolationExecutor> dynQuery;
    if (dynQuery_) dynQuery.emplace(b.InterpolationExecutor(*dynQuery_));
    std::vector<dynamodb::Statement> statements;
    statements.reserve(b.size());
    for (size_t i = 0; i < b.size(); ++i) {
      const int64_t idx = static_cast<int64_t>(i);
      dynamodb::Statement st;
      st.statement = query_;
      if (dynQuery) {
        Result<std::string> q = dynQuery->TryString(idx);
        if (!q.ok()) co_return Errorf("query interpolation error: %w", q.error());
        st.statement = std::move(*q);
      }
      // Without a mapping the message itself must be the argument array, for example [{"S": "a"},
      // {"N": 5}].
      std::optional<svc::Message> mapped = b[i];
      if (exec) {
        Result<std::optional<svc::Message>> r = exec->Query(idx);
        if (!r.ok())
          co_return Errorf("error evaluating arg mapping at index %d: %v", idx, r.error());
        mapped = std::move(*r);
      }
      if (!mapped) {
        co_return Errorf("arg mapping at index %d deleted the message, leaving no arguments", idx);
      }
      Result<svc::Value> args = mapped->AsStructured();
      if (!args.ok()) {
        co_return Errorf("error evaluating arg mapping as structured at index %d: %v", idx,
                         args.error());
      }
      // A single object such as {"S": "a"} is refused, not taken as a list of one. An empty array
      // is accepted and leaves the statement without parameters.
      if (args->GetType() != Type::kArray) {
        co_return Errorf("arg mapping resulted in non-array value at index %d: %v", idx,
                         TypeOf(*args));
      }
      for (size_t j = 0; j < args->Len(); ++j) {
        Result<AV> av = ObjFormToAttributeValue(*args->At(j));
        if (!av.ok()) {
          co_return Errorf("arg mapping index %d failed to map to an attribute value: %v",
                           static_cast<int64_t>(j), av.error());
        }
        // Parameters are positional: the order of the array is the order in which the ? marks are
        // filled.
        st.parameters.push_back(std::move(*av));
      }
      statements.push_back(std::move(st));
    }
    // At most 25 statements per call; the answers keep the messages' order. The statements of
    // a call that succeeded ran whatever became of the other calls, so a failed call flags only
    // its own messages; when every call failed, the error is the whole batch's.
    std::vector<dynamodb::StatementResponse> responses(statements.size());
    std::vector<Error> callErrors(statements.size());
    Error firstError;
    bool anyRan = false;
    // With a limit of 25, 60 statements go out as the ranges 0 to 25, 25 to 50 and 50 to 60, the
    // end excluded. Each call is awaited before the next one starts.
    for (size_t from = 0; from < statements.size(); from += dynamodb::kMaxBatchStatements) {
      size_t to = std::min(statements.size(), from + dynamodb::kMaxBatchStatements);
      // The statements are moved out, so this range of the vector must not be read again after the
      // call.
      std::vector<dynamodb::Statement> chunk(std::make_move_iterator(statements.begin() + from),
                                             std::make_move_iterator(statements.begin() + to));
      Result<std::vector<dynamodb::StatementResponse>> r =
          co_await client_->BatchExecuteStatement(ctx, std::move(chunk));
      if (!r.ok()) {
        if (!firstError) firstError = r.error();
        // The error is copied to each message of the chunk, and the loop goes on with the next
        // chunk.
        for (size_t j = from; j < to; ++j) callErrors[j] = r.error();
        continue;
      }
      anyRan = true;
      // Answers count from zero within their call: in the second chunk, where from is 25, answer 5
      // belongs to message 30.
      for (size_t j = from; j < to; ++j) responses[j] = std::move((*r)[j - from]);
    }
    // An empty batch makes no call and has no error, so it passes this test and is returned as it
    // came.
    if (!anyRan && firstError) co_return firstError;
    for (size_t j = 0; j < responses.size() && j < b.size(); ++j) {
      if (callErrors[j]) {
        b[j].SetError(callErrors[j]);
        continue;
      }
      dynamodb::StatementResponse& r = responses[j];
      // A refused statement inside a successful call marks its own message, which stays in the
      // batch at its place.
      if (r.failed) {
        std::string code = r.error_code.empty() ? "" : " (" + r.error_code + ")";
        b[j].SetError(Errorf("failed to process statement%v: %v", code, r.error_message));
      } else if (r.item) {
        std::map<std::string, svc::Value> obj;
        for (const auto& attr : *r.item)
          obj.emplace(attr.first, AttributeValueToObjForm(attr.second));
        // Reached only when the answer holds an item; after a write, or a read that found nothing,
        // the message keeps its content.
        b[j].SetStructured(svc::Value::Object(std::move(obj)));
      }
    }
    co_return std::vector<svc::MessageBatch>{std::move(b)};
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  const std::shared_ptr<dynamodb::Client> client_;
  const std::string query_;
  // When set, its result for each message replaces query_ as the statement text.
  const std::optional<svc::InterpolatedString> dynQuery_;
  // Null when no mapping is configured; ProcessBatch then takes the arguments from the message
  // itself.
  const std::shared_ptr<pub::tarquish::Executor> args_;
};

}  // namespace

// The factory in RegisterDynamoDBPartiQL looks the fields up by these names, so a renamed field
// has to change in both places.
svc::ConfigSpec dynamoDBPartiQLSpec() {
  return svc::NewConfigSpec()
      .Version("1.0.0")
      .Categories({"Integration"})
      .Summary("Executes a PartiQL expression against a DynamoDB table for each message.")
      .Description(
          "Both writes and reads are supported. When the query is a read, the contents of the "
          "message are replaced with the item found, each attribute in its object form "
          "(`{\"S\": \"text\"}`, `{\"N\": \"5\"}`, ...). Values reach the statement only as its "
          "`?` parameters, produced by `args_mapping` as an array of such objects. The "
          "statements of a batch go out in BatchExecuteStatement calls of at most 25.")
      .Field(
          svc::NewStringField("query").Description("A PartiQL query to execute for each message."))
      .Field(svc::NewBoolField("unsafe_dynamic_query")
                 .Description(
                     "Whether to enable dynamic queries that support interpolation functions. "
                     "Message content then becomes part of the statement itself, which leaves it "
                     "open to injection; refused for pipelines configured by tenants.")
                 .Advanced()
                 .Default(false))
      .Field(svc::NewTarquishField("args_mapping")
                 .Description("A mapping that, for each message, creates a list of arguments to "
                              "use with the query.")
                 .Default(""))
      .Fields(config::SessionFields())
      .Example("Insert",
               "The following example inserts rows into the table footable with the "
               "columns foo, bar and baz populated with values extracted from messages:",
               "pipeline:\n"
               "  processors:\n"
               "    - aws_dynamodb_partiql:\n"
               "        query: \"INSERT INTO footable VALUE {'foo':'?','bar':'?','baz':'?'}\"\n"
               "        args_mapping: |\n"
               "          root = [\n"
               "            { \"S\": this.foo },\n"
               "            { \"S\": meta(\"kafka_topic\") },\n"
               "            { \"S\": this.document.content },\n"
               "          ]\n");
}

// The factory returns its errors while the pipeline is being built, so a bad session, mapping or
// query stops it before any message is read.
Error RegisterDynamoDBPartiQL(svc::Environment& env) {
  return env.RegisterBatchProcessor(
      "aws_dynamodb_partiql", dynamoDBPartiQLSpec(),
      [](const svc::ParsedConfig& conf,
         svc::Resources res) -> Result<std::shared_ptr<svc::BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(Session session, GetSession(conf));
        VT_ASSIGN_OR_RETURN(std::string query, conf.FieldString({"query"}));
        VT_ASSIGN_OR_RETURN(std::string mapping, conf.FieldString({"args_mapping"}));
        std::shared_ptr<pub::tarquish::Executor> args;
        if (!mapping.empty()) {
          VT_ASSIGN_OR_RETURN(args, svc::FieldTarquish(conf, {"args_mapping"}));
        }
        VT_ASSIGN_OR_RETURN(bool unsafeDynamic, conf.FieldBool({"unsafe_dynamic_query"}));
        std::optional<svc::InterpolatedString> dynQuery;
        // Unless the flag is set, the query is never parsed for interpolation, and a ${!...} in it
        // goes out as literal text.
        if (unsafeDynamic) {
          // Checked before the query is parsed, so under the tenant rule the flag alone is enough
          // to fail the build, whatever the query holds.
          if (CurrentIdentityRule().tenant_configurations) {
            return Error(
                "unsafe_dynamic_query is refused for pipelines configured by tenants: pass "
                "values through args_mapping");
          }
          res.GetLogger().Warnf(
              "using unsafe_dynamic_query leaves you vulnerable to SQL injection attacks");
          Result<svc::InterpolatedString> q = svc::NewInterpolatedString(query);
          if (!q.ok()) return Errorf("failed to parse query: %v", q.error());
          dynQuery = std::move(*q);
        }
        return std::shared_ptr<svc::BatchProcessor>(std::make_shared<PartiQLProcessor>(
            NewDynamoDBClient(session, vt::core::SystemClock()), std::move(query),
            std::move(dynQuery), std::move(args)));
      });
}

}  // namespace morva::impl::aws
