#pragma once

// The "metrics" section of a stream configuration.

#include <any>
#include <string>

#include "morva/internal/docs/component.h"
#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::yaml {
struct Node;
}

namespace morva::component::metrics {

struct Config {
  std::string Type;     // type: the exporter component
  std::string Mapping;  // mapping: applied to every metric path
  // plugin: the exporter's own settings; empty when there are none, else a value::Value (from
  // a generic map) or a yaml::NodePtr (from YAML).
  std::any Plugin;
};

// Type "none", no mapping, no plugin settings.
Config NewConfig();

// The section from a generic map: the type is inferred with the provider; when that fails, the
// result holds that type and the error is a lint of type 10 at line 0. The plugin settings are
// the entry under the type's name, else under "plugin"; the mapping the entry under "mapping"
// when it is text. Any other value than an object fails with "unexpected value, expected
// object, got %T".
vt::core::Result<Config> FromAny(const docs::Provider& provider, const value::Value& v);
// The same for a Config, returned unchanged.
vt::core::Result<Config> FromAny(const docs::Provider& provider, const Config& conf);
// The same for a YAML node: a type that cannot be inferred is a lint of type 10 at the node's
// line. The mapping is the text under the first "mapping" key; the plugin settings are the node
// GetPluginConfigYAML gives (which cannot fail).
vt::core::Result<Config> FromAny(const docs::Provider& provider, const yaml::Node& node);

// The section FromAny returns beside its failure (its type is the empty inferred type).
const Config* Partial(const vt::core::Error& err);

}  // namespace morva::component::metrics
