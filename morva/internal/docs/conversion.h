#pragma once

// Configuration trees checked against field specs: YAML nodes or generic values become values
// of each known field's type and shape, with defaults for what is missing; unknown keys are
// carried along; fields of component type stay as references to their YAML nodes for the
// component readers. Also the reverse (a YAML skeleton of a spec) and specs inferred from an
// example document.
//
// YAML is outside input: generic decoding expands aliases under one node and byte budget per
// conversion.

#include <string>
#include <string_view>
#include <utility>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/value/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/result.h"

namespace morva::docs {

struct ToValueConfig {
  // Tolerate values of the wrong shape, and skip missing required fields.
  bool Passive = false;
  // Decode fields of component type (and other types without a converter) as generic values
  // instead of keeping references to their nodes.
  bool FallbackToAny = false;
};

// The text's single document, parsed with the YAML layer's limits; empty text gives a null.
vt::core::Result<yaml::NodePtr> UnmarshalYAML(std::string_view text);

vt::core::Result<value::Value> YAMLToValue(const FieldSpec& f, const yaml::NodePtr& node,
                                           ToValueConfig conf = {});
vt::core::Result<value::Value> YAMLToMap(const FieldSpecs& fs, const yaml::NodePtr& node,
                                         ToValueConfig conf = {});
// These convert the given value in place and return it.
vt::core::Result<value::Value> AnyToValue(const FieldSpec& f, value::Value v,
                                          ToValueConfig conf = {});
vt::core::Result<value::Value> AnyToMap(const FieldSpecs& fs, value::Value v,
                                        ToValueConfig conf = {});

// A skeleton of the field: the default, or a placeholder commented "No default (optional)" or
// "No default (required)".
yaml::NodePtr ToYAML(const FieldSpec& f, bool recurse);
yaml::NodePtr ToYAML(const FieldSpecs& fs);

// Field specs inferred from an example document; never fails.
FieldSpecs FieldsFromYAML(const yaml::Node& node);
FieldSpec FieldFromYAML(std::string name, const yaml::Node& node);

// The field's omit rule applied to its value and parent, both converted passively; not omitted
// when there is no rule or either conversion fails.
std::pair<std::string, bool> shouldOmitYAML(const FieldSpec& f, const FieldSpecs& parent_fields,
                                            const yaml::NodePtr& value,
                                            const yaml::NodePtr& parent);

}  // namespace morva::docs
