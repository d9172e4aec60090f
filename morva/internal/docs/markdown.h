#pragma once

// A component's reference page in Markdown, from its spec: front matter, maturity banner,
// summary, example configurations with defaults (all fields, and only the common ones), the
// description, one section per field under its dotted path, annotated examples and footnotes.

#include <string>
#include <utility>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/sanitise.h"
#include "morva/internal/value/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/result.h"

namespace morva::docs {

// One field as the page shows it.
struct FieldSpecCtx {
  FieldSpec Spec;        // the description trimmed, or a placeholder when there is none
  std::string FullName;  // from the component's root, e.g. "tls.enabled", "[].url", "<name>.v"
  std::vector<std::string> ExamplesMarshalled;  // each example as the YAML of {name: example}
  // The default (scrubbed when the field has a scrubber) as compact JSON; empty without one.
  std::string DefaultMarshalled;
};

// Every field below f that is not deprecated, depth first, each parent before its children;
// children of arrays are named "x[].", of 2d arrays "x[][].", of maps "x.<name>.".
std::vector<FieldSpecCtx> FlattenChildrenForDocs(const FieldSpec& f);

// The example configuration of a component of the kind as a YAML tree, sanitised: in field
// order, its type key removed, the fields the filter keeps, secrets scrubbed, and a skeleton with
// nested objects expanded when the example only names its type.
vt::core::Result<yaml::NodePtr> createOrderedConfig(const Provider& provider, Type kind,
                                                    const value::Value& example,
                                                    const FieldFilter& filter);

// The common (neither advanced nor deprecated fields) and the advanced (every field that is not
// deprecated) example configurations as YAML texts; nested under the kind when `nest` is set.
vt::core::Result<std::pair<std::string, std::string>> genExampleConfigs(
    const Provider& provider, Type kind, bool nest, const value::Value& full_example);

// The page. The full example holds one configuration of the component (an object naming it and
// holding its fields). Fails with "%v component '%v' has a summary containing empty lines".
vt::core::Result<std::string> AsMarkdown(const ComponentSpec& spec, const Provider& provider,
                                         bool nest, const value::Value& full_example);

}  // namespace morva::docs
