#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace vt::featureflags {

// Sets of virtual-cluster IDs that switch a behaviour on for those clusters. Built once at
// process start from the environment and built-in IDs; read-only afterwards.
class VirtualClusterSet {
 public:
  VirtualClusterSet() = default;
  explicit VirtualClusterSet(std::unordered_set<std::string> ids) : ids_(std::move(ids)) {}
  bool Contains(std::string_view id) const { return ids_.count(std::string(id)) > 0; }
  size_t size() const { return ids_.size(); }

 private:
  std::unordered_set<std::string> ids_;
};

// A set of every non-empty ID of the list.
VirtualClusterSet makeMapFromIds(const std::initializer_list<std::string>& ids);

// The current and serverless virtual clusters of this deployment (plus built-in IDs; none in
// this build).
const VirtualClusterSet& vellumtideVCIs();
// Virtual clusters kept on the older consumer-group handling (none in this build).
const VirtualClusterSet& oldConsumerGroupVCIs();
const VirtualClusterSet& l0MetadataVCIs();

bool EnableL0Metadata(std::string_view virtual_cluster_id);

// Builds the sets from the environment. Runs on first use; the process entry calls it once the
// environment files are loaded, so their values count.
void InitFeatureFlags();

}  // namespace vt::featureflags
