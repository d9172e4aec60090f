#pragma once

// The leaves of query trees: constants, object and array literals (folded into constants when
// every part is constant), and references to the current value, the new value, a lambda's value,
// metadata and variables.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/value/value.h"

namespace morva::tarquish::query {

// A constant. Its annotation is the one given, or the value's type name followed by " literal"
// ("number literal", "object literal").
class Literal final : public Function {
 public:
  Literal(std::string annotation, value::Value v)
      : annotation_(std::move(annotation)), Value(std::move(v)) {}

  std::string Annotation() const override;
  Result<value::Value> Exec(const FunctionContext&) const override { return Value; }
  TargetsResult QueryTargets(const TargetsContext& ctx) const override { return {ctx, {}}; }
  // The value as messages print it.
  std::string String() const;
  // A constant holds nothing to release.
  Error Close() const { return {}; }

  const std::string& annotation() const { return annotation_; }

 private:
  std::string annotation_;

 public:
  const value::Value Value;
};

FunctionPtr NewLiteralFunction(std::string annotation, value::Value v);
// The Literal a function is, or nullptr.
const Literal* AsLiteral(const Function* fn);

// A key of an object literal: text, or a query evaluated per message.
using MapKey = std::variant<std::string, FunctionPtr>;
// A constant value, or the query of a literal that must be evaluated per message.
using LiteralOrFunction = std::variant<value::Value, FunctionPtr>;

// An object literal from its pairs in source order. All constant: the object itself (a caller
// wraps it in a Literal). Otherwise a node that evaluates the pairs per message. A constant key
// that is not text fails with "object keys must be strings, received: %T".
Result<LiteralOrFunction> NewMapLiteral(std::vector<std::pair<MapKey, FunctionPtr>> pairs);
// An array literal: the array when every element is constant (delete and nothing left out),
// else a node evaluating the queries per message.
LiteralOrFunction NewArrayLiteral(std::vector<FunctionPtr> elements);

// Field references: a dot path (may be empty) in the current value, in the new value (root), or
// in the value bound to a lambda name.
FunctionPtr NewFieldFunction(std::string_view path);
FunctionPtr NewRootFieldFunction(std::string_view path);
FunctionPtr NewNamedContextFieldFunction(std::string_view name, std::string_view path);
// A field reference built from segments already unescaped.
FunctionPtr NewFieldFunctionFromSegments(std::string named_context, bool from_root,
                                         std::vector<std::string> path);

// A metadata reference: one key, or (for an empty key) the whole metadata as an object.
FunctionPtr NewMetaFunction(std::string_view key);
// A variable reference.
FunctionPtr NewVarFunction(std::string_view name);

// The field reference a function is, if it is one: its lambda name, root flag and path.
struct FieldRef {
  std::string_view named_context;
  bool from_root;
  const std::vector<std::string>* path;
};
std::optional<FieldRef> AsFieldFunction(const Function* fn);

// Resolves path in v: object keys, array indexes (base-ten, not negative, in range) and "*" over
// an array (collecting the results of the rest of the path from each element into a new array).
// False when the path does not resolve.
bool ResolvePath(const value::Value& v, std::span<const std::string> path, value::Value* out);

}  // namespace morva::tarquish::query
