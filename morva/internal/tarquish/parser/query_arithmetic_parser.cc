// Operator chains: terms, each with an optional minus prefix, joined by operators that stand on
// the line of their left operand; folded by precedence once the chain is read.

#include <bit>
#include <utility>

#include "morva/internal/tarquish/parser/query_parser.h"
#include "morva/internal/tarquish/parser/rules.h"
#include "morva/internal/tarquish/parser/tokens.h"
#include "morva/internal/tarquish/query/arithmetic.h"
#include "morva/internal/tarquish/query/literal.h"

namespace morva::tarquish::parser {

using Op = query::ArithmeticOperator;

namespace {

Op OperatorOf(const std::string& token) {
  static const std::pair<const char*, Op> kOps[] = {
      {"+", Op::ArithmeticAdd},  {"-", Op::ArithmeticSub},  {"/", Op::ArithmeticDiv},
      {"*", Op::ArithmeticMul},  {"%", Op::ArithmeticMod},  {"&&", Op::ArithmeticAnd},
      {"||", Op::ArithmeticOr},  {"==", Op::ArithmeticEq},  {"!=", Op::ArithmeticNeq},
      {">=", Op::ArithmeticGte}, {"<=", Op::ArithmeticLte}, {">", Op::ArithmeticGt},
      {"<", Op::ArithmeticLt},   {"|", Op::ArithmeticPipe}};
  for (const auto& [text, op] : kOps) {
    if (token == text) return op;
  }
  return Op::ArithmeticPipe;  // unreachable: the pattern reads only the symbols above
}

// Spaces or tabs, an operator, then any blank space, line breaks and comments.
[[gnu::noinline]] Result<Op> Operator(const Runes& in) {
  Result<std::string> sp = SpacesAndTabs(in);
  Result<std::string> op = arithmeticOpPattern(sp.ok() ? sp.Remaining : in);
  if (!op.ok()) return Fail<Op>(std::move(op.Err), in);
  return Success(OperatorOf(op.Payload),
                 DiscardedWhitespaceNewlineComments(op.Remaining).Remaining);
}

const FunctionPtr& Zero() {
  static const auto* zero = new FunctionPtr(query::NewLiteralFunction("", value::Value::Int(0)));
  return *zero;
}

// 0 - term, or the failure of folding it (at the chain's start).
[[gnu::noinline]] QueryResult Negate(QueryResult t, const Runes& chain, const Runes& at) {
  vt::core::Result<FunctionPtr> neg =
      query::NewArithmeticExpression({Zero(), std::move(t.Payload)}, {Op::ArithmeticSub});
  if (!neg.ok()) return Fail<FunctionPtr>(FatalAt(chain, neg.error()), at);
  return Success(std::move(neg).value(), std::move(t.Remaining));
}

// The chain folded by precedence, or the failure of folding it (at the chain's start).
[[gnu::noinline]] QueryResult Fold(std::vector<FunctionPtr> terms, std::vector<Op> ops,
                                   const Runes& chain, Runes rest) {
  vt::core::Result<FunctionPtr> folded =
      query::NewArithmeticExpression(std::move(terms), std::move(ops));
  if (!folded.ok()) return Fail<FunctionPtr>(FatalAt(chain, folded.error()), chain);
  return Success(std::move(folded).value(), std::move(rest));
}

}  // namespace

Result<query::ArithmeticOperator> arithmeticOpParser(const Runes& in) { return Operator(in); }

QueryResult Arithmetic(const Rules& r, const Runes& in) {
  // The chain stands a level above its terms for every precedence level among its operators
  // (a run of one level is one node, however long), and a negated term a level above its own
  // term.
  HeightScope height(r.st);
  bool negated = false;
  auto term = [&](const Runes& at) -> QueryResult {
    Runes rest = at;
    Result<std::string> minus = charMinus(at);
    if (minus.ok()) rest = DiscardedWhitespaceNewlineComments(minus.Remaining).Remaining;
    QueryResult t = WithTails(r, rest);
    if (!t.ok() || !minus.ok()) return t;
    negated = true;
    return Negate(std::move(t), in, at);
  };

  QueryResult first = term(in);
  if (!first.ok()) return first;
  std::vector<FunctionPtr> terms{std::move(first.Payload)};
  std::vector<Op> ops;
  unsigned passes = 0;  // the precedence levels among the operators, one bit each
  Runes rest = std::move(first.Remaining);
  if (negated) {
    if (ErrorPtr e = height.Wrap(in, 1)) return Fail<FunctionPtr>(std::move(e), in);
  }
  while (true) {
    Result<Op> op = Operator(rest);
    if (!op.ok()) break;
    QueryResult next = term(op.Remaining);
    if (!next.ok()) return Fail<FunctionPtr>(std::move(next.Err), in);
    ops.push_back(op.Payload);
    terms.push_back(std::move(next.Payload));
    rest = std::move(next.Remaining);
    passes |= 1u << query::PrecedenceLevel(op.Payload);
    const int64_t levels = std::popcount(passes) + (negated ? 1 : 0);
    if (ErrorPtr e = height.Wrap(in, levels)) return Fail<FunctionPtr>(std::move(e), in);
  }
  if (ops.empty()) return Success(std::move(terms[0]), std::move(rest));
  return Fold(std::move(terms), std::move(ops), in, std::move(rest));
}

}  // namespace morva::tarquish::parser
