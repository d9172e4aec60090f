#pragma once

// The configuration-schema record of one field of a component: what the configuration linter,
// documentation and defaults work from. Field specs are built once, through constructors and
// chained builders that each return a changed copy, and are only read afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/value/value.h"

namespace morva::docs {

// The type of a field's values.
using FieldType = std::string_view;
inline constexpr FieldType FieldTypeString = "string";
inline constexpr FieldType FieldTypeInt = "int";
inline constexpr FieldType FieldTypeFloat = "float";
inline constexpr FieldType FieldTypeBool = "bool";
inline constexpr FieldType FieldTypeObject = "object";
inline constexpr FieldType FieldTypeUnknown = "unknown";

// Whether a field holds one value, a list of them or a map of them.
using FieldKind = std::string_view;
inline constexpr FieldKind KindScalar = "scalar";
inline constexpr FieldKind KindArray = "array";
inline constexpr FieldKind KindMap = "map";

struct FieldSpec;
using FieldSpecs = std::vector<FieldSpec>;

struct FieldSpec {
  std::string Name;
  FieldType Type;
  FieldKind Kind = KindScalar;
  std::string Description;
  bool IsAdvanced = false;
  std::optional<value::Value> Default;
  std::vector<value::Value> Examples;
  std::vector<std::string> Options;
  FieldSpecs Children;
  // A mapping that lints the value.
  std::string Linter;

  // This field holding a list of its type.
  FieldSpec Array() const;
  // This field holding a map from text to its type.
  FieldSpec Map() const;
  // A present default, null included.
  FieldSpec HasDefault(value::Value v) const;
  // Replaces the accepted values and attaches the linter that rejects any other value (compared
  // lower-cased).
  FieldSpec HasOptions(std::vector<std::string> options) const;
  // Appends child fields, making the field an object unless it has a type; an advanced field
  // makes the new children (and their descendants) advanced too.
  FieldSpec WithChildren(FieldSpecs children) const;
};

FieldSpec FieldString(std::string name, std::string description,
                      std::vector<value::Value> examples = {});
FieldSpec FieldInt(std::string name, std::string description,
                   std::vector<value::Value> examples = {});
FieldSpec FieldBool(std::string name, std::string description,
                    std::vector<value::Value> examples = {});
FieldSpec FieldObject(std::string name, std::string description,
                      std::vector<value::Value> examples = {});

// The lint mapping that HasOptions attaches: the value, as text and lower-cased, must be one of
// the options; otherwise one lint of type 3 "value %v is not a valid option for this field".
std::string LintOptionsMapping(const std::vector<std::string>& options);

}  // namespace morva::docs
