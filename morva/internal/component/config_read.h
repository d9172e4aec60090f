#pragma once

// The shared reader behind each kind's `FromAny`: a component written as a generic map or as a
// YAML node gives its type (inferred through the provider), its label, its processor list and
// its own configuration (`Plugin`), which is left for the component's constructor to parse.

#include <string>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::component {

struct ComponentFields {
  std::string Label;
  std::string Type;
  value::Value Plugin;  // a generic value, or a reference to a YAML node (yaml::NodeValue)
  // Each element as the reader of processors takes it: a generic value or a node reference.
  std::vector<value::Value> Processors;
};

struct ReadShape {
  bool label = false;       // the kind reserves `label`
  bool processors = false;  // the kind reserves `processors`
};

// The three shapes of component records: with a label and processors (inputs, outputs), with a
// label (processors, caches, rate limits), with neither (buffers, scanners, tracers). `Plugin` is
// the component's own configuration, parsed later by its constructor.
struct TypedConfig {
  std::string Type;
  value::Value Plugin;
};
struct LabelledConfig {
  std::string Label;
  std::string Type;
  value::Value Plugin;
};
struct ProcessingConfig {
  std::string Label;
  std::string Type;
  value::Value Plugin;
  std::vector<LabelledConfig> Processors;
};

vt::core::Result<TypedConfig> ReadTyped(const docs::Provider& provider, docs::Type kind,
                                        const value::Value& v);
vt::core::Result<LabelledConfig> ReadLabelled(const docs::Provider& provider, docs::Type kind,
                                              const value::Value& v);
// Each processor is read as a processor; the first failure is "%v: %w" with its index.
vt::core::Result<ProcessingConfig> ReadProcessing(const docs::Provider& provider, docs::Type kind,
                                                  const value::Value& v);

// Fails with "unexpected value, expected object, got %T" for a value that is neither a map nor a
// node reference; an inference failure is a lint at the node's line (0 for a map), type 10.
vt::core::Result<ComponentFields> ReadComponent(const docs::Provider& provider, docs::Type kind,
                                                const value::Value& v, ReadShape shape);

}  // namespace morva::component
