#pragma once

// Nodes that choose or rebind what a query evaluates: if expressions, match expressions and the
// named-context function (the lambda form name -> query).

#include <string>
#include <vector>

#include "morva/internal/tarquish/query/function.h"

namespace morva::tarquish::query {

struct ElseIf {
  FunctionPtr QueryFn;  // the branch's condition
  FunctionPtr MapFn;    // the branch's result
};

// A case of a match expression: taken when caseFn yields the boolean true.
class MatchCase {
 public:
  MatchCase(FunctionPtr case_fn, FunctionPtr query_fn)
      : caseFn(std::move(case_fn)), queryFn(std::move(query_fn)) {}
  FunctionPtr caseFn;
  FunctionPtr queryFn;
};

// "if expression": a condition yielding true takes the result, false or null goes on to the
// else-if branches and then the else; with no branch taken and no else the value is nothing.
FunctionPtr NewIfFunction(FunctionPtr query, FunctionPtr result, std::vector<ElseIf> else_ifs,
                          FunctionPtr else_fn);

// "match expression": the subject (the current value when absent) is pushed as this for each
// case in turn; the first case whose check yields true gives the result, else nothing.
FunctionPtr NewMatchFunction(FunctionPtr subject, std::vector<MatchCase> cases);

// name -> fn: pops the current value, binds it to name (the name _ binds nothing) and evaluates
// fn with the value that was current before the push as this.
class NamedContextFunction final : public Function {
 public:
  NamedContextFunction(std::string name, FunctionPtr fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  const std::string& Name() const { return name_; }
  std::string Annotation() const override { return fn_->Annotation(); }
  Result<value::Value> Exec(const FunctionContext& ctx) const override;
  TargetsResult QueryTargets(const TargetsContext& ctx) const override;

 private:
  std::string name_;
  FunctionPtr fn_;
};

FunctionPtr NewNamedContextFunction(std::string name, FunctionPtr fn);

}  // namespace morva::tarquish::query
