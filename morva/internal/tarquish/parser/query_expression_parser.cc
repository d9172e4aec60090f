// The terms that structure a query: bracketed queries, if and match expressions and lambdas.

#include <utility>

#include "morva/internal/tarquish/parser/lexer.h"
#include "morva/internal/tarquish/parser/rules.h"
#include "morva/internal/tarquish/parser/tokens.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/value/coerce.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::parser {

using value::Value;

namespace {

// The tokens of a block of match cases, out of line so that their locals take no room in the
// frames of nested matches.
[[gnu::noinline]] Result<std::string> CasesStart(const Runes& in) {
  Result<std::string> o = charSquigOpen(in);
  if (!o.ok()) return o;
  return Success(std::string(), AfterWhitespace(o.Remaining));
}

[[gnu::noinline]] Result<std::string> CaseSeparator(const Runes& in) {
  // A case ends at a comma or at a line break, which may follow a comment; further blank lines and
  // comments are then skipped, so cases can be spaced out freely.
  static const auto p = Sequence(Optional(SpacesAndTabs), OneOf(charComma, NewlineAllowComment),
                                 DiscardedWhitespaceNewlineComments);
  Result<std::vector<std::string>> sep = p(in);
  if (!sep.ok()) return Fail<std::string>(std::move(sep.Err), in);
  return Success(std::string(), std::move(sep.Remaining));
}

[[gnu::noinline]] Result<std::string> CasesEnd(const Runes& in) {
  Result<std::string> c = charSquigClose(AfterWhitespace(in));
  // Reports the failure with the input as it was before the blank space was skipped, so nothing
  // counts as consumed.
  if (!c.ok()) return Fail<std::string>(std::move(c.Err), in);
  return c;
}

// "_", spaces or tabs, "=>": the case that always matches.
[[gnu::noinline]] QueryResult Wildcard(const Runes& in) {
  static const auto underscore = Expect(charUnderscore, {"match case"});
  static const Term kArrow("=>");
  Result<std::string> u = underscore(in);
  if (!u.ok()) return Fail<FunctionPtr>(std::move(u.Err), in);
  Result<std::string> arrow = kArrow(AfterSpaces(u.Remaining));
  if (!arrow.ok()) return Fail<FunctionPtr>(std::move(arrow.Err), in);
  // This literal is built here and never reaches the constant check in MatchCaseParser. Through
  // that check, `_` would match only a subject equal to true.
  return Success(query::NewLiteralFunction("", Value::Bool(true)), std::move(arrow.Remaining));
}

// "{", a query, "}" with blank space, line breaks and comments around the query; all required.
bool Branch(const Rules& r, Steps* s, FunctionPtr* out) {
  // Shares one Steps with the caller: each Then moves it forward, and after a false return the
  // caller finds the failure in its err().
  auto query = [&r](const Runes& i) { return Required(Query(r, i)); };
  s->Skip();
  if (!s->Then(MustBe(charSquigOpen))) return false;
  s->Skip();
  if (!s->Then(query, out)) return false;
  s->Skip();
  return s->Then(MustBe(charSquigClose));
}

}  // namespace

QueryResult Brackets(const Rules& r, const Runes& in) {
  Result<std::string> open = charBracketOpen(in);
  if (!open.ok()) return Fail<FunctionPtr>(std::move(open.Err), in);
  // Taken only after the bracket is read, so text that opens no bracket costs no depth. The guard
  // lives until the return, which gives the level back on success and on failure alike.
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<FunctionPtr>(nest.err(), in);
  QueryResult inner = Query(r, AfterWhitespace(open.Remaining));
  if (!inner.ok()) return Fail<FunctionPtr>(std::move(inner.Err), in);
  static const auto close = MustBe(Expect(charBracketClose, {"closing bracket"}));
  Result<std::string> c = close(AfterWhitespace(inner.Remaining));
  if (!c.ok()) return Fail<FunctionPtr>(std::move(c.Err), in);
  // The inner query is returned as it is, with no node for the brackets, so callers that inspect
  // the payload see straight through them.
  return Success(std::move(inner.Payload), std::move(c.Remaining));
}

