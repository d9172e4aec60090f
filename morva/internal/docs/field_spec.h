#pragma once

// The configuration-schema record of one field of a component: what the configuration linter,
// documentation and defaults work from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/value/value.h"

namespace morva::docs {

// The type of a field's values.
using FieldType = std::string_view;
inline constexpr FieldType FieldTypeString = "string";

// Whether a field holds one value, a list of them or a map of them.
using FieldKind = std::string_view;
inline constexpr FieldKind KindScalar = "scalar";
inline constexpr FieldKind KindArray = "array";
inline constexpr FieldKind KindMap = "map";

struct FieldSpec {
  std::string Name;
  FieldType Type;
  FieldKind Kind = KindScalar;
  std::string Description;
  std::vector<value::Value> Examples;
  std::optional<value::Value> Default;

  // This field holding a list of its type.
  FieldSpec Array() const;
  FieldSpec HasDefault(value::Value v) const;
};

using FieldSpecs = std::vector<FieldSpec>;

// A string field.
FieldSpec FieldString(std::string name, std::string description,
                      std::vector<value::Value> examples = {});

}  // namespace morva::docs
