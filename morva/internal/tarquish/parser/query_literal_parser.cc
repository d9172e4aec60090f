// Literals: booleans, numbers, strings, null, and array and object literals whose items are
// queries. Constants fold: an array or object of constants is one constant.

#include <utility>
#include <variant>

#include "morva/internal/tarquish/parser/lexer.h"
#include "morva/internal/tarquish/parser/rules.h"
#include "morva/internal/tarquish/parser/tokens.h"
#include "morva/internal/tarquish/query/literal.h"

namespace morva::tarquish::parser {

using value::Value;

namespace {

FunctionPtr Constant(Value v) { return query::NewLiteralFunction("", std::move(v)); }

template <class T, class Convert>
QueryResult Scalar(Result<T> r, const Runes& in, Convert convert) {
  if (!r.ok()) return Fail<FunctionPtr>(std::move(r.Err), in);
  return Success(Constant(convert(std::move(r.Payload))), std::move(r.Remaining));
}

FunctionPtr FromLiteral(query::LiteralOrFunction lf) {
  if (auto* v = std::get_if<Value>(&lf)) return Constant(std::move(*v));
  return std::get<FunctionPtr>(std::move(lf));
}

// The tokens of array and object literals, out of line so that their locals take no room in
// the frames of nested literals.
[[gnu::noinline]] Result<std::string> Opening(const Char& c, const Runes& in) {
  Result<std::string> o = c(in);
  if (!o.ok()) return o;
  return Success(std::string(), AfterWhitespace(o.Remaining));
}

// Separates list items: spaces or tabs, a comma, then blank space, line breaks and comments.
[[gnu::noinline]] Result<std::string> ItemSeparator(const Runes& in) {
  static const auto p =
      Sequence(Optional(SpacesAndTabs), charComma, DiscardedWhitespaceNewlineComments);
  Result<std::vector<std::string>> sep = p(in);
  if (!sep.ok()) return Fail<std::string>(std::move(sep.Err), in);
  return Success(std::string(), std::move(sep.Remaining));
}

// Closes a list: blank space, line breaks and comments, then the character.
[[gnu::noinline]] Result<std::string> Closing(const Char& c, const Runes& in) {
  Result<std::string> close = c(AfterWhitespace(in));
  if (!close.ok()) return Fail<std::string>(std::move(close.Err), in);
  return close;
}

Result<std::string> OpenArray(const Runes& in) { return Opening(charSquareOpen, in); }
Result<std::string> CloseArray(const Runes& in) { return Closing(charSquareClose, in); }
Result<std::string> OpenObject(const Runes& in) { return Opening(charSquigOpen, in); }
Result<std::string> CloseObject(const Runes& in) { return Closing(charSquigClose, in); }

}  // namespace

namespace {

// The literals that hold no queries. Kept apart from the recursion through arrays and objects,
// so that its locals take no room in the frames of deeply nested literals.
[[gnu::noinline]] QueryResult ScalarLiteral(const Runes& in) {
  const char32_t c = in.empty() ? 0 : in[0];
  if (c == 't' || c == 'f') return Scalar(Boolean(in), in, [](bool b) { return Value::Bool(b); });
  if (c == '-' || (c >= '0' && c <= '9')) {
    return Scalar(Number(in), in, [](std::any n) {
      if (const auto* v = std::any_cast<int64_t>(&n)) return Value::Int(*v);
      return Value::Float(std::any_cast<double>(n));
    });
  }
  if (c == '"') {
    auto text = [](std::string s) { return Value::String(std::move(s)); };
    QueryResult triple = Scalar(TripleQuoteString(in), in, text);
    if (triple.ok() || triple.Err->IsFatal()) return triple;
    return Scalar(QuotedString(in), in, text);
  }
  if (c == 'n') return Scalar(Null(in), in, [](std::any) { return Value(); });
  return Fail<FunctionPtr>(
      NewError(in, {"boolean", "number", "quoted string", "quoted string", "null", "[", "{"}), in);
}

}  // namespace

QueryResult Literal(const Rules& r, const Runes& in) {
  // Booleans, numbers, triple-quoted and quoted strings, null, arrays and objects, in that order;
  // each begins with characters of its own, so at most two (the two strings) are tried.
  const char32_t c = in.empty() ? 0 : in[0];
  if (c == '[') return ArrayLiteral(r, in);
  if (c == '{') return ObjectLiteral(r, in);
  return ScalarLiteral(in);
}

QueryResult ArrayLiteral(const Rules& r, const Runes& in) {
  if (in.empty() || in[0] != '[') return Fail<FunctionPtr>(NewError(in, {"["}), in);
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<FunctionPtr>(nest.err(), in);
  auto item = [&r](const Runes& i) { return Query(r, i); };
  Result<std::vector<FunctionPtr>> items =
      DelimitedPattern(OpenArray, item, ItemSeparator, CloseArray)(in);
  if (!items.ok()) return Fail<FunctionPtr>(std::move(items.Err), in);
  return Success(FromLiteral(query::NewArrayLiteral(std::move(items.Payload))),
                 std::move(items.Remaining));
}

QueryResult ObjectLiteral(const Rules& r, const Runes& in) {
  if (in.empty() || in[0] != '{') return Fail<FunctionPtr>(NewError(in, {"{"}), in);
  // A match block is first tried as an object literal; remember where that failed, so nested
  // match blocks are not read twice over at every level.
  const ParseState::MemoKey key{in.view().data(), r.ctx.LabelsKey()};
  if (ErrorPtr seen = r.st->Recall(key)) return Fail<FunctionPtr>(std::move(seen), in);
  Nest nest(r.st, in);
  if (nest.err() != nullptr) return Fail<FunctionPtr>(nest.err(), in);

  using Pair = std::pair<query::MapKey, FunctionPtr>;
  auto item = [&r](const Runes& i) -> Result<Pair> {
    auto key = OneOf(
        [](const Runes& k) -> Result<query::MapKey> {
          Result<std::string> s = QuotedString(k);
          if (!s.ok()) return ResultInto<query::MapKey>(s);
          return Success(query::MapKey(std::move(s.Payload)), std::move(s.Remaining));
        },
        [&r](const Runes& k) -> Result<query::MapKey> {
          QueryResult q = Query(r, k);
          if (!q.ok()) return ResultInto<query::MapKey>(q);
          return Success(query::MapKey(std::move(q.Payload)), std::move(q.Remaining));
        });
    Result<query::MapKey> k = key(i);
    if (!k.ok()) return Fail<Pair>(std::move(k.Err), i);
    Result<std::string> sp = SpacesAndTabs(k.Remaining);
    Result<std::string> colon = charColon(sp.ok() ? sp.Remaining : k.Remaining);
    if (!colon.ok()) return Fail<Pair>(std::move(colon.Err), i);
    QueryResult v = Query(r, AfterWhitespace(colon.Remaining));
    if (!v.ok()) return Fail<Pair>(std::move(v.Err), i);
    return Success(Pair(std::move(k.Payload), std::move(v.Payload)), std::move(v.Remaining));
  };
  Result<std::vector<Pair>> pairs =
      DelimitedPattern(OpenObject, item, ItemSeparator, CloseObject)(in);
  if (!pairs.ok()) {
    if (!pairs.Err->IsFatal()) r.st->Remember(key, *pairs.Err);
    return Fail<FunctionPtr>(std::move(pairs.Err), in);
  }
  vt::core::Result<query::LiteralOrFunction> obj = query::NewMapLiteral(std::move(pairs.Payload));
  if (!obj.ok()) return Fail<FunctionPtr>(FatalAt(in, obj.error()), in);
  return Success(FromLiteral(std::move(obj).value()), std::move(pairs.Remaining));
}

}  // namespace morva::tarquish::parser
