#pragma once

// The configuration record of an output as a stream configuration writes it.

#include "morva/internal/component/config_read.h"

namespace morva::component::output {

using Config = ProcessingConfig;

// From a generic map or a reference to a YAML node.
inline vt::core::Result<Config> FromAny(const docs::Provider& provider, const value::Value& v) {
  return ReadProcessing(provider, docs::TypeOutput, v);
}

}  // namespace morva::component::output
