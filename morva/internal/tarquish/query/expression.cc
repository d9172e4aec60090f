/*
 * Evaluates the branching nodes of a query tree and the lambda that rebinds its context. Exec is
 * lazy, running conditions in order and then just the branch taken, while QueryTargets visits the
 * branches without running them and gathers the paths they could read. A match pushes its subject
 * as the current value, and a named context function pops such a value again and gives it a name,
 * so the two sides must keep pushes and pops in step in both Exec and the analysis.
 */
#include "morva/internal/tarquish/query/expression.h"

#include <iterator>
#include <memory>
#include <utility>

#include "morva/internal/tarquish/query/errors.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Kind;
using value::Value;

namespace {

// Conditions are strict: a value that is neither boolean nor null is an error, so the text "true"
// or the number 1 does not select a branch.
class ifFunction final : public Function {
 public:
  ifFunction(FunctionPtr query, FunctionPtr result, std::vector<ElseIf> else_ifs,
             FunctionPtr else_fn)
      : query_(std::move(query)),
        result_(std::move(result)),
        elseIfs_(std::move(else_ifs)),
        else_(std::move(else_fn)) {}

  std::string Annotation() const override { return "if expression"; }

  Result<Value> Exec(const FunctionContext& ctx) const override {
    VT_RETURN_IF_ERROR(ctx.ChargeSteps());
    Result<Value> c = query_->Exec(ctx);
    if (!c.ok()) return vt::core::Errorf("failed to check if condition: %w", c.error());
    if (c->is(Kind::kBool) && c->bool_value()) return result_->Exec(ctx);
    // A boolean that reaches this test is false, so false and null alone fall through to the
    // else-if branches.
    if (!c->is(Kind::kBool) && !c->is_null()) return NewNonBooleanError(*query_, *c);
    for (size_t i = 0; i < elseIfs_.size(); ++i) {
      const ElseIf& branch = elseIfs_[i];
      Result<Value> bc = branch.QueryFn->Exec(ctx);
      if (!bc.ok()) {
        // Else-if conditions are counted from 1 in the message, so a failure at i = 1 reads
        // "condition 2"; the leading condition has no number.
        return vt::core::Errorf("failed to check if condition %v: %w", i + 1, bc.error());
      }
      if (bc->is(Kind::kBool) && bc->bool_value()) return branch.MapFn->Exec(ctx);
      if (!bc->is(Kind::kBool) && !bc->is_null()) return NewNonBooleanError(*branch.QueryFn, *bc);
    }
    if (else_ != nullptr) return else_->Exec(ctx);
    return Value::Nothing();
  }

  // Which branch runs is unknown before execution, so the paths of all are reported. The order is
  // condition, result, else, then the else-if pairs; a missing else is a null pointer that
  // AggregateTargets skips.
  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    TargetsResult out = AggregateTargets(ctx, {query_.get(), result_.get(), else_.get()});
    for (const ElseIf& b : elseIfs_) {
      TargetsResult r = AggregateTargets(ctx, {b.QueryFn.get(), b.MapFn.get()});
      out.paths.insert(out.paths.end(), r.paths.begin(), r.paths.end());
    }
    return out;
  }

 private:
  FunctionPtr query_;
  FunctionPtr result_;
  std::vector<ElseIf> elseIfs_;
  FunctionPtr else_;
};

// Unlike the if expression, a check that yields a non-boolean, such as text or null, is simply not
// a match and the next case is tried.
class matchFunction final : public Function {
 public:
  matchFunction(FunctionPtr subject, std::vector<MatchCase> cases)
      : subject_(std::move(subject)), cases_(std::move(cases)) {}

  std::string Annotation() const override { return "match expression"; }

