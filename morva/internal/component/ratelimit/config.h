#pragma once

// The configuration record of a rate limit as a stream configuration writes it.

#include "morva/internal/component/config_read.h"

namespace morva::component::ratelimit {

using Config = LabelledConfig;

// From a generic map or a reference to a YAML node.
inline vt::core::Result<Config> FromAny(const docs::Provider& provider, const value::Value& v) {
  return ReadLabelled(provider, docs::TypeRateLimit, v);
}

}  // namespace morva::component::ratelimit
