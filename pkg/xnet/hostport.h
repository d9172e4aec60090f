#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/result.h"

namespace vt::xnet {

// Splits "host:port" or "[host]:port" (an IPv6 host in brackets). A missing port, a missing
// "]" or a host with colons outside brackets is an error naming the address.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace vt::xnet
