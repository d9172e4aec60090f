#pragma once

// The rules of the grammar, as the grammar's own files call one another. Each rule is a parser
// of one construct, built for the context it is given and for the parse that is running; the
// parsers named after them (queryParser, mappingStatement, ...) wrap the rules for callers that
// want a parser value.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/mapping/statement.h"
#include "morva/internal/tarquish/parser/combinators.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/parser/parse_state.h"
#include "morva/internal/tarquish/parser/tokens.h"
#include "morva/internal/tarquish/query/expression.h"
#include "morva/internal/tarquish/query/function.h"

namespace morva::tarquish::parser {

using query::FunctionPtr;
using text::Runes;
using QueryResult = Result<FunctionPtr>;

// The context a rule parses with and the parse it belongs to.
struct Rules {
  Context ctx;
  ParseState* st;

  Rules With(Context c) const { return Rules{std::move(c), st}; }
};

// One parsed argument of a call: named (name: query) or not.
struct Arg {
  std::optional<std::string> name;
  FunctionPtr value;
};

// The named mappings of one statement list, and the mappings the table refers to (it holds
// them weakly) until the list's executor holds them.
struct NamedMaps {
  std::shared_ptr<query::MapTable> table = std::make_shared<query::MapTable>();
  std::vector<FunctionPtr> keep;
};

// Queries.
QueryResult Query(const Rules& r, const Runes& in);
QueryResult Arithmetic(const Rules& r, const Runes& in);
QueryResult WithTails(const Rules& r, const Runes& in);
QueryResult QueryTerm(const Rules& r, const Runes& in);
// A tail after a dot; *was_path tells whether it was a path segment.
QueryResult FunctionTail(const Rules& r, const FunctionPtr& target, const Runes& in,
                         bool* was_path);
QueryResult MapExpression(const Rules& r, const FunctionPtr& target, const Runes& in);
QueryResult FieldReferenceRoot(const Rules& r, const Runes& in);
QueryResult FieldReference(const FunctionPtr& target, const Runes& in);

// Calls and references.
QueryResult FunctionCall(const Rules& r, const Runes& in);
QueryResult MethodCall(const Rules& r, const FunctionPtr& target, const Runes& in);
Result<std::vector<Arg>> FunctionArgs(const Rules& r, const Runes& in);
Result<Arg> NamedArg(const Rules& r, const Runes& in);
vt::core::Result<query::ParsedParamsPtr> extractArgsParserResult(const query::Params& params,
                                                                 const std::vector<Arg>& args);
QueryResult VariableReference(const Runes& in);
QueryResult MetadataReference(const Runes& in);

// Literals.
QueryResult Literal(const Rules& r, const Runes& in);
QueryResult ArrayLiteral(const Rules& r, const Runes& in);
QueryResult ObjectLiteral(const Rules& r, const Runes& in);

// Structure.
QueryResult Brackets(const Rules& r, const Runes& in);
QueryResult IfExpression(const Rules& r, const Runes& in);
QueryResult MatchExpression(const Rules& r, const Runes& in);
// One case: its check and its result.
using CaseFns = std::pair<FunctionPtr, FunctionPtr>;
Result<CaseFns> MatchCaseParser(const Rules& r, const Runes& in);
QueryResult Lambda(const Rules& r, const Runes& in);

// The input after any blank space, line breaks and comments.
inline Runes AfterWhitespace(const Runes& in) {
  return DiscardedWhitespaceNewlineComments(in).Remaining;
}
// The input after any spaces and tabs.
inline Runes AfterSpaces(const Runes& in) {
  Result<std::string> s = SpacesAndTabs(in);
  return s.ok() ? std::move(s.Remaining) : in;
}

// Steps through the parts of a form, keeping the first failure.
class Steps {
 public:
  explicit Steps(Runes in) : rest_(std::move(in)) {}
  // Runs p on what is left; false once anything failed.
  template <class P>
  bool Then(const P& p, PayloadOf<P>* out = nullptr) {
    if (err_ != nullptr) return false;
    auto r = p(rest_);
    if (!r.ok()) {
      err_ = std::move(r.Err);
      return false;
    }
    if (out != nullptr) *out = std::move(r.Payload);
    rest_ = std::move(r.Remaining);
    return true;
  }
  void Skip() { rest_ = AfterWhitespace(rest_); }
  void SkipSpaces() { rest_ = AfterSpaces(rest_); }
  // Runs p on what is left when it matches, and goes on either way.
  void Optionally(Result<std::string> (*p)(const Runes&)) {
    Result<std::string> r = p(rest_);
    if (r.ok()) rest_ = std::move(r.Remaining);
  }
  const Runes& rest() const { return rest_; }
  ErrorPtr& err() { return err_; }

 private:
  Runes rest_;
  ErrorPtr err_;
};

// The content of the file an import clause at `at` names, read through the context's importer
// and counted against the parse's budget; the fatal "failed to read import: ..." failure when it
// cannot be had.
Result<Runes> ReadImport(const Rules& r, const std::string& path, const Runes& at);

// Statements. A null payload is a statement that builds nothing to run (map, import).
// maps is the statement list's table, or nullptr inside blocks (no map or import there).
Result<mapping::StatementPtr> Statement(const Rules& r, bool allow_meta, NamedMaps* maps,
                                        const Runes& in);
Result<std::vector<mapping::StatementPtr>> Block(const Rules& r, bool allow_meta, const Runes& in);
// A statement list (the text of a mapping or of an imported file) to its end.
Result<mapping::ExecutorPtr> StatementList(const Rules& r, const Runes& in);

// Runs rule as a parse of its own (which continues the nesting of a parse already running on
// this thread); a limit met ends it with that limit's failure.
template <class T, class Rule>
Result<T> RunParse(const Context& ctx, const Runes& in, ParseStats* stats, Rule rule) {
  ParseState st(in);
  Result<T> out = rule(Rules{ctx, &st}, in);
  if (st.aborted() != nullptr) out = Fail<T>(st.aborted(), in);
  if (stats != nullptr) {
    stats->steps = st.steps();
    stats->budget = st.budget();
    stats->peak = st.peak();
    stats->least_stack = st.least_stack();
  }
  return out;
}

// Runs rule within the parse running on this thread, or as a parse of its own.
template <class T, class Rule>
Result<T> WithinParse(const Context& ctx, const Runes& in, Rule rule) {
  if (ParseState* st = ParseState::Current()) return rule(Rules{ctx, st}, in);
  return RunParse<T>(ctx, in, nullptr, rule);
}

// Runs a rule the way MustBe runs a parser: a non-fatal failure becomes "required".
template <class T>
Result<T> Required(Result<T> r) {
  if (!r.ok() && !r.Err->IsFatal()) r.Err->Err = ErrRequired();
  return r;
}

// A fatal failure at `at` caused by err, with no expected names.
inline ErrorPtr FatalAt(const Runes& at, vt::core::Error err) {
  return NewFatalError(at, std::move(err));
}

}  // namespace morva::tarquish::parser