  Result<Value> Exec(const FunctionContext& ctx) const override {
    // The subject runs once, before the loop, and its value is shared by all cases.
    Result<Value> subject = subject_->Exec(ctx);
    if (!subject.ok()) return subject.error();
    for (size_t i = 0; i < cases_.size(); ++i) {
      // Steps are charged per case tried, so a long list of failing cases uses up the budget as it
      // goes.
      VT_RETURN_IF_ERROR(ctx.ChargeSteps());
      const FunctionContext case_ctx = ctx.WithValue(*subject);
      Result<Value> check = cases_[i].caseFn->Exec(case_ctx);
      // Cases are numbered from 0 here, so the third failing case reads "match case 2".
      if (!check.ok())
        return vt::core::Errorf("failed to check match case %v: %w", i, check.error());
      if (check->is(Kind::kBool) && check->bool_value()) return cases_[i].queryFn->Exec(case_ctx);
    }
    return Value::Nothing();
  }

  TargetsResult QueryTargets(const TargetsContext& ctx) const override {
    TargetsResult subject = subject_->QueryTargets(ctx);
    // The subject's paths become the context that the cases read from: with subject this.x, a case
    // reading this.a reports x.a. The paths are copied here because the originals are moved into
    // the result below.
    const TargetsContext case_ctx = subject.ctx.WithValues(subject.paths).WithValuesAsContext();
    // The caller's context is returned, so the context pushed for the cases does not leak to
    // whatever is analysed next.
    TargetsResult out{ctx, {}};
    for (const MatchCase& c : cases_) {
      TargetsResult r = AggregateTargets(case_ctx, {c.caseFn.get(), c.queryFn.get()});
      out.paths.insert(out.paths.end(), std::make_move_iterator(r.paths.begin()),
                       std::make_move_iterator(r.paths.end()));
    }
    out.paths.insert(out.paths.end(), std::make_move_iterator(subject.paths.begin()),
                     std::make_move_iterator(subject.paths.end()));
    return out;
  }

 private:
  FunctionPtr subject_;
  std::vector<MatchCase> cases_;
};

}  // namespace

FunctionPtr NewIfFunction(FunctionPtr query, FunctionPtr result, std::vector<ElseIf> else_ifs,
                          FunctionPtr else_fn) {
  return std::make_shared<ifFunction>(std::move(query), std::move(result), std::move(else_ifs),
                                      std::move(else_fn));
}

FunctionPtr NewMatchFunction(FunctionPtr subject, std::vector<MatchCase> cases) {
  if (subject == nullptr) {
    subject = ClosureFunction("this", [](const FunctionContext& ctx) -> Result<Value> {
      const Value* v = ctx.Value();
      return v == nullptr ? Value() : *v;
    });
  }
  return std::make_shared<matchFunction>(std::move(subject), std::move(cases));
}

// Needs a value to pop and fails without one. For x -> this.a run on 5 pushed over a document, x
// is 5 and this.a reads the document.
Result<Value> NamedContextFunction::Exec(const FunctionContext& ctx) const {
  VT_RETURN_IF_ERROR(ctx.ChargeSteps());
  const FunctionContext::Popped popped = ctx.PopValue();
  if (popped.value == nullptr) {
    return vt::core::Errorf("failed to capture context %v: %w", name_, NewErrNoContext());
  }
  if (name_ == "_") return fn_->Exec(popped.ctx);
  // The link lives in this stack frame and the bound context refers to it, so that context must
  // not be kept after the body returns.
  NamedValueLink link;
  const FunctionContext bound = popped.ctx.WithNamedValue(name_, *popped.value, &link);
  return fn_->Exec(bound);
}

// Mirrors Exec on paths: the name _ just drops the current context, another name takes over its
// paths before the body is analysed.
TargetsResult NamedContextFunction::QueryTargets(const TargetsContext& ctx) const {
  if (name_ == "_") return fn_->QueryTargets(ctx.PopContext());
  return fn_->QueryTargets(ctx.WithContextAsNamed(name_));
}

FunctionPtr NewNamedContextFunction(std::string name, FunctionPtr fn) {
  return std::make_shared<NamedContextFunction>(std::move(name), std::move(fn));
}

}  // namespace morva::tarquish::query
