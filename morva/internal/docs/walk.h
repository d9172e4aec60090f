#pragma once

// Operations over the YAML tree of a configuration guided by its field specs and the provider
// of component specs: visiting every component written anywhere in it, writing or deleting a
// value at a path of segments, finding the field or component documentation that governs a path,
// and indexing component labels by the path of the component that carries them.
//
// A path is a list of segments: field names, map keys, component names, reserved keys and
// decimal array indexes; the setter also takes "-", which appends an item. The setter changes
// the tree in place and does not roll back: after a failure the keys and placeholder nodes it
// created on the way stay, so a caller discards the tree or parses it again.
//
// The walks follow aliases, so each charges the nodes it visits against a budget and an
// alias-heavy document ends the walk instead of taking exponential time.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::docs {

// One component met by the walker.
struct WalkedYAMLComponent {
  std::string ComponentType;  // the kind
  std::string Name;           // the inferred component name
  std::string Label;          // empty when none (or when the label is not a scalar)
  yaml::NodePtr Conf;         // the component's node, aliases followed
};

using ComponentWalkYAMLFunc = std::function<vt::core::Error(const WalkedYAMLComponent&)>;

// Nodes one walk may visit, alias expansions included.
inline constexpr size_t kMaxWalkNodes = size_t{1} << 20;

// Calls fn for each component in the tree, a component before those nested in it, its keys in
// document order, list items in order and the fields of a plain object in the order of their
// specs. The first error (an inference failure, fn's error) ends the walk and is returned.
vt::core::Error WalkYAML(const FieldSpecs& fields, const yaml::NodePtr& node,
                         const Provider& provider, const ComponentWalkYAMLFunc& fn);
vt::core::Error WalkYAML(const FieldSpec& field, const yaml::NodePtr& node,
                         const Provider& provider, const ComponentWalkYAMLFunc& fn);

// Writes value at the path under root, creating the mappings, sequences and keys on the way; a
// null value deletes what the last segment names. A failure names the dotted path up to the
// failing segment. The path of the field-list form holds at least one segment.
vt::core::Error SetYAMLPath(const FieldSpecs& fields, const Provider& provider,
                            const yaml::NodePtr& root, const yaml::NodePtr& value,
                            const std::vector<std::string>& path);
vt::core::Error SetYAMLPath(const FieldSpec& field, const Provider& provider,
                            const yaml::NodePtr& node, const yaml::NodePtr& value,
                            const std::vector<std::string>& path);

// The spec that governs the path, from the specs alone (indexes and keys are not checked); an
// array item's spec is the array field with its kind set to "scalar".
vt::core::Result<FieldSpec> GetDocsForPath(const FieldSpecs& fields, const Provider& provider,
                                           const std::vector<std::string>& path);
vt::core::Result<FieldSpec> GetDocsForPath(const FieldSpec& field, const Provider& provider,
                                           const std::vector<std::string>& path);

// Label text to the path of the component carrying it; a label met again replaces the earlier
// entry, so the last one in document order wins.
using LabelPaths = std::map<std::string, std::vector<std::string>>;
void YAMLLabelsToPaths(const FieldSpecs& fields, const Provider& provider,
                       const yaml::NodePtr& node, LabelPaths& index,
                       const std::vector<std::string>& path);
void YAMLLabelsToPaths(const FieldSpec& field, const Provider& provider, const yaml::NodePtr& node,
                       LabelPaths& index, const std::vector<std::string>& path);

}  // namespace morva::docs
