#pragma once

// JSONPath expressions over structured values, and the json_path method that runs them.
//
// Syntax: "$" then steps: ".name", "['name']" or "[\"name\"]", "[n]" (negative from the end),
// ".*" and "[*]", "..name", "..*" and "..[…]" (recursive descent), unions "[a,b]" of names or
// indexes, slices "[start:end:step]", and filters "[?(expr)]" whose expressions compare and
// combine values: literals (numbers, 'single' or "double" quoted text, true, false, null), paths
// from "@" (the element) or "$" (the root), arithmetic + - * / %, comparisons == != < <= > >=,
// ! && || and parentheses. A path made only of names and indexes selects one value and fails
// when a step misses; any other path gives an array of every match.

#include <memory>
#include <string_view>

#include "morva/internal/value/value.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::jsonpath {

class Expression {
 public:
  virtual ~Expression() = default;
  virtual vt::core::Result<value::Value> Evaluate(const value::Value& root) const = 0;
};

vt::core::Result<std::shared_ptr<const Expression>> Compile(std::string_view text);

// json_path in the global mapping environment.
vt::core::Error RegisterJSONPath();

}  // namespace morva::impl::jsonpath
