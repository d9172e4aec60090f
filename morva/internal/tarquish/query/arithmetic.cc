#include "morva/internal/tarquish/query/arithmetic.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "morva/internal/tarquish/query/errors.h"
#include "morva/internal/tarquish/query/literal.h"
#include "morva/internal/tarquish/query/number_ops.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Kind;
using value::Value;
using Op = ArithmeticOperator;

std::string_view String(ArithmeticOperator op) {
  switch (op) {
    case Op::ArithmeticAdd:
      return "add";
    case Op::ArithmeticSub:
      return "subtract";
    case Op::ArithmeticDiv:
      return "divide";
    case Op::ArithmeticMul:
      return "multiply";
    case Op::ArithmeticMod:
      return "modulo";
    case Op::ArithmeticEq:
    case Op::ArithmeticNeq:
    case Op::ArithmeticGt:
    case Op::ArithmeticLt:
    case Op::ArithmeticGte:
    case Op::ArithmeticLte:
      return "compare";
    case Op::ArithmeticAnd:
      return "boolean and";
    case Op::ArithmeticOr:
      return "boolean or";
    case Op::ArithmeticPipe:
      return "coalesce";
  }
  return "";
}

const Error& ErrDivideByZero() {
  static const Error* e = new Error("attempted to divide by zero");
  return *e;
}

namespace {

// The run-time rule of one operator: the two operand functions (named in errors) and values.
using Rule = Result<Value> (*)(const FunctionPtr& lfn, const FunctionPtr& rfn, const Value& l,
                               const Value& r);

// Wrapping integer arithmetic: computed on uint64, where overflow is defined, and read back.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Exact results of one int64 and one uint64 operand; the product of the widest pair stays below
// 2^127.
using Wide = __int128;

struct AddOp {
  static double F(double a, double b) { return a + b; }
  static int64_t I(int64_t a, int64_t b) { return WrapAdd(a, b); }
  static uint64_t U(uint64_t a, uint64_t b) { return a + b; }
  static Wide W(Wide a, Wide b) { return a + b; }
};
struct SubOp {
  static double F(double a, double b) { return a - b; }
  static int64_t I(int64_t a, int64_t b) { return WrapSub(a, b); }
  static uint64_t U(uint64_t a, uint64_t b) { return a - b; }
  static Wide W(Wide a, Wide b) { return a - b; }
};
struct MulOp {
  static double F(double a, double b) { return a * b; }
  static int64_t I(int64_t a, int64_t b) { return WrapMul(a, b); }
  static uint64_t U(uint64_t a, uint64_t b) { return a * b; }
  static Wide W(Wide a, Wide b) { return a * b; }
};

bool IsUnsignedAboveInt64(const Value& v) {
  return v.is(Kind::kUint) && v.uint_value() > static_cast<uint64_t>(INT64_MAX);
}

// An exact integer result as an int64 when it fits, else as a uint64 when it fits, else wrapped
// to int64 as the integer rule wraps.
Value FromWide(Wide w) {
  if (w >= INT64_MIN && w <= INT64_MAX) return Value::Int(static_cast<int64_t>(w));
  if (w >= 0 && w <= static_cast<Wide>(UINT64_MAX)) return Value::Uint(static_cast<uint64_t>(w));
  return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(w)));
}

// v, an int64 or uint64, as its own value.
Wide WideOf(const Value& v) {
  return v.is(Kind::kUint) ? static_cast<Wide>(v.uint_value()) : static_cast<Wide>(v.int_value());
}

// The numeric rule: both sides sanitised, then float64 if either is a float, else int64 if
// either is an int64 (the other read bit for bit, unless it is a uint64 above the int64 range),
// else uint64.
template <class O>
Result<Value> Numeric(std::string_view opname, const FunctionPtr& lfn, const FunctionPtr& rfn,
                      const Value& lraw, const Value& rraw) {
  const Value l = value::ISanitize(lraw);
  const Value r = value::ISanitize(rraw);
  if (l.is(Kind::kFloat) || r.is(Kind::kFloat)) {
    Result<double> a = value::IGetNumber(l);
    Result<double> b = value::IGetNumber(r);
    if (!a.ok() || !b.ok()) return NewTypeMismatch(opname, lfn, rfn, l, r);
    return Value::Float(O::F(*a, *b));
  }
  if (l.is(Kind::kInt) || r.is(Kind::kInt)) {
    // A uint64 above the int64 range would read as a negative int64: such a pair is computed
    // exactly instead.
    if ((l.is(Kind::kUint) || r.is(Kind::kUint)) &&
        (IsUnsignedAboveInt64(l) || IsUnsignedAboveInt64(r))) {
      return FromWide(O::W(WideOf(l), WideOf(r)));
    }
    Result<int64_t> a = value::IGetInt(l);
    Result<int64_t> b = value::IGetInt(r);
    if (!a.ok() || !b.ok()) return NewTypeMismatch(opname, lfn, rfn, l, r);
    return Value::Int(O::I(*a, *b));
  }
  Result<uint64_t> a = value::IGetUInt(l);
  Result<uint64_t> b = value::IGetUInt(r);
  if (!a.ok() || !b.ok()) return NewTypeMismatch(opname, lfn, rfn, l, r);
  return Value::Uint(O::U(*a, *b));
}

