#pragma once

#include <string>

#include "pkg/core/result.h"
#include "pkg/logging/logger.h"

namespace vt::config {

// The host name this agent advertises, by strategy: "custom" (the custom value), "auto-ip4" /
// "auto-ip6" (the first private address), "local" ("localhost").
core::Result<std::string> GetAdvertiseHostname(const logging::Logger& logger,
                                               const std::string& strategy,
                                               const std::string& custom);

}  // namespace vt::config
