#pragma once

// The configuration record of a buffer as a stream configuration writes it.

#include "morva/internal/component/config_read.h"

namespace morva::component::buffer {

using Config = TypedConfig;

// From a generic map or a reference to a YAML node.
inline vt::core::Result<Config> FromAny(const docs::Provider& provider, const value::Value& v) {
  return ReadTyped(provider, docs::TypeBuffer, v);
}

}  // namespace morva::component::buffer
