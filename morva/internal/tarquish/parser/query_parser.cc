// Queries: the kinds of term and the order they are tried in, the "!" prefix, the tails after a
// dot, and the plain references this, root, a lambda's label or a field of the current value.

#include "morva/internal/tarquish/parser/query_parser.h"

#include <utility>

#include "morva/internal/tarquish/parser/lexer.h"
#include "morva/internal/tarquish/parser/rules.h"
#include "morva/internal/tarquish/parser/tokens.h"
#include "morva/internal/tarquish/query/chain.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/tarquish/query/methods.h"

namespace morva::tarquish::parser {

namespace {}  // namespace

QueryResult Query(const Rules& r, const Runes& in) {
  if (ErrorPtr e = r.st->Step(in)) return Fail<FunctionPtr>(std::move(e), in);
  return Arithmetic(r, AfterSpaces(in));
}

namespace {

bool IsNameChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSnakeChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool StartsLiteral(char32_t c) {
  return c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9') || c == '"' ||
         c == '[' || c == '{';
}

}  // namespace

QueryResult QueryTerm(const Rules& r, const Runes& in) {
  if (ErrorPtr e = r.st->Step(in)) return Fail<FunctionPtr>(std::move(e), in);
  // The kinds of term in the order they are tried, as OneOf tries them. A kind is skipped only
  // where its first character already rules it out, so it would fail without a cause at the
  // start; every failure without a cause is reported as "query" anyway, at the furthest point
  // any kind reached. One frame per term keeps deep nesting cheap on the native stack.
  const char32_t c = in.empty() ? 0 : in[0];
  ErrorPtr held;
  QueryResult out;
  auto settled = [&](QueryResult&& t) {
    out = std::move(t);
    if (out.ok() || out.Err->IsFatal()) return true;
    detail::HoldFurthest(held, out.Err);
    return false;
  };
  if ((c == 'm' && settled(MatchExpression(r, in))) || (c == 'i' && settled(IfExpression(r, in))) ||
      (IsNameChar(c) && settled(Lambda(r, in))) || (c == '(' && settled(Brackets(r, in))) ||
      (StartsLiteral(c) && settled(Literal(r, in))) ||
      (IsSnakeChar(c) && settled(FunctionCall(r, in))) ||
      (c == '@' && settled(MetadataReference(in))) ||
      (c == '$' && settled(VariableReference(in))) ||
      (IsNameChar(c) && settled(FieldReferenceRoot(r, in)))) {
    return out;
  }
  if (held == nullptr) held = NewError(in);
  held->Expected = {"query"};
  return Fail<FunctionPtr>(std::move(held), in);
}

QueryResult WithTails(const Rules& r, const Runes& in) {
  Runes rest = in;
  const bool negate = !in.empty() && in[0] == '!';
  if (negate) rest = AfterSpaces(in.Tail(1));
  // The term stands below every tail that wraps it, and below the negation.
  HeightScope height(r.st);
  QueryResult term = QueryTerm(r, rest);
  if (!term.ok()) return Fail<FunctionPtr>(std::move(term.Err), in);
  FunctionPtr fn = std::move(term.Payload);
  rest = std::move(term.Remaining);
  int64_t levels = negate ? 1 : 0;
  // A path segment after a field reference or another path merges into one path access, and a
  // run of links (paths, methods without dynamic arguments) is evaluated in one loop: only the
  // first link of a run, and every tail that is no link, stands a level higher.
  bool path_target = query::AsFieldFunction(fn.get()).has_value();
  bool in_run = false;
  while (true) {
    Result<std::string> dot = charDot(rest);
    if (!dot.ok()) break;
    if (ErrorPtr e = r.st->Step(rest)) return Fail<FunctionPtr>(std::move(e), in);
    bool was_path = false;
    QueryResult tail = Required(FunctionTail(r, fn, AfterWhitespace(dot.Remaining), &was_path));
    if (!tail.ok()) return Fail<FunctionPtr>(std::move(tail.Err), in);
    const bool link = query::AsChainLink(tail.Payload.get()) != nullptr;
    if (!(was_path && path_target) && !(link && in_run)) {
      if (ErrorPtr e = height.Wrap(in, ++levels)) return Fail<FunctionPtr>(std::move(e), in);
    }
    in_run = link;
    path_target = was_path;
    fn = std::move(tail.Payload);
    rest = std::move(tail.Remaining);
  }
  if (negate) {
    if (ErrorPtr e = height.Wrap(in, levels)) return Fail<FunctionPtr>(std::move(e), in);
    fn = query::NewNotMethod(std::move(fn));
  }
  return Success(std::move(fn), std::move(rest));
}

QueryResult FunctionTail(const Rules& r, const FunctionPtr& target, const Runes& in,
                         bool* was_path) {
  auto tails = OneOf([&](const Runes& i) { return MapExpression(r, target, i); },
                     [&](const Runes& i) { return MethodCall(r, target, i); },
                     [&](const Runes& i) {
                       QueryResult f = FieldReference(target, i);
                       *was_path = f.ok();
                       return f;
                     });
  return tails(in);
}

QueryResult MapExpression(const Rules& r, const FunctionPtr& target, const Runes& in) {
  static const auto open = Expect(charBracketOpen, {"method"});
  Result<std::string> o = open(in);
  if (!o.ok()) return Fail<FunctionPtr>(std::move(o.Err), in);
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<FunctionPtr>(nest.err(), in);
  QueryResult q = Query(r, AfterWhitespace(o.Remaining));
  if (!q.ok()) return Fail<FunctionPtr>(std::move(q.Err), in);
  Result<std::string> close = charBracketClose(AfterWhitespace(q.Remaining));
  if (!close.ok()) return Fail<FunctionPtr>(std::move(close.Err), in);
  vt::core::Result<FunctionPtr> fn = query::NewMapMethod(target, std::move(q.Payload));
  if (!fn.ok()) return Fail<FunctionPtr>(FatalAt(in, fn.error()), in);
  return Success(std::move(fn).value(), std::move(close.Remaining));
}

[[gnu::noinline]] QueryResult FieldReferenceRoot(const Rules& r, const Runes& in) {
  Result<std::string> name = fieldReferenceRootPattern(in);
  if (!name.ok()) return Fail<FunctionPtr>(std::move(name.Err), in);
  FunctionPtr fn;
  if (name.Payload == "this") {
    fn = query::NewFieldFunction("");
  } else if (name.Payload == "root") {
    fn = query::NewRootFieldFunction("");
  } else if (r.ctx.HasNamedContext(name.Payload)) {
    fn = query::NewNamedContextFieldFunction(name.Payload, "");
  } else {
    fn = query::NewFieldFunction(name.Payload);
  }
  return Success(std::move(fn), std::move(name.Remaining));
}

[[gnu::noinline]] QueryResult FieldReference(const FunctionPtr& target, const Runes& in) {
  Result<std::string> segment = fieldReferencePattern(in);
  if (!segment.ok()) return Fail<FunctionPtr>(std::move(segment.Err), in);
  vt::core::Result<FunctionPtr> fn = query::NewGetMethod(target, segment.Payload);
  if (!fn.ok()) return Fail<FunctionPtr>(FatalAt(in, fn.error()), in);
  return Success(std::move(fn).value(), std::move(segment.Remaining));
}

Func<FunctionPtr> queryParser(const Context& ctx) {
  return [ctx](const Runes& in) {
    return WithinParse<FunctionPtr>(ctx, in,
                                    [](const Rules& r, const Runes& i) { return Query(r, i); });
  };
}

Func<FunctionPtr> parseWithTails(const Context& ctx) {
  return [ctx](const Runes& in) {
    return WithinParse<FunctionPtr>(ctx, in,
                                    [](const Rules& r, const Runes& i) { return WithTails(r, i); });
  };
}

}  // namespace morva::tarquish::parser
