/*
 * Merges resource lists here and leaves their field specs and their parsing to the config
 * namespace.
 */
#include "morva/internal/manager/resource_config.h"

namespace morva::manager {

template <class T>
void Append(std::vector<T>& to, const std::vector<T>& from) {
  // The two vectors must be distinct, since insert does not allow a source range from the vector
  // it grows.
  to.insert(to.end(), from.begin(), from.end());
}

// Labels are not compared, so one present on both sides ends up in the list twice.
void AddFrom(ResourceConfig& to, const ResourceConfig& other) {
  Append(to.ResourceInputs, other.ResourceInputs);
  Append(to.ResourceProcessors, other.ResourceProcessors);
  Append(to.ResourceOutputs, other.ResourceOutputs);
  Append(to.ResourceCaches, other.ResourceCaches);
  Append(to.ResourceRateLimits, other.ResourceRateLimits);
}

docs::FieldSpecs Spec() { return config::ResourceSpec(); }

vt::core::Result<ResourceConfig> FromParsed(const docs::Provider& provider,
                                            const docs::ParsedConfig& conf) {
  ResourceConfig out;
  // Returns early on failure, so a partly filled out never reaches the caller.
  VT_RETURN_IF_ERROR(config::ReadResources(provider, conf, out));
  return out;
}

}  // namespace morva::manager