QueryResult IfExpression(const Rules& r, const Runes& in) {
  static const Term kIf("if");
  static const Term kElseIf("else if");
  static const Term kElse("else");
  Steps head(in);
  // The blank after the keyword is part of the test: a name such as `iffy` fails here with its
  // input untouched and can be read as something else.
  if (!head.Then(kIf) || !head.Then(SpacesAndTabs)) return Fail<FunctionPtr>(head.err(), in);
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<FunctionPtr>(nest.err(), in);
  auto query = [&r](const Runes& i) { return Required(Query(r, i)); };

  FunctionPtr cond, branch;
  if (!head.Then(query, &cond) || !Branch(r, &head, &branch)) {
    return Fail<FunctionPtr>(head.err(), in);
  }
  Runes rest = head.rest();
  std::vector<query::ElseIf> else_ifs;
  while (true) {
    // Each attempt works on its own Steps, and rest moves only after a whole `else if` branch is
    // read. For `else {` the attempt fails at the keyword, the loop ends, and the `else` below is
    // read from the same place.
    Steps part(AfterWhitespace(rest));
    query::ElseIf e;
    if (part.Then(kElseIf) && part.Then(SpacesAndTabs) && part.Then(query, &e.QueryFn) &&
        Branch(r, &part, &e.MapFn)) {
      else_ifs.push_back(std::move(e));
      rest = part.rest();
      continue;
    }
    // A failed Then has left an error here. A fatal one comes from inside a branch that had begun
    // and must be reported; any other just means that no further `else if` follows.
    if (part.err()->IsFatal()) return Fail<FunctionPtr>(part.err(), in);
    break;
  }
  FunctionPtr else_fn;
  Steps last(AfterWhitespace(rest));
  if (last.Then(kElse) && Branch(r, &last, &else_fn)) {
    rest = last.rest();
  } else if (last.err()->IsFatal()) {
    return Fail<FunctionPtr>(last.err(), in);
  } else {
    // No `else`: a null function tells the node so, and rest still stands before the blank space
    // that was looked past, leaving it to the caller.
    else_fn = nullptr;
  }
  return Success(query::NewIfFunction(std::move(cond), std::move(branch), std::move(else_ifs),
                                      std::move(else_fn)),
                 std::move(rest));
}

QueryResult MatchExpression(const Rules& r, const Runes& in) {
  static const Term kMatch("match");
  Steps head(in);
  if (!head.Then(kMatch) || !head.Then(SpacesAndTabs)) return Fail<FunctionPtr>(head.err(), in);
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<FunctionPtr>(nest.err(), in);

  FunctionPtr subject;
  Runes rest = head.rest();
  // The subject is optional. For `match { ... }` the query is tried on the brace; if it fails
  // without being fatal, subject stays null and rest has not moved, so the same brace is read
  // again as the start of the cases.
  QueryResult s = Query(r, rest);
  if (s.ok()) {
    subject = std::move(s.Payload);
    rest = std::move(s.Remaining);
  } else if (s.Err->IsFatal()) {
    return Fail<FunctionPtr>(std::move(s.Err), in);
  }
  rest = AfterWhitespace(rest);

  auto item = [&r](const Runes& i) { return MatchCaseParser(r, i); };
  // After the keyword and its blank no other reading makes sense, so the block of cases is
  // required.
  Result<std::vector<CaseFns>> cases =
      MustBe(DelimitedPattern(CasesStart, item, CaseSeparator, CasesEnd))(rest);
  if (!cases.ok()) return Fail<FunctionPtr>(std::move(cases.Err), in);
  std::vector<query::MatchCase> built;
  built.reserve(cases.Payload.size());
  // Moves each pair over in the order written, so the node receives the cases in the order of the
  // text.
  for (CaseFns& c : cases.Payload) built.emplace_back(std::move(c.first), std::move(c.second));
  return Success(query::NewMatchFunction(std::move(subject), std::move(built)),
                 std::move(cases.Remaining));
}

namespace {

// The check of a constant case: the subject equals the constant.
FunctionPtr EqualsConstant(Value constant) {
  // The closure owns its constant, as the parsed literal is gone by the time it runs. A context
  // without a value gives false, not an error, so the case simply does not match.
  return query::ClosureFunction("case statement",
                                [constant = std::move(constant)](
                                    const query::FunctionContext& ctx) -> vt::core::Result<Value> {
                                  const Value* v = ctx.Value();
                                  return Value::Bool(v != nullptr && value::ICompare(*v, constant));
                                });
}

}  // namespace

