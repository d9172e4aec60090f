#pragma once

// Sanitising rewrites a configuration tree in place into the form that is shown or shared: only
// fields the specs know remain, in spec order; the `type` key and deprecated fields can be
// dropped; fields whose omit rule says so go; a plug-in's `plugin` key takes the plug-in's name;
// and every field with a scrubber (secrets, URLs) has its value replaced by what the scrubber
// returns. Scrubbing has no switch.
//
// On failure the tree is left as far as it was rewritten, so a caller that shows a tree shows it
// only after success.

#include <functional>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/error.h"

namespace morva::docs {

// Whether to keep a field, given its spec and value.
using FieldFilter = std::function<bool(const FieldSpec& spec, const yaml::NodePtr& value)>;

struct SanitiseConfig {
  // Drop the component's `type` pair, and write a configuration skeleton for a component that
  // has none.
  bool RemoveTypeField = false;
  bool RemoveDeprecated = false;
  // Skeletons expand nested objects field by field instead of leaving them empty.
  bool ForExample = false;
  FieldFilter Filter;  // none keeps every field
  const Provider* DocsProvider = nullptr;
};

// A component node of the kind.
vt::core::Error SanitiseYAML(Type kind, const yaml::NodePtr& node, const SanitiseConfig& conf);
// One field's value.
vt::core::Error SanitiseYAML(const FieldSpec& f, const yaml::NodePtr& node,
                             const SanitiseConfig& conf);
// An object of fields.
vt::core::Error SanitiseYAML(const FieldSpecs& fs, const yaml::NodePtr& node,
                             const SanitiseConfig& conf);

}  // namespace morva::docs
