#pragma once

#include <string>
#include <vector>

#include "pkg/deployment/environment.h"

namespace vt::deployment {

// One deployment of the hosted control plane and the regions it serves.
struct Deployment {
  Environment Env;
  bool HasServerless = false;
  bool HasBenchmark = false;
  bool HasAgents = false;
  std::vector<std::string> ZonalServices;
  std::vector<Deployment> SubRegions;
  std::string OverrideMetadataUrlLocalOnly;
  // In a sub-region, the main deployment's environment (a back reference by value, so that a
  // copied deployment stays self-contained); empty in the main deployment.
  std::string MainEnvName;
};

// The production deployment and its sub-regions (a new value at each call).
Deployment ProductionDeployment();

// The main region followed by the sub-regions' regions, in order.
std::vector<std::string> SupportedRegions(const Deployment& d);

}  // namespace vt::deployment
