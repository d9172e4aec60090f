#pragma once

// The configuration record of a cache as a stream configuration writes it.

#include "morva/internal/component/config_read.h"

namespace morva::component::cache {

using Config = LabelledConfig;

// From a generic map or a reference to a YAML node.
inline vt::core::Result<Config> FromAny(const docs::Provider& provider, const value::Value& v) {
  return ReadLabelled(provider, docs::TypeCache, v);
}

}  // namespace morva::component::cache
