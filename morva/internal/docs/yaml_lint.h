#pragma once

// Linting a configuration tree against the specs: every finding (an unknown or misplaced key, a
// value of the wrong shape, a missing required field, a deprecated component or field, a list
// that should be removed, a bad label, a mapping that does not parse) becomes a Lint at its line.
// A walk never stops at the first finding, and never fails.
//
// A walk reads and writes the label table of its context, so two walks sharing one context must
// not run at once.

#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/yaml/yaml.h"

namespace morva::docs {

// A component node of the kind.
std::vector<Lint> LintYAML(LintContext& ctx, Type kind, const yaml::NodePtr& node);
// One field's value.
std::vector<Lint> LintYAML(const FieldSpec& f, LintContext& ctx, const yaml::NodePtr& node);
// An object of fields.
std::vector<Lint> LintYAML(const FieldSpecs& fs, LintContext& ctx, const yaml::NodePtr& node);

// One error lint with the omit reason when the field's omit rule says to leave the value out of
// its parent.
std::vector<Lint> lintYAMLFromOmit(const FieldSpecs& parent_fields, const yaml::NodePtr& parent,
                                   const yaml::NodePtr& value, const FieldSpec& f);
// The field's lint function run on the node's generic value, at the node's position (one line
// lower for a literal block, whose text starts on the next line).
std::vector<Lint> customLintFromYAML(LintContext& ctx, const yaml::NodePtr& node,
                                     const FieldSpec& f);

}  // namespace morva::docs
