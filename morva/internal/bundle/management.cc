/*
 * Creates the process-wide registry, hands out six of its sets, and reads a stream's address guard
 * from the generic values.
 */
#include "morva/internal/bundle/management.h"

namespace morva::bundle {

const EnvironmentPtr& GlobalEnvironment() {
  // Built on the first call, so code registering during static initialisation does not depend on
  // the order of source files.
  static const EnvironmentPtr env = Environment::New();
  return env;
}

std::shared_ptr<CacheSet> AllCaches() { return GlobalEnvironment()->caches; }
std::shared_ptr<InputSet> AllInputs() { return GlobalEnvironment()->inputs; }
std::shared_ptr<OutputSet> AllOutputs() { return GlobalEnvironment()->outputs; }
std::shared_ptr<ProcessorSet> AllProcessors() { return GlobalEnvironment()->processors; }
std::shared_ptr<RateLimitSet> AllRateLimits() { return GlobalEnvironment()->rateLimits; }
std::shared_ptr<ScannerSet> AllScanners() { return GlobalEnvironment()->scanners; }

vt::xhttp::AddressGuard ClientAddressGuard(const NewManagement& mgr) {
  std::pair<GenericValue, bool> g = mgr.GetGeneric(kAddressGuardKey);
  if (!g.second || !g.first) return {};
  // The stored pointer is untyped, so only an AddressGuard may be stored under this key.
  return *std::static_pointer_cast<const vt::xhttp::AddressGuard>(g.first);
}

}  // namespace morva::bundle
