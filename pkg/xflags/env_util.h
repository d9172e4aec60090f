#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace vt::xflags {

// The value of a variable, or empty when unset.
std::string Getenv(const std::string& var);
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);

// Ends the process with `message` on standard error and status 2, as every start-up failure
// that stops the process does.
[[noreturn]] void Fatal(const std::string& message);

// VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE: 0 when empty; a value that does not parse or exceeds
// int32 stops the process.
int64_t VellumtideDiscoveryKafkaPortOverride();
core::Result<int64_t> ParseDiscoveryKafkaPortOverride(const std::string& raw);

// The current virtual-cluster and RSM identifiers of this deployment, trimmed.
std::string VellumtideCurrentVCI();
std::string VellumtideCurrentRSMI();
std::string VellumtideCurrentServerlessVCI();
std::string VellumtideCurrentServerlessRSMI();

}  // namespace vt::xflags
