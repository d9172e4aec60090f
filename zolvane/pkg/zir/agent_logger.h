#pragma once

// A client Logger over the agent's structured JSON logger: levels map onto the agent's, key-value
// pairs become typed attributes, and values that could carry secrets (SASL mechanisms, TLS
// configurations) are written in their printed form, which holds no credentials.

#include <any>
#include <memory>
#include <string>

#include "pkg/logging/logger.h"
#include "zolvane/pkg/zir/logger.h"

namespace zolvane::zir {

// Level() is the most verbose client level the agent's logger has enabled.
std::shared_ptr<Logger> NewAgentLogger(vt::logging::Logger logger);

// The attribute one key-value pair becomes.
vt::logging::Attr LogAttr(std::string key, const std::any& value);

}  // namespace zolvane::zir
