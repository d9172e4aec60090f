#pragma once

// Parameters of functions and methods, and the checking of the arguments of one call site.
//
// Arguments arrive as query functions: a constant as a Literal, anything else as a query. A
// literal is turned into its value and converted to the parameter's type once, when the mapping
// is parsed. Any other query given for a parameter that wants a plain value becomes a dynamic
// argument: it stays a query, and ResolveDynamic evaluates and converts it per execution.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/value/timestamp.h"
#include "morva/internal/value/value.h"

namespace morva::tarquish::query {

// The rule for names of functions, methods and parameters.
inline constexpr std::string_view nameRegexpRaw = "^[a-z0-9]+(_[a-z0-9]+)*$";
// Runs of lower-case ASCII letters and digits joined by single underscores.
bool MatchesNameRule(std::string_view name);

class ParamDefinition {
 public:
  ParamDefinition() = default;
  ParamDefinition(std::string name, std::string description, std::string value_type,
                  bool scalars_to_literal = false)
      : Name(std::move(name)),
        Description(std::move(description)),
        ValueType(std::move(value_type)),
        ScalarsToLiteral(scalars_to_literal) {}

  std::string Name;
  std::string Description;
  std::string ValueType;  // a type name of the value model ("string", "integer", ...)
  bool NoDynamic = false;
  bool ScalarsToLiteral = false;
  bool IsOptional = false;
  std::optional<value::Value> DefaultValue;  // a null default is still a default

  ParamDefinition DisableDynamic() const;
  ParamDefinition Optional() const;
  ParamDefinition Default(value::Value v) const;
  // The default as JSON text; empty without a default or when it cannot be encoded.
  std::string PrettyDefault() const;

  Error validate() const;
  Result<value::Value> parseArgValue(const value::Value& v) const;
};

// Definitions of the common types, all flags cleared.
ParamDefinition ParamString(std::string name, std::string description);
ParamDefinition ParamInt64(std::string name, std::string description);
ParamDefinition ParamFloat(std::string name, std::string description);
ParamDefinition ParamBool(std::string name, std::string description);
ParamDefinition ParamTimestamp(std::string name, std::string description);
ParamDefinition ParamArray(std::string name, std::string description);
ParamDefinition ParamObject(std::string name, std::string description);
ParamDefinition ParamAny(std::string name, std::string description);
ParamDefinition ParamQuery(std::string name, std::string description, bool scalars_to_literal);

class ParsedParams;
using ParsedParamsPtr = std::shared_ptr<const ParsedParams>;

class Params {
 public:
  // The positional form: no definitions yet.
  static Params NewParams() { return Params(); }
  // Any number of positional arguments of any type.
  static Params VariadicParams() {
    Params p;
    p.Variadic = true;
    return p;
  }

  bool Variadic = false;
  std::vector<ParamDefinition> Definitions;
  absl::flat_hash_map<std::string, size_t> nameToIndex;

  // The list with def appended; nothing is checked.
  Params Add(ParamDefinition def) const;
  Error validate() const;

  // Checks the positional arguments of one call site. Literal arguments of a variadic list are
  // replaced by their values in args.
  Result<ParsedParamsPtr> PopulateNameless(std::vector<value::Value>& args) const;
  // Checks the named arguments; the entries used are removed from args.
  Result<ParsedParamsPtr> PopulateNamed(std::map<std::string, value::Value>& args) const;

 private:
  Result<ParsedParamsPtr> Build(std::vector<value::Value> values) const;
};

// The checked arguments of one call site. Never changed after it is built.
class ParsedParams : public std::enable_shared_from_this<ParsedParams> {
 public:
  struct dynamicArgIndex {
    size_t index;
    FunctionPtr fn;
  };

  ParsedParams(std::shared_ptr<const Params> source, std::vector<dynamicArgIndex> dyn,
               std::vector<value::Value> values)
      : source_(std::move(source)), dynArgs_(std::move(dyn)), values_(std::move(values)) {}

  // A copy with every dynamic argument evaluated and converted (the receiver when there are
  // none).
  Result<ParsedParamsPtr> ResolveDynamic(const FunctionContext& ctx) const;
  const std::vector<dynamicArgIndex>& dynamic() const { return dynArgs_; }
  const std::vector<value::Value>& Raw() const { return values_; }
  const Params& source() const { return *source_; }

  Result<value::Value> Index(int64_t i) const;
  Result<value::Value> Field(std::string_view name) const;

  Result<value::Array> FieldArray(std::string_view name) const;
  Result<std::string> FieldString(std::string_view name) const;
  Result<value::Timestamp> FieldTimestamp(std::string_view name) const;
  Result<int64_t> FieldInt64(std::string_view name) const;
  Result<double> FieldFloat(std::string_view name) const;
  Result<bool> FieldBool(std::string_view name) const;
  Result<FunctionPtr> FieldQuery(std::string_view name) const;

  Result<std::optional<value::Array>> FieldOptionalArray(std::string_view name) const;
  Result<std::optional<std::string>> FieldOptionalString(std::string_view name) const;
  Result<std::optional<value::Timestamp>> FieldOptionalTimestamp(std::string_view name) const;
  Result<std::optional<int64_t>> FieldOptionalInt64(std::string_view name) const;
  Result<std::optional<double>> FieldOptionalFloat(std::string_view name) const;
  Result<std::optional<bool>> FieldOptionalBool(std::string_view name) const;
  Result<std::optional<FunctionPtr>> FieldOptionalQuery(std::string_view name) const;

 private:
  std::shared_ptr<const Params> source_;
  std::vector<dynamicArgIndex> dynArgs_;
  std::vector<value::Value> values_;
};

// Dynamic arguments of an empty or absent ParsedParams: none.
inline const std::vector<ParsedParams::dynamicArgIndex>& DynamicArgs(const ParsedParamsPtr& p) {
  static const auto* none = new std::vector<ParsedParams::dynamicArgIndex>();
  return p == nullptr ? *none : p->dynamic();
}

}  // namespace morva::tarquish::query
