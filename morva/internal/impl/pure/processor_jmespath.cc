/*
 * Replaces a message's JSON document with the result of a JMESPath query. The query is compiled
 * once, when the processor is built, and shared read-only by later calls. For each message the
 * document is parsed and its numbers are turned into floats before the search, so the query meets
 * a single number form. Parse and search failures are logged at debug level and returned as
 * errors, including exceptions thrown by the search.
 */
#include "morva/internal/impl/pure/processor_jmespath.h"

#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/impl/pure/jmespath/jmespath.h"
#include "morva/internal/impl/pure/processor_bytes_spec.h"

namespace morva::impl::pure {

namespace {

using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// Converts each number form to a float. An integer beyond 2^53 may be rounded: 9007199254740993
// becomes 9007199254740992.
value::Value AsFloat(const value::Value& v) {
  if (v.number_form() == value::NumberForm::kInteger) {
    return value::Value::Float(static_cast<double>(v.number_int()));
  }
  // A number too large for its form has just its text to go by, so the sign is read from the first
  // character: -1e999 becomes negative infinity and 1e999 positive infinity.
  if (v.number_form() == value::NumberForm::kOutOfRange) {
    return value::Value::Float(v.number_text().substr(0, 1) == "-"
                                   ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity());
  }
  return value::Value::Float(v.number_float());
}

// Every exact number inside v becomes its float64, in place, without recursion.
void clearNumbers(value::Value& v) {
  // A work list on the heap, so the nesting depth of a document does not use up the call stack.
  // The pointers stay valid because the loop replaces number values in place and does not add or
  // remove elements of any container.
  std::vector<value::Value*> todo{&v};
  while (!todo.empty()) {
    value::Value* at = todo.back();
    todo.pop_back();
    if (at->is(value::Kind::kNumber)) {
      *at = AsFloat(*at);
    } else if (at->is(value::Kind::kArray)) {
      for (value::Value& e : at->mutable_array()) todo.push_back(&e);
    } else if (at->is(value::Kind::kObject)) {
      // Only member values are queued; the keys stay as they are.
      for (auto& entry : at->mutable_object()) todo.push_back(&entry.second);
    }
  }
}

// Keeps the compiled query and a logger; the per-message state lives in Process.
class jmespathProc final : public component::processor::AutoObserved {
 public:
  jmespathProc(std::shared_ptr<const jmespath::Expression> query, log::ModularPtr log)
      : query_(std::move(query)), log_(std::move(log)) {}

  Task<Error> Close(vt::core::Context) override { co_return Error(); }

  // Turns one message into one message, or into an error when the body is not valid JSON or the
  // query fails.
  Task<Result<std::vector<message::Part>>> Process(vt::core::Context, message::Part part) override {
    Result<value::Value*> doc = part.AsStructuredMut();
    if (!doc.ok()) {
      log_->Debug("Failed to parse part into json: %v\n", doc.error());
      co_return doc.error();
    }
    // Declared outside the branch because `target` may point at it until the search is done.
    value::Value top;
    value::Value* target = *doc;
    if (target->is(value::Kind::kNumber)) {  // a top-level number is converted for the query only
      top = AsFloat(*target);
      target = &top;
    } else {
      // Changes the parsed document in place, which avoids copying a large array or object for the
      // query.
      clearNumbers(*target);
    }
    Result<value::Value> got = safeSearch(*target);
    if (!got.ok()) {
      log_->Debug("Failed to search json: %v\n", got.error());
      co_return got.error();
    }
    // The old document is replaced only after a successful search. The same part is kept, so what
    // it carries besides its content stays with it.
    part.SetStructuredMut(std::move(*got));
    co_return std::vector<message::Part>{part};
  }

 private:
  // Turns a standard exception from the evaluator into an Error, so that Process handles it like
  // any other failed search and the exception does not leave the coroutine.
  Result<value::Value> safeSearch(const value::Value& doc) const {
    try {
      return query_->Search(doc);
    } catch (const std::exception& e) {
      return Error(std::string("jmespath panic: ") + e.what());
    }
  }

  std::shared_ptr<const jmespath::Expression> query_;
  log::ModularPtr log_;
};

}  // namespace

// Kept as a function of its own because the jq spec uses the same text; an edit here changes the
// documentation of both processors.
std::string CitiesExampleSummary() {
  return "When receiving JSON documents of the form:\n\n```json\n{\n  \"locations\": [\n    "
         "{\"name\": \"Seattle\", \"state\": \"WA\"},\n    {\"name\": \"New York\", "
         "\"state\": \"NY\"},\n    {\"name\": \"Bellevue\", \"state\": \"WA\"},\n    "
         "{\"name\": \"Olympia\", \"state\": \"WA\"}\n  ]\n}\n```\n\nWe could collapse the "
         "location names from the state of Washington into a field `Cities`:\n\n```json\n"
         "{\"Cities\": \"Bellevue, Olympia, Seattle\"}\n```\n\nWith the following config:";
}

docs::ComponentSpec JMESPathProcessorSpec() {
  docs::ComponentSpec s = StableProcessorSpec(
      "jmespath", {"Mapping"},
      "Executes a [JMESPath query](http://jmespath.org/) on JSON documents and replaces the "
      "message with the resulting document.");
  // The notes on floats and key order belong to the behaviour a query author can observe, so they
  // have to change along with AsFloat.
  s.Description =
      "For better performance and improved capabilities try the `mapping` processor."
      "\n\nNumbers are read as 64-bit floats, and the members of an object are "
      "listed in the byte order of their keys.";
  s.Examples.push_back(docs::AnnotatedExample{
      "Mapping", CitiesExampleSummary(),
      "pipeline:\n  processors:\n    - jmespath:\n        query: \"locations[?state == 'WA']."
      "name | sort(@) | {Cities: join(', ', @)}\"\n"});
  s.Config = docs::FieldObject("", "").WithChildren(
      {docs::FieldString("query", "The JMESPath query to apply to messages.")});
  return s;
}

// Compiling here means an invalid query is reported while the config is being built rather than on
// the first message. The wrapped error keeps the compiler's own error as its cause.
Result<component::processor::V1Ptr> NewJMESPathProcessor(const docs::ParsedConfig& conf,
                                                         const bundle::NewManagementPtr& mgr) {
  VT_ASSIGN_OR_RETURN(std::string query, conf.FieldString({"query"}));
  Result<std::shared_ptr<const jmespath::Expression>> q = jmespath::Expression::Compile(query);
  if (!q.ok()) {
    return Error::Wrap("failed to compile JMESPath query: " + q.error().message(), q.error());
  }
  return component::processor::NewAutoObservedProcessor(
      "jmespath", std::make_shared<jmespathProc>(std::move(*q), mgr->Logger()), mgr);
}

}  // namespace morva::impl::pure
