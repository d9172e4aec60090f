#pragma once

// The configuration record of a processor as a stream configuration writes it.

#include "morva/internal/component/config_read.h"

namespace morva::component::processor {

using Config = LabelledConfig;

// From a generic map or a reference to a YAML node.
inline vt::core::Result<Config> FromAny(const docs::Provider& provider, const value::Value& v) {
  return ReadLabelled(provider, docs::TypeProcessor, v);
}

}  // namespace morva::component::processor
