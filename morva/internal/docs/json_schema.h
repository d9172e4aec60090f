#pragma once

// Field specs as JSON Schema (draft 7): the shape of a configuration, nothing of its
// documentation. A schema here is a generic object using only the keys "type", "items",
// "patternProperties", "properties", "required", "additionalProperties" and "$ref"; fields of a
// component kind refer to "#/definitions/<kind>", which `SchemaDocument` supplies from the
// registered component specs.

#include <string>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/value/value.h"

namespace morva::docs {

// The schema of one field: arrays and maps by their kind, then by type (both numeric types are
// "number"; an object lists its children, the required ones, and admits no other key; a
// component kind is a reference; "unknown" and other types accept anything).
value::Value JSONSchema(const FieldSpec& f);
// Each field's name to its schema (a later namesake wins); no "required" list at this level.
value::Value JSONSchema(const FieldSpecs& fs);
// Whether an object must hold the field: neither optional nor defaulted, and either without
// children or with at least one required child. The kind plays no part.
bool jSchemaIsRequired(const FieldSpec& c);

// The components registered for one kind.
struct KindDocs {
  std::string Kind;
  std::vector<ComponentSpec> Specs;
};

// A complete schema document of a configuration whose top-level fields are `root`: the root is
// an object schema of those fields, and "definitions" holds one schema per component kind (all
// nine, whether or not `kinds` names them). A component object names its component by a
// registered name (its configuration's schema) or a "type" among those names, and may hold the
// keys its kind reserves beside it (label, processors, mapping, plugin); no other key.
value::Value SchemaDocument(const FieldSpecs& root, const std::vector<KindDocs>& kinds);

}  // namespace morva::docs