// The bytes of v when it is text or bytes, else 0 (a number added to text is short).
size_t TextSize(const Value& v) {
  return v.is(Kind::kString) || v.is(Kind::kBytes) ? v.str().size() : 0;
}

bool IsRawNumber(const Value& v) {
  return v.is(Kind::kInt) || v.is(Kind::kUint) || v.is(Kind::kFloat) || v.is(Kind::kNumber);
}

Result<Value> AddRule(const FunctionPtr& lfn, const FunctionPtr& rfn, const Value& l,
                      const Value& r) {
  if (l.is(Kind::kString) || l.is(Kind::kBytes)) {
    Result<value::Bytes> rs = value::IGetString(r);
    if (!rs.ok()) return NewTypeMismatch("add", lfn, rfn, l, r);
    VT_RETURN_IF_ERROR(CheckDataDrivenSize(l.str().size() + rs->size(), "concatenated text"));
    std::string s;
    s.reserve(l.str().size() + rs->size());
    s.append(l.str().view());
    s.append(rs->view());
    return Value::String(std::move(s));
  }
  if (IsRawNumber(l)) return Numeric<AddOp>("add", lfn, rfn, l, r);
  return NewTypeMismatch("add", lfn, rfn, l, r);
}

Result<Value> SubRule(const FunctionPtr& lfn, const FunctionPtr& rfn, const Value& l,
                      const Value& r) {
  return Numeric<SubOp>("subtract", lfn, rfn, l, r);
}

Result<Value> MulRule(const FunctionPtr& lfn, const FunctionPtr& rfn, const Value& l,
                      const Value& r) {
  return Numeric<MulOp>("multiply", lfn, rfn, l, r);
}

Result<Value> DivRule(const FunctionPtr& lfn, const FunctionPtr& rfn, const Value& l,
                      const Value& r) {
  Result<double> a = value::IGetNumber(l);
  Result<double> b = value::IGetNumber(r);
  if (!a.ok() || !b.ok()) return NewTypeMismatch("divide", lfn, rfn, l, r);
  if (*b == 0) return ErrFrom(ErrDivideByZero(), rfn);
  return Value::Float(*a / *b);
}

// A side of % as its integer: a uint64 above the int64 range as itself, anything else as
// IGetInt reads it.
Result<Wide> ModOperand(const Value& v) {
  const Value s = value::ISanitize(v);
  if (IsUnsignedAboveInt64(s)) return static_cast<Wide>(s.uint_value());
  Result<int64_t> i = value::IGetInt(v);
  if (!i.ok()) return i.error();
  return static_cast<Wide>(*i);
}

Result<Value> ModRule(const FunctionPtr& lfn, const FunctionPtr& rfn, const Value& l,
                      const Value& r) {
  if (IsUnsignedAboveInt64(value::ISanitize(l)) || IsUnsignedAboveInt64(value::ISanitize(r))) {
    Result<Wide> a = ModOperand(l);
    Result<Wide> b = ModOperand(r);
    if (!a.ok() || !b.ok()) return NewTypeMismatch("modulo", lfn, rfn, l, r);
    if (*b == 0) return ErrFrom(ErrDivideByZero(), rfn);
    return FromWide(*a % *b);
  }
  Result<int64_t> a = value::IGetInt(l);
  Result<int64_t> b = value::IGetInt(r);
  if (!a.ok() || !b.ok()) return NewTypeMismatch("modulo", lfn, rfn, l, r);
  if (*b == 0) return ErrFrom(ErrDivideByZero(), rfn);
  // Any value modulo -1 is 0; dividing INT64_MIN by -1 would trap.
  if (*b == -1) return Value::Int(0);
  return Value::Int(*a % *b);
}

