#pragma once

// Infix operators. The grammar hands over a flat list of terms and the operators between them;
// NewArithmeticExpression folds them by precedence into one node, computing operations of two
// constants at once.
//
// Numbers meet by the numeric rule: a float on either side makes both floats; else an int64 on
// either side makes both int64 (a uint64 taken bit for bit); else both are uint64. Integer
// addition, subtraction and multiplication wrap modulo 2^64; nothing here overflows a signed type
// or traps, so INT64_MIN % -1 is 0 and 0 - INT64_MIN is INT64_MIN. Comparisons of an int64 with
// a uint64 compare the two values exactly.

#include <string_view>
#include <vector>

#include "morva/internal/tarquish/query/function.h"

namespace morva::tarquish::query {

enum class ArithmeticOperator : int {
  ArithmeticAdd = 0,
  ArithmeticSub = 1,
  ArithmeticDiv = 2,
  ArithmeticMul = 3,
  ArithmeticMod = 4,
  ArithmeticEq = 5,
  ArithmeticNeq = 6,
  ArithmeticGt = 7,
  ArithmeticLt = 8,
  ArithmeticGte = 9,
  ArithmeticLte = 10,
  ArithmeticAnd = 11,
  ArithmeticOr = 12,
  ArithmeticPipe = 13,
};

// The operation's name in type-mismatch messages ("add", "compare", "coalesce", ...); empty for
// a code outside the table.
std::string_view String(ArithmeticOperator op);

// "attempted to divide by zero"; division and modulo by zero fail with it, attributed to the
// divisor ("field `this.d`: attempted to divide by zero").
const Error& ErrDivideByZero();

// ops[i] stands between fns[i] and fns[i+1]. Passes, each left-associative: * / % and |; + and -;
// the comparisons; && and || together (so a || b && c is (a || b) && c). Each run of operators
// of one pass becomes one node that applies them in a loop, so a chain nests no deeper than its
// number of precedence levels however many operators it has.
Result<FunctionPtr> NewArithmeticExpression(std::vector<FunctionPtr> fns,
                                            std::vector<ArithmeticOperator> ops);

// The pass that folds op, from 0 (* / % |) to 3 (&& ||); a chain stands one level of nodes above
// its operands for each pass among its operators.
int PrecedenceLevel(ArithmeticOperator op);

}  // namespace morva::tarquish::query
