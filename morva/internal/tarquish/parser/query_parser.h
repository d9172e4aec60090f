#pragma once

// The query grammar as parser values, for callers that compose parsers of their own. Each is
// built for a context; applied within a running parse it shares that parse's limits, else it
// runs as a parse of its own.
//
// A query is an operator chain of terms, each term one of (tried in this order) a match
// expression, an if expression, a lambda, a bracketed query, a literal, a function call, a
// metadata reference, a variable reference or a field reference, optionally after "!" and
// followed by tails: ".name", ".method(args)" or ".(query)". Unknown names and argument lists
// that do not fit are parse errors, positioned after the call.

#include "morva/internal/tarquish/parser/combinators.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/query/arithmetic.h"
#include "morva/internal/tarquish/query/function.h"

namespace morva::tarquish::parser {

// One complete query (leading spaces and tabs skipped).
Func<query::FunctionPtr> queryParser(const Context& ctx);
// One term with its "!" prefix and its tails.
Func<query::FunctionPtr> parseWithTails(const Context& ctx);
// One operator, with the spaces and tabs before it and the blank space, line breaks and
// comments after it.
Result<query::ArithmeticOperator> arithmeticOpParser(const text::Runes& in);

}  // namespace morva::tarquish::parser