// Comparisons.

template <class T>
bool Ordered(Op op, const T& a, const T& b) {
  switch (op) {
    case Op::ArithmeticEq:
      return a == b;
    case Op::ArithmeticNeq:
      return a != b;
    case Op::ArithmeticGt:
      return a > b;
    case Op::ArithmeticLt:
      return a < b;
    case Op::ArithmeticGte:
      return a >= b;
    case Op::ArithmeticLte:
      return a <= b;
    default:
      return false;
  }
}

// -1, 0 or 1 for an int64 against a uint64, by value.
int CompareMixed(int64_t a, uint64_t b) {
  if (a < 0) return -1;
  const auto ua = static_cast<uint64_t>(a);
  return ua < b ? -1 : (ua > b ? 1 : 0);
}

bool ByOrder(Op op, int cmp) { return Ordered(op, cmp, 0); }

// The numeric rule with the comparison op; nullopt when a side does not read as a number.
std::optional<bool> CompareNumbers(Op op, const Value& lraw, const Value& rraw) {
  const Value l = value::ISanitize(lraw);
  const Value r = value::ISanitize(rraw);
  if (l.is(Kind::kFloat) || r.is(Kind::kFloat)) {
    Result<double> a = value::IGetNumber(l);
    Result<double> b = value::IGetNumber(r);
    if (!a.ok() || !b.ok()) return std::nullopt;
    return Ordered(op, *a, *b);
  }
  if (l.is(Kind::kInt) && r.is(Kind::kUint)) {
    return ByOrder(op, CompareMixed(l.int_value(), r.uint_value()));
  }
  if (l.is(Kind::kUint) && r.is(Kind::kInt)) {
    return ByOrder(op, -CompareMixed(r.int_value(), l.uint_value()));
  }
  if (l.is(Kind::kInt) || r.is(Kind::kInt)) {
    Result<int64_t> a = value::IGetInt(l);
    Result<int64_t> b = value::IGetInt(r);
    if (!a.ok() || !b.ok()) return std::nullopt;
    return Ordered(op, *a, *b);
  }
  Result<uint64_t> a = value::IGetUInt(l);
  Result<uint64_t> b = value::IGetUInt(r);
  if (!a.ok() || !b.ok()) return std::nullopt;
  return Ordered(op, *a, *b);
}

bool IsEquality(Op op) { return op == Op::ArithmeticEq || op == Op::ArithmeticNeq; }

Value Generic(Op op, const Value& l, const Value& r) {
  const bool eq = value::ICompare(l, r);
  return Value::Bool(op == Op::ArithmeticEq ? eq : !eq);
}

template <Op op>
Result<Value> CompareRule(const FunctionPtr& lfn, const FunctionPtr& rfn, const Value& l,
                          const Value& r) {
  const Value lp = value::RestrictForComparison(l);
  switch (lp.kind()) {
    case Kind::kFloat: {
      std::optional<bool> res = CompareNumbers(op, l, r);
      if (res.has_value()) return Value::Bool(*res);
      if (IsEquality(op)) return Generic(op, lp, value::RestrictForComparison(r));
      return NewTypeMismatch("compare", lfn, rfn, value::ISanitize(l), value::ISanitize(r));
    }
    case Kind::kBool: {
      if (!IsEquality(op)) return NewTypeMismatch("compare", lfn, rfn, l, r);
      Result<bool> rb = value::IGetBool(r);
      if (!rb.ok()) return Generic(op, lp, value::RestrictForComparison(r));
      return Value::Bool(Ordered(op, lp.bool_value(), *rb));
    }
    case Kind::kString: {
      Result<value::Bytes> rs = value::IGetString(r);
      if (!rs.ok()) {
        if (IsEquality(op)) return Generic(op, lp, value::RestrictForComparison(r));
        return NewTypeMismatch("compare", lfn, rfn, l, r);
      }
      return Value::Bool(Ordered(op, lp.str().view(), rs->view()));
    }
    default:
      if (IsEquality(op)) return Generic(op, l, r);
      return NewTypeMismatch("compare", lfn, rfn, l, r);
  }
}

std::optional<Rule> prodOp(Op op) {
  switch (op) {
    case Op::ArithmeticDiv:
      return DivRule;
    case Op::ArithmeticMul:
      return MulRule;
    case Op::ArithmeticMod:
      return ModRule;
    default:
      return std::nullopt;
  }
}

