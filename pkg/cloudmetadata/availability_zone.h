#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/logging/logger.h"

namespace vt::cloudmetadata {

// The marker of a zone that is not known yet.
inline constexpr const char* UnknownAvailabilityZone = "VELLUMTIDE_UNSET_AZ";

// Where the probes look. The defaults are the clouds' documented endpoints; tests point them at
// local fakes.
struct Endpoints {
  // The link-local instance-metadata address (EC2, GCP, Azure), plain HTTP.
  std::string instance_metadata = "http://169.254.169.254";
  // The Kubernetes API server; empty: https://$KUBERNETES_SERVICE_HOST:$KUBERNETES_SERVICE_PORT.
  std::string kubernetes_api;
  // The pod's service-account directory (token, ca.crt).
  std::string kubernetes_service_account = "/var/run/secrets/kubernetes.io/serviceaccount";
  // First wait between Kubernetes version attempts (100 ms; tests shorten it).
  core::Duration kubernetes_first_backoff = std::chrono::milliseconds(100);
};
void SetEndpointsForTesting(Endpoints e);
const Endpoints& CurrentEndpoints();

// Resolves the zone: VELLUMTIDE_AVAILABILITY_ZONE when set, else the first of the five sources
// that answers. On failure the unset marker and the sources' errors joined.
core::Task<std::pair<std::string, core::Error>> AvailabilityZone(core::Context ctx,
                                                                 logging::Logger logger);

core::Error ValidateAZ(const std::string& zone);

// A loader of the agent's zone: one attempt of 2 s now, then retries every 10 s in the
// background until `shutdown` ends. Never fails.
using ZoneLoader = std::function<std::string()>;
core::Task<ZoneLoader> NewAvailabilityZoneLoader(core::Context shutdown, logging::Logger logger);

// The discover-az sub-command: retries every 5 s until `timeout`; writes the zone to
// `output_file` when given. A failure stops the process.
int RunDiscoverAZ(const logging::Logger& logger, const std::string& output_file,
                  core::Duration timeout);

}  // namespace vt::cloudmetadata
