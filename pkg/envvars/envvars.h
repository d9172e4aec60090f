#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/deployment/environment.h"

namespace vt::envvars {

// The variable's value exactly as set; empty when unset.
std::string Get(const std::string& name);

// Ends the process with `message` on standard error and status 2, as every start-up failure
// that stops the process does.
[[noreturn]] void Fatal(const std::string& message);

// The variable's value exactly as set when it is set and not empty, else the default.
std::string DefaultStringOrEnv(const std::string& def, const char* name);

// The variable trimmed and lower-cased; the default when that is empty. A value that does not
// parse is the error "unable to parse environment variable %s value: %s as bool" (as integer,
// as duration).
core::Result<bool> TryDefaultBoolOrEnv(bool def, const char* name);
core::Result<int64_t> TryDefaultIntOrEnv(int64_t def, const char* name);
core::Result<core::Duration> TryDefaultDurationOrEnv(core::Duration def, const char* name);

// As the Try forms; the error stops the process (status 2).
bool DefaultBoolOrEnv(bool def, const char* name);
int64_t DefaultIntOrEnv(int64_t def, const char* name);
core::Duration DefaultDurationOrEnv(core::Duration def, const char* name);

// The process environment from ENVIRONMENT, AWS_REGION and DEV_MODE, built at each call.
deployment::Environment GetEnvironment();

// The discovery overrides, trimmed (empty when unset).
std::string VellumtideDiscoveryHostnameOverride();
std::string VellumtideDiscoveryKafkaHostnameOverride();

// VELLUMTIDE_PEER_SECRET, trimmed: the secret that signs calls between the agents of one cluster
// when they do not share one agent key (empty when unset: the secret is derived from the key).
std::string VellumtidePeerSecret();

// VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE trimmed and lower-cased: 0 when empty, else its
// base-10 value; a value that does not parse or is above 2147483647 is an error (the Try form)
// or stops the process.
core::Result<int64_t> TryVellumtideDiscoveryKafkaPortOverride();
int64_t VellumtideDiscoveryKafkaPortOverride();

// The current cluster identifiers, trimmed. When empty and the build is not public, each logs
// at error level that it is empty.
std::string VellumtideCurrentVCI();
std::string VellumtideCurrentRSMI();
std::string VellumtideCurrentServerlessVCI();
std::string VellumtideCurrentServerlessRSMI();

}  // namespace vt::envvars