std::optional<Rule> sumOp(Op op) {
  switch (op) {
    case Op::ArithmeticAdd:
      return AddRule;
    case Op::ArithmeticSub:
      return SubRule;
    default:
      return std::nullopt;
  }
}

std::optional<Rule> compareOp(Op op) {
  switch (op) {
    case Op::ArithmeticEq:
      return CompareRule<Op::ArithmeticEq>;
    case Op::ArithmeticNeq:
      return CompareRule<Op::ArithmeticNeq>;
    case Op::ArithmeticGt:
      return CompareRule<Op::ArithmeticGt>;
    case Op::ArithmeticLt:
      return CompareRule<Op::ArithmeticLt>;
    case Op::ArithmeticGte:
      return CompareRule<Op::ArithmeticGte>;
    case Op::ArithmeticLte:
      return CompareRule<Op::ArithmeticLte>;
    default:
      return std::nullopt;
  }
}

// How one operator of a run combines what the run gave so far with its right operand.
enum class StepKind { kRule, kCoalesce, kAnd, kOr };

struct Step {
  StepKind kind;
  Rule rule;  // for kRule
  FunctionPtr operand;
};

// A run of operators of one precedence level, applied from the left: first, then each step's
// operator with its operand, so `a + b - c + d` is one node however long it is. Each operator
// sees the value of everything to its left as its left operand, named in errors by the operand
// just before it. Its annotation is the last operand's.
class runNode final : public Function {
 public:
  runNode(FunctionPtr first, std::vector<Step> steps)
      : first_(std::move(first)),
        steps_(std::move(steps)),
        annotation_(steps_.back().operand->Annotation()) {}

  std::string Annotation() const override { return annotation_; }

  Result<Value> Exec(const FunctionContext& ctx) const override {
    Result<Value> acc = first_->Exec(ctx);
    const FunctionPtr* left = &first_;
    for (const Step& s : steps_) {
      // Each operator is a step of the run's budget.
      VT_RETURN_IF_ERROR(ctx.ChargeSteps());
      switch (s.kind) {
        case StepKind::kRule:
          // A failure on the left is the result, unless a coalesce further on replaces it.
          if (acc.ok()) {
            Result<Value> r = s.operand->Exec(ctx);
            if (r.ok() && s.rule == &AddRule && (acc->is(Kind::kString) || acc->is(Kind::kBytes))) {
              // Joined text is new data, as large as both sides together.
              VT_RETURN_IF_ERROR(ctx.ChargeBytes(acc->str().size() + TextSize(*r)));
            }
            Result<Value> next = r.ok() ? s.rule(*left, s.operand, *acc, *r) : r;
            acc = std::move(next);
          }
          break;
        case StepKind::kCoalesce:
          // A spent budget is no failure a coalesce may replace.
          if (!acc.ok() && ctx.BudgetExhausted()) return acc;
          if (!acc.ok() || value::IIsNull(*acc)) {
            Result<Value> r = s.operand->Exec(ctx);
            acc = std::move(r);
          }
          break;
        case StepKind::kAnd:
        case StepKind::kOr:
          if (acc.ok()) {
            Result<Value> next = Boolean(s.kind == StepKind::kAnd, *acc, *s.operand, ctx);
            acc = std::move(next);
          }
          break;
      }
      left = &s.operand;
    }
    return acc;
  }

  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    TargetsResult out = first_->QueryTargets(ctx);
    out.ctx = ctx;
    for (const Step& s : steps_) {
      TargetsResult r = s.operand->QueryTargets(ctx);
      out.paths.insert(out.paths.end(), std::make_move_iterator(r.paths.begin()),
                       std::make_move_iterator(r.paths.end()));
    }
    return out;
  }

 private:
  // l && right, or l || right: the right operand is evaluated only when l does not decide.
  static Result<Value> Boolean(bool is_and, const Value& l, const Function& right,
                               const FunctionContext& ctx) {
    Result<bool> lb = value::IGetBool(l);
    if (!lb.ok()) return lb.error();
    if (is_and && !*lb) return Value::Bool(false);
    if (!is_and && *lb) return Value::Bool(true);
    Result<Value> r = right.Exec(ctx);
    if (!r.ok()) return r.error();
    Result<bool> rb = value::IGetBool(*r);
    if (!rb.ok()) return rb.error();
    return Value::Bool(*rb);
  }

  FunctionPtr first_;
  std::vector<Step> steps_;
  std::string annotation_;
};

