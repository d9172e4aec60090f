/*
 * Builds arithmetic expressions from hand-made operand and operator lists and compares the outcome
 * with one expected string per case. Operator i stands between operands i and i+1, so n operands
 * go with n-1 operators. The tables go through one runner that constructs the expression, executes
 * it against a shared document and turns the value or the failure into text. The prefix of that
 * text separates a failure at construction, where literal operands are already evaluated, from one
 * that needs the message at run time. The remaining checks call the factory directly to look at a
 * node's annotation, its query targets or the identity of its error.
 */
#include "morva/internal/tarquish/query/arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/testutil/builder.h"

namespace morva::tarquish::query {
namespace {

using testutil::Bool;
using testutil::Fail;
using testutil::Float;
using testutil::Int;
using testutil::JSON;
using testutil::Lit;
using testutil::Null;
using testutil::Str;
using testutil::This;
using testutil::Uint;
using value::Value;
using Op = ArithmeticOperator;
// kPipe is the coalesce operator: it yields its right operand when the left one fails or is null
// or absent.
constexpr Op kAdd = Op::ArithmeticAdd, kSub = Op::ArithmeticSub, kDiv = Op::ArithmeticDiv,
             kMul = Op::ArithmeticMul, kMod = Op::ArithmeticMod, kEq = Op::ArithmeticEq,
             kNeq = Op::ArithmeticNeq, kGt = Op::ArithmeticGt, kLt = Op::ArithmeticLt,
             kGte = Op::ArithmeticGte, kLte = Op::ArithmeticLte, kAnd = Op::ArithmeticAnd,
             kOr = Op::ArithmeticOr, kPipe = Op::ArithmeticPipe;

// The int64 minimum has no positive counterpart, so negating it or multiplying it by -1 wraps back
// to itself.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The same 64 bits read as int64 are -1, which is why the mixed comparisons set this value against
// Int(-1).
constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

// Numbers in the document are JSON number text, as messages hold them.
const Value& Doc() {
  // Built on the first call and kept for the life of the process, so returned references stay
  // valid and no destructor runs at exit. "big" is 2^64-1, which does not fit int64, and "negz" is
  // a zero that carries a sign.
  static const auto* doc = new Value(JSON(
      R"({"one":1,"zero":0,"negz":-0.0,"t":true,"f":false,"s":"5","big":18446744073709551615})"));
  return *doc;
}

// "<kind>:<value>", "construct: <error>" or "error: <error>".
std::string Run(std::vector<FunctionPtr> terms, std::vector<Op> ops) {
  // Both vectors are taken by value and moved on, so a Case that is passed in keeps its own
  // operands and operators.
  Result<FunctionPtr> fn = NewArithmeticExpression(std::move(terms), std::move(ops));
  // 1 / 0 ends here because both operands are literals, while 1 / this.zero constructs well and
  // fails in Exec. A row's expected prefix therefore also fixes when the failure is found.
  if (!fn.ok()) return "construct: " + fn.error().message();
  Result<Value> v = (*fn)->Exec(FunctionContext().WithValue(Doc()));
  if (!v.ok()) return "error: " + v.error().message();
  // JSON has no text for NaN, and the 1 / NaN row expects "float64:NaN", so floats are formatted
  // apart from the other kinds.
  const std::string shown = v->is(value::Kind::kFloat) ? FormatValue(*v) : testutil::ToJSON(*v);
  // The kind is part of the expectation: 6 / 3 has to come out as "float64:2", and "int64:2" would
  // fail the row.
  return std::string(RepresentationName(*v)) + ":" + shown;
}

// One table row. The name serves as the label of a failed expectation and is not parsed, so the
// expression that runs is the one in terms and ops, whatever the name says.
struct Case {
  std::string name;
  std::vector<FunctionPtr> terms;
  std::vector<Op> ops;
  std::string want;
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by its name.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Run(c.terms, c.ops), c.want) << c.name;
}

// Multiplication binds before addition, so 2 + 3 * 4 is 2 + 12 = 14, and equal levels run from the
// left, so 10 - 4 - 3 is 6 - 3 = 3 and not 9. The coalesce row gives 1 + (null | 2) = 3; were +
// applied first, it would meet a null operand.
TEST(ArithmeticTest, PrecedenceAndNumbers) {
  // The second argument is in nanoseconds, so 500000000 becomes the ".5" in the expected text
  // 2024-05-01T10:00:00.5Z.
  const value::Timestamp ts = value::Timestamp::FromUnix(1714557600, 500000000);
  // Dividing integers gives a float64, while % works on integers: 5.5 is cut to 5, and 5 % 2 is 1.
  // JSON number text becomes int64 when it fits and float64 otherwise, hence the rounded
  // 1.8446744073709552e+19 for 2^64-1. A type mismatch names both operands, and is found at
  // construction for literals but in Exec once a field takes part.
  RunCases({
      {"2 + 3 * 4", {Int(2), Int(3), Int(4)}, {kAdd, kMul}, "int64:14"},
      {"10 - 4 - 3", {Int(10), Int(4), Int(3)}, {kSub, kSub}, "int64:3"},
      {"8 / 4 / 2", {Int(8), Int(4), Int(2)}, {kDiv, kDiv}, "float64:1"},
      {"6 / 3", {Int(6), Int(3)}, {kDiv}, "float64:2"},
      {"7 % 3", {Int(7), Int(3)}, {kMod}, "int64:1"},
      {"-7 % 3", {Int(-7), Int(3)}, {kMod}, "int64:-1"},
      {"5.5 % 2", {Float(5.5), Int(2)}, {kMod}, "int64:1"},
      {"text + text", {Str("a"), Str("b")}, {kAdd}, "string:\"ab\""},
      {"text + bytes",
       {Str("a"), Lit(Value::ByteString(value::Bytes("b")))},
       {kAdd},
       "string:\"ab\""},
      {"text + timestamp",
       {Str("at "), Lit(Value::Time(ts))},
       {kAdd},
       "string:\"at 2024-05-01T10:00:00.5Z\""},
      {"1 + text",
       {Int(1), Str("a")},
       {kAdd},
       "construct: cannot add types number (from number literal) and string (from string "
       "literal)"},
      {"field + text",
       {This("one"), Str("a")},
       {kAdd},
       "error: cannot add types number (from field `this.one`) and string (from string literal)"},
      {"bool + 1",
       {Bool(true), Int(1)},
       {kAdd},
       "construct: cannot add types bool (from bool literal) and number (from number literal)"},
      {"json number + 1", {This("one"), Int(1)}, {kAdd}, "int64:2"},
      {"huge json number + 0", {This("big"), Int(0)}, {kAdd}, "float64:1.8446744073709552e+19"},
      {"int64 + uint64", {Int(1), Uint(2)}, {kAdd}, "int64:3"},
      {"native int + 0", {Lit(Value::NativeInt(3)), Int(0)}, {kAdd}, "int64:3"},
      {"native int * native int",
       {Lit(Value::NativeInt(3)), Lit(Value::NativeInt(2))},
       {kMul},
       "int64:6"},
      {"native int == int64", {Lit(Value::NativeInt(3)), Int(3)}, {kEq}, "bool:true"},
      {"float + int", {Float(0.5), Int(1)}, {kAdd}, "float64:1.5"},
      {"a coalesce binds like *", {Int(1), Null(), Int(2)}, {kAdd, kPipe}, "int64:3"},
  });
}

// Signed overflow is undefined in C++, and INT64_MIN % -1 can raise a hardware trap, so these
// results must come from explicit handling. The expected values are those of arithmetic modulo
// 2^64: (2^63-1) squared is 2^126 - 2^64 + 1, which leaves 1.
TEST(ArithmeticTest, IntegersWrapAndNeverTrap) {
  // For %, a float beyond the int64 range gives the result of the largest int64: 1e300 % 2 is 1,
  // since 2^63-1 is odd. NaN counts as 0. A uint64 keeps its own value, so 2^63 % 3 is 2; the same
  // bits read as a negative int64 would give -2.
  RunCases({
      {"INT64_MAX + 1", {Int(kMax), Int(1)}, {kAdd}, "int64:-9223372036854775808"},
      {"INT64_MIN - 1", {Int(kMin), Int(1)}, {kSub}, "int64:9223372036854775807"},
      {"0 - INT64_MIN", {Int(0), Int(kMin)}, {kSub}, "int64:-9223372036854775808"},
      {"INT64_MIN * -1", {Int(kMin), Int(-1)}, {kMul}, "int64:-9223372036854775808"},
      {"INT64_MAX * INT64_MAX", {Int(kMax), Int(kMax)}, {kMul}, "int64:1"},
      {"INT64_MIN % -1", {Int(kMin), Int(-1)}, {kMod}, "int64:0"},
      {"5 % -1", {Int(5), Int(-1)}, {kMod}, "int64:0"},
      {"INT64_MIN % 7", {Int(kMin), Int(7)}, {kMod}, "int64:-1"},
      {"uint 0 - uint 1", {Uint(0), Uint(1)}, {kSub}, "uint64:18446744073709551615"},
      {"uint max + uint 1", {Uint(kUMax), Uint(1)}, {kAdd}, "uint64:0"},
      {"uint max * uint max", {Uint(kUMax), Uint(kUMax)}, {kMul}, "uint64:1"},
      {"huge float % 2", {Float(1e300), Int(2)}, {kMod}, "int64:1"},
      {"uint 2^63 % 3 (read as itself)", {Uint(uint64_t{1} << 63), Int(3)}, {kMod}, "int64:2"},
      {"NaN % 2", {Float(std::nan("")), Int(2)}, {kMod}, "int64:0"},
  });
}

// The divisor is tested in the form the operator uses. For %, 0.5 is cut to 0 and is refused,
// negative zero is a zero too, and NaN is not, so 1 / NaN yields NaN. The message names the
// divisor, the operand that caused the failure.
TEST(ArithmeticTest, DivisionByZero) {
  RunCases({
      {"1 / 0", {Int(1), Int(0)}, {kDiv}, "construct: number literal: attempted to divide by zero"},
      {"1 % 0", {Int(1), Int(0)}, {kMod}, "construct: number literal: attempted to divide by zero"},
      {"1 / field",
       {Int(1), This("zero")},
       {kDiv},
       "error: field `this.zero`: attempted to divide by zero"},
      {"1 / -0.0",
       {Int(1), This("negz")},
       {kDiv},
       "error: field `this.negz`: attempted to divide by zero"},
      {"1 % 0.5",
       {Int(1), Float(0.5)},
       {kMod},
       "construct: number literal: attempted to divide by zero"},
      {"1 / NaN", {Int(1), Float(std::nan(""))}, {kDiv}, "float64:NaN"},
      {"text / 1",
       {Str("a"), Int(1)},
       {kDiv},
       "construct: cannot divide types string (from string literal) and number (from number "
       "literal)"},
  });
  // value() is sound here because the divisor is a field: its zero is not known until Exec, so
  // construction succeeds.
  Result<Value> r = NewArithmeticExpression({Int(1), This("zero")}, {kDiv})
                        .value()
                        ->Exec(FunctionContext().WithValue(Doc()));
  // The error's text begins with the field's name, so callers recognise the cause with Is and not
  // by comparing messages. Wrapping must keep the sentinel reachable.
  EXPECT_TRUE(vt::core::Is(r.error(), ErrDivideByZero()));
}

// Comparisons run from the left, so 1 < 2 < 3 first gives a bool and then fails against 3. That
// bool is reported as "from number literal" because a folded result carries its right operand's
// annotation. Equality between unlike kinds is simply false, whereas an ordering between them is
// an error. The left operand decides how the right one is read: true == 1 holds, 1 == true does
// not.
TEST(ArithmeticTest, Comparisons) {
  // 2^53+1 and 2^53 would be equal after conversion to double, so integers must be compared as
  // integers. The row named "uint max != int -1" runs kEq and wants false.
  RunCases({
      {"1 < 2 < 3",
       {Int(1), Int(2), Int(3)},
       {kLt, kLt},
       "construct: cannot compare types bool (from number literal) and number (from number "
       "literal)"},
      {"true == 1", {Bool(true), Int(1)}, {kEq}, "bool:true"},
      {"1 == true", {Int(1), Bool(true)}, {kEq}, "bool:false"},
      {"5 == \"5\"", {Int(5), Str("5")}, {kEq}, "bool:false"},
      {"5 != \"5\"", {Int(5), Str("5")}, {kNeq}, "bool:true"},
      {"5 > \"5\"",
       {Int(5), Str("5")},
       {kGt},
       "construct: cannot compare types number (from number literal) and string (from string "
       "literal)"},
      {"field 5 > text",
       {This("one"), Str("5")},
       {kGt},
       "error: cannot compare types number (from field `this.one`) and string (from string "
       "literal)"},
      {"null == null", {Null(), Null()}, {kEq}, "bool:true"},
      {"null == 0", {Null(), Int(0)}, {kEq}, "bool:false"},
      {"null > null",
       {Null(), Null()},
       {kGt},
       "construct: cannot compare types null (from null literal) and null (from null literal)"},
      {"true > false",
       {Bool(true), Bool(false)},
       {kGt},
       "construct: cannot compare types bool (from bool literal) and bool (from bool literal)"},
      {"objects by value",
       {Lit(JSON(R"({"a":1})")), Lit(Value::MakeObject({{value::Bytes("a"), Value::Float(1.0)}}))},
       {kEq},
       "bool:true"},
      {"arrays by length", {Lit(JSON("[1,2]")), Lit(JSON("[1,2,3]"))}, {kEq}, "bool:false"},
      {"abc < abd", {Str("abc"), Str("abd")}, {kLt}, "bool:true"},
      {"abc < ab", {Str("abc"), Str("ab")}, {kLt}, "bool:false"},
      {"bytes against text",
       {Lit(Value::ByteString(value::Bytes("x"))), Str("x")},
       {kGte},
       "bool:true"},
      {"1.5 >= 1", {Float(1.5), Int(1)}, {kGte}, "bool:true"},
      {"2 <= 2", {Int(2), Int(2)}, {kLte}, "bool:true"},
      {"NaN == NaN", {Float(std::nan("")), Float(std::nan(""))}, {kEq}, "bool:false"},
      {"NaN != NaN", {Float(std::nan("")), Float(std::nan(""))}, {kNeq}, "bool:true"},
      {"NaN > 1", {Float(std::nan("")), Int(1)}, {kGt}, "bool:false"},
      {"2^53+1 == 2^53", {Int((int64_t{1} << 53) + 1), Int(int64_t{1} << 53)}, {kEq}, "bool:false"},
      {"json number == int", {This("one"), Int(1)}, {kEq}, "bool:true"},
      // int64 against uint64 compares values, not bits.
      {"uint 2^63 > int 1", {Uint(uint64_t{1} << 63), Int(1)}, {kGt}, "bool:true"},
      {"int 1 < uint 2^63", {Int(1), Uint(uint64_t{1} << 63)}, {kLt}, "bool:true"},
      {"uint max != int -1", {Uint(kUMax), Int(-1)}, {kEq}, "bool:false"},
      {"int -1 < uint 0", {Int(-1), Uint(0)}, {kLt}, "bool:true"},
      {"int 7 == uint 7", {Int(7), Uint(7)}, {kEq}, "bool:true"},
      {"uint max > uint 1", {Uint(kUMax), Uint(1)}, {kGt}, "bool:true"},
  });
}

// The order is that of the formatted text and not of the instant, so two timestamps for the same
// moment can be unequal.
TEST(ArithmeticTest, TimestampsCompareAsTheirText) {
  const Value a = Value::Time(value::Timestamp::FromUnix(0, 0));
  // One hour east of UTC this instant reads 1970-01-01T01:00:00+01:00. Against
  // 1970-01-01T00:00:00Z the texts first differ in the hour, where 0 sorts before 1, so a < b.
  const Value b = Value::Time(value::Timestamp::FromUnix(0, 0, value::Zone::Fixed(3600)));
  // The same instant, written with another zone: different text.
  RunCases({
      {"same instant other zone ==", {Lit(a), Lit(b)}, {kEq}, "bool:false"},
      {"text order", {Lit(a), Lit(b)}, {kLt}, "bool:true"},
      {"against its text", {Lit(a), Str("1970-01-01T00:00:00Z")}, {kEq}, "bool:true"},
  });
}

// Fail("never") marks operands that must not be evaluated: if one were, its error would replace
// the expected value. && and || share one level and run from the left, so true || false && false
// is (true || false) && false = false. A non-bool such as "yes" is reported by Exec even when both
// operands are literals. Coalescing passes over failures, null, absent fields and Nothing, but
// keeps 0.
TEST(ArithmeticTest, BooleansAndCoalescing) {
  RunCases({
      {"false && fails", {Bool(false), Fail("never")}, {kAnd}, "bool:false"},
      {"true || fails", {Bool(true), Fail("never")}, {kOr}, "bool:true"},
      {"true && fails", {Bool(true), Fail("right failed")}, {kAnd}, "error: right failed"},
      {"yes && true",
       {Str("yes"), Bool(true)},
       {kAnd},
       "error: expected bool value, got string (\"yes\")"},
      {"1 && true", {Int(1), Bool(true)}, {kAnd}, "bool:true"},
      {"true && 5", {Bool(true), Int(5)}, {kAnd}, "bool:true"},
      {"a || b && c", {This("t"), This("f"), This("f")}, {kOr, kAnd}, "bool:false"},
      {"fails | x", {Fail("gone"), Str("x")}, {kPipe}, "string:\"x\""},
      {"null | null", {Null(), Null()}, {kPipe}, "null:null"},
      {"0 | 5", {Int(0), Int(5)}, {kPipe}, "int64:0"},
      {"absent | c", {This("absent"), Str("c")}, {kPipe}, "string:\"c\""},
      {"nothing | c", {Lit(Value::Nothing()), Str("c")}, {kPipe}, "string:\"c\""},
      {"fails | fails", {Fail("left"), Fail("right")}, {kPipe}, "error: right"},
  });
}

// A run of operators of one level is one node: a failure on the left skips the operators after
// it until a coalesce replaces it, booleans decide as they go, and a mismatch names the operand
// just before the operator.
TEST(ArithmeticTest, RunsOfOneLevel) {
  // In x | fails * 2 the coalesce keeps "x" without running the failing operand, and the
  // multiplication then gets "x" and 2. The error still says "from failing query", since it names
  // the operand written before the operator and not the one that supplied the value.
  RunCases({
      {"fails * 2 | x", {Fail("gone"), Int(2), Str("x")}, {kMul, kPipe}, "string:\"x\""},
      {"x | fails * 2",
       {Str("x"), Fail("never"), Int(2)},
       {kPipe, kMul},
       "error: cannot multiply types string (from failing query) and number (from number "
       "literal)"},
      {"1 + fails + fails",
       {This("one"), Fail("first"), Fail("second")},
       {kAdd, kAdd},
       "error: first"},
      {"false && fails || true",
       {Bool(false), Fail("never"), Bool(true)},
       {kAnd, kOr},
       "bool:true"},
      {"true || fails && false",
       {Bool(true), Fail("never"), Bool(false)},
       {kOr, kAnd},
       "bool:false"},
      {"one + zero - s",
       {This("one"), This("zero"), This("s")},
       {kAdd, kSub},
       "error: cannot subtract types number (from field `this.zero`) and string (from field "
       "`this.s`)"},
      {"1 + 2 + one + 3", {Int(1), Int(2), This("one"), Int(3)}, {kAdd, kAdd, kAdd}, "int64:7"},
  });
  // Constants at the start of a run fold; the run after them is one node over what is left.
  const FunctionPtr fn =
      NewArithmeticExpression({Int(1), Int(2), This("a"), Int(3)}, {kAdd, kAdd, kAdd}).value();
  // 1 + 2 folds to a literal first, leaving 3 + this.a + 3. The annotation comes from the last
  // operand, Int(3).
  EXPECT_EQ(fn->Annotation(), "number literal");
  // Literals add no targets, so the one field is the whole list, folded prefix or not.
  EXPECT_EQ(fn->QueryTargets(TargetsContext()).paths,
            (std::vector<TargetPath>{NewTargetPath(TargetType::TargetValue, {"a"})}));
}

// Covers the argument counts the factory accepts and what it returns when there is little or
// nothing to compute.
TEST(ArithmeticTest, ConstructionShapes) {
  const FunctionPtr only = This("a");
  // A lone operand is handed back as it is, without a node around it.
  EXPECT_EQ(NewArithmeticExpression({only}, {}).value(), only);
  // Two operands need exactly one operator. An empty operand list is refused as well, although it
  // has no operator too many.
  EXPECT_EQ(NewArithmeticExpression({Int(1), Int(2)}, {kAdd, kAdd}).error().message(),
            "mismatch of functions (2) to arithmetic operators (2)");
  EXPECT_EQ(NewArithmeticExpression({}, {}).error().message(),
            "mismatch of functions (0) to arithmetic operators (0)");
  // The counts agree here, so the call gets past the mismatch check and fails on an operator that
  // belongs to no known level.
  EXPECT_EQ(NewArithmeticExpression({Int(1), Int(2)}, {static_cast<Op>(99)}).error().message(),
            "unresolved arithmetic operators ([])");
  EXPECT_EQ(String(static_cast<Op>(99)), "");
  // String gives the word for the kind of operation and not the symbol: kLte yields "compare", the
  // verb seen in "cannot compare types".
  EXPECT_EQ(String(kPipe), "coalesce");
  EXPECT_EQ(String(kLte), "compare");

  // A folded constant takes the right operand's annotation; a run-time node does too.
  const FunctionPtr folded = NewArithmeticExpression({Int(1), Str("x")}, {kEq}).value();
  // 1 == "x" folds to false, yet its annotation is that of "x". Later error messages that mention
  // this value will therefore point to the string literal.
  EXPECT_EQ(folded->Annotation(), "string literal");
  const FunctionPtr node = NewArithmeticExpression({This("a"), This("b")}, {kAdd}).value();
  EXPECT_EQ(node->Annotation(), "field `this.b`");
  // Targets are listed in operand order, the left one's first; the vector comparison depends on
  // that order.
  EXPECT_EQ(node->QueryTargets(TargetsContext()).paths,
            (std::vector<TargetPath>{NewTargetPath(TargetType::TargetValue, {"a"}),
                                     NewTargetPath(TargetType::TargetValue, {"b"})}));
}

}  // namespace
}  // namespace morva::tarquish::query
