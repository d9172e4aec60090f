#pragma once

// The engine's own methods, whose nodes the grammar also builds directly: path access (`get`,
// and a path written after a method call), map-on-value (`map`, and target.(query)) and negation
// (`not`, and the prefix !).

#include <string_view>

#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/tarquish/query/params.h"

namespace morva::tarquish::query {

// Path access on target. On a field reference it gives the longer field reference; on a path
// access it joins the two paths; so a chain of accesses resolves in one walk. An empty path text
// is one empty segment. Never fails.
Result<FunctionPtr> NewGetMethod(FunctionPtr target, std::string_view path);
// The constructor of `get`: its argument "path" as text.
Result<FunctionPtr> getMethodCtor(FunctionPtr target, const ParsedParamsPtr& args);

// Evaluates query with target's value as this (the value current before one level down).
Result<FunctionPtr> NewMapMethod(FunctionPtr target, FunctionPtr query);
// The constructor of `map`: its argument "query".
Result<FunctionPtr> mapMethod(FunctionPtr target, const ParsedParamsPtr& args);

// The negation of target's boolean; any other value is a type error expecting bool.
FunctionPtr NewNotMethod(FunctionPtr target);
// The constructor of `not`; the arguments are not looked at.
Result<FunctionPtr> notMethodCtor(FunctionPtr target, const ParsedParamsPtr& args);

}  // namespace morva::tarquish::query