// The steps of one pass as they are gathered: the operand the run starts with and its steps so
// far. Operations of two constants at the start of a run are computed at once.
struct RunBuilder {
  FunctionPtr first;
  std::vector<Step> steps;

  Error Add(Step step) {
    if (step.kind == StepKind::kRule && steps.empty()) {
      const Literal* ll = AsLiteral(first.get());
      const Literal* rl = AsLiteral(step.operand.get());
      if (ll != nullptr && rl != nullptr) {
        Result<Value> v = step.rule(first, step.operand, ll->Value, rl->Value);
        if (!v.ok()) return v.error();
        first = NewLiteralFunction(step.operand->Annotation(), std::move(v).value());
        return {};
      }
    }
    steps.push_back(std::move(step));
    return {};
  }

  FunctionPtr Build() && {
    if (steps.empty()) return std::move(first);
    return std::make_shared<runNode>(std::move(first), std::move(steps));
  }
};

// One pass over the chain: each run of operators that step gives a kind for becomes one node;
// the other operators are carried to the next pass.
template <class StepOf>
Error Pass(std::vector<FunctionPtr>* fns, std::vector<Op>* ops, StepOf step_of) {
  std::vector<FunctionPtr> out;
  std::vector<Op> carried;
  RunBuilder run{(*fns)[0], {}};
  for (size_t i = 0; i < ops->size(); ++i) {
    FunctionPtr right = (*fns)[i + 1];
    std::optional<std::pair<StepKind, Rule>> kind = step_of((*ops)[i]);
    if (kind.has_value()) {
      VT_RETURN_IF_ERROR(run.Add(Step{kind->first, kind->second, std::move(right)}));
      continue;
    }
    out.push_back(std::move(run).Build());
    run = RunBuilder{std::move(right), {}};
    carried.push_back((*ops)[i]);
  }
  out.push_back(std::move(run).Build());
  *fns = std::move(out);
  *ops = std::move(carried);
  return {};
}

using StepOf = std::optional<std::pair<StepKind, Rule>>;

StepOf ByRule(std::optional<Rule> rule) {
  if (!rule.has_value()) return std::nullopt;
  return std::make_pair(StepKind::kRule, *rule);
}

}  // namespace

Result<FunctionPtr> NewArithmeticExpression(std::vector<FunctionPtr> fns, std::vector<Op> ops) {
  if (fns.size() == 1 && ops.empty()) return fns[0];
  if (fns.size() != ops.size() + 1) {
    return vt::core::Errorf("mismatch of functions (%v) to arithmetic operators (%v)", fns.size(),
                            ops.size());
  }
  auto pass1 = [](Op op) -> StepOf {
    if (op == Op::ArithmeticPipe) return std::make_pair(StepKind::kCoalesce, Rule{});
    return ByRule(prodOp(op));
  };
  auto pass2 = [](Op op) { return ByRule(sumOp(op)); };
  auto pass3 = [](Op op) { return ByRule(compareOp(op)); };
  auto pass4 = [](Op op) -> StepOf {
    if (op == Op::ArithmeticAnd) return std::make_pair(StepKind::kAnd, Rule{});
    if (op == Op::ArithmeticOr) return std::make_pair(StepKind::kOr, Rule{});
    return std::nullopt;
  };
  VT_RETURN_IF_ERROR(Pass(&fns, &ops, pass1));
  if (fns.size() == 1) return fns[0];
  VT_RETURN_IF_ERROR(Pass(&fns, &ops, pass2));
  if (fns.size() == 1) return fns[0];
  VT_RETURN_IF_ERROR(Pass(&fns, &ops, pass3));
  if (fns.size() == 1) return fns[0];
  VT_RETURN_IF_ERROR(Pass(&fns, &ops, pass4));
  if (fns.size() == 1) return fns[0];
  std::string names = "[";
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) names += ' ';
    names += String(ops[i]);
  }
  names += ']';
  return vt::core::Errorf("unresolved arithmetic operators (%v)", names);
}

int PrecedenceLevel(ArithmeticOperator op) {
  if (op == Op::ArithmeticPipe || prodOp(op).has_value()) return 0;
  if (sumOp(op).has_value()) return 1;
  if (compareOp(op).has_value()) return 2;
  return 3;
}

}  // namespace morva::tarquish::query