Result<CaseFns> MatchCaseParser(const Rules& r, const Runes& in) {
  static const Term kArrow("=>");
  auto arrow = [](Steps* s) {
    s->SkipSpaces();
    return s->Then(kArrow);
  };
  auto expression = [&](const Runes& i) -> QueryResult {
    Steps s(i);
    FunctionPtr pattern;
    auto query = [&r](const Runes& q) {
      QueryResult p = Query(r, q);
      // Only a plain mismatch is reworded; a fatal failure keeps the text that says what went
      // wrong deeper inside.
      if (!p.ok() && !p.Err->IsFatal()) p.Err->Expected = {"match case"};
      return p;
    };
    if (!s.Then(query, &pattern) || !arrow(&s)) return Fail<FunctionPtr>(s.err(), i);
    // A literal pattern is compared with the subject, while any other query is kept as the
    // condition itself: `5 => "a"` tests whether the subject equals 5, but `this > 5 => "a"` stays
    // a comparison. The constant is copied into the argument before the assignment releases the
    // literal that lit points into.
    if (const query::Literal* lit = query::AsLiteral(pattern.get())) {
      pattern = EqualsConstant(lit->Value);
    }
    return Success(std::move(pattern), s.rest());
  };
  QueryResult pattern = OneOf(Wildcard, expression)(in);
  if (!pattern.ok()) return Fail<CaseFns>(std::move(pattern.Err), in);
  QueryResult result = Query(r, AfterSpaces(pattern.Remaining));
  if (!result.ok()) return Fail<CaseFns>(std::move(result.Err), in);
  return Success(CaseFns(std::move(pattern.Payload), std::move(result.Payload)),
                 std::move(result.Remaining));
}

QueryResult Lambda(const Rules& r, const Runes& in) {
  static const Term kArrow("->");
  Steps head(in);
  std::string label;
  // Nothing up to the arrow is nested or checked, so a plain name that starts some other term
  // fails here at no cost in depth.
  if (!head.Then(contextNameParser, &label) || !head.Then(SpacesAndTabs) || !head.Then(kArrow) ||
      !head.Then(SpacesAndTabs)) {
    return Fail<FunctionPtr>(head.err(), in);
  }
  Rules body_rules = r;
  // `_` skips both label checks and adds no name to the scope, so the body is parsed with the
  // rules of the enclosing text.
  if (label != "_") {
    // Looks only at enclosing labels: two lambdas side by side may use the same one, but a lambda
    // inside the body of another may not repeat its label.
    if (r.ctx.HasNamedContext(label)) {
      return Fail<FunctionPtr>(
          FatalAt(in, vt::core::Errorf("context label `%v` would shadow a parent context", label)),
          in);
    }
    if (label == "root" || label == "this") {
      return Fail<FunctionPtr>(
          FatalAt(in, vt::core::Errorf("context label `%v` is not allowed", label)), in);
    }
    // The label goes into a new set of rules used for the body alone; r stays unchanged, so the
    // name is unknown again after the lambda.
    body_rules = r.With(r.ctx.WithNamedContext(label));
  }
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<FunctionPtr>(nest.err(), in);
  QueryResult body = Required(Query(body_rules, head.rest()));
  if (!body.ok()) return Fail<FunctionPtr>(std::move(body.Err), in);
  // Refuses a body that is itself a lambda, as in `a -> b -> x`. Brackets add no node, so they do
  // not hide the inner lambda from this test.
  if (const auto* inner = dynamic_cast<const query::NamedContextFunction*>(body.Payload.get())) {
    return Fail<FunctionPtr>(
        FatalAt(in, vt::core::Errorf(
                        "it would be in poor taste to capture the same context under both '%v' "
                        "and '%v'",
                        label, inner->Name())),
        in);
  }
  // The label is moved only here, since the failures above still print it.
  return Success(query::NewNamedContextFunction(std::move(label), std::move(body.Payload)),
                 std::move(body.Remaining));
}

}  // namespace morva::tarquish::parser
