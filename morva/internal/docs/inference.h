#pragma once

// Finding which component a configuration object names: by an explicit "type" key, or by the one
// key that is the registered name of a component of the kind. Keys that the framework reserves
// around every component of a kind (type, plugin, label, processors, mapping) never name one.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/value/value.h"
#include "morva/internal/yaml/yaml.h"
#include "pkg/core/result.h"

namespace morva::docs {

struct InferenceCandidate {
  std::string Name;
  ComponentSpec Spec;
};

// The keys a component kind reserves beside the component's name, with their specs; a new
// table on every call.
std::map<std::string, FieldSpec> ReservedFieldsByType(Type kind);

// Whether key is reserved for every component of the kind.
bool IsReservedField(Type kind, std::string_view key);

// The shared rule over the keys of an object, in their order. Fails with "unable to infer %v
// type, multiple candidates '%v' and '%v'", "unable to infer %v type from candidates: %v" or "an
// explicit %v type must be specified".
vt::core::Result<InferenceCandidate> GetInferenceCandidateFromList(
    const Provider& provider, Type kind, const std::vector<std::string>& keys);

// A text under "type" names the type, which the provider must know ("%v type '%v' was not
// recognised"); otherwise the keys decide. A "type" that is not text is ignored.
vt::core::Result<InferenceCandidate> GetInferenceCandidateFromMap(const Provider& provider,
                                                                  Type kind,
                                                                  const value::Value& object);

// The same for a YAML mapping; any other node fails with "invalid type %v, expected object".
// The first "type" key is final, whatever its value.
vt::core::Result<InferenceCandidate> GetInferenceCandidateFromYAML(const Provider& provider,
                                                                   Type kind,
                                                                   const yaml::Node& node);

// A copy of the node that holds the component's own fields: the value under the type's name
// unless it is the word null, else the value under "plugin", else a new null node. The copy
// shares its children with the input.
yaml::NodePtr GetPluginConfigYAML(std::string_view name, const yaml::Node& node);

}  // namespace morva::docs
