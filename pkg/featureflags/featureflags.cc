/*
 * Keeps sets of virtual-cluster IDs that are filled once and then read without a lock. Each
 * accessor goes through Get(), so whichever call comes first fixes the contents for the rest of
 * the process; InitFeatureFlags therefore has to run after the environment is loaded and before
 * any lookup.
 */
#include "pkg/featureflags/featureflags.h"

#include <mutex>

#include "pkg/envvars/envvars.h"

namespace vt::featureflags {
namespace {

struct Sets {
  VirtualClusterSet vellumtide, old_consumer_group, l0_metadata;
};

std::once_flag g_once;
// Never freed, so the references handed out stay valid until the process ends.
Sets* g_sets = nullptr;

const Sets& Get() {
  std::call_once(g_once, [] {
    auto* s = new Sets();
    // Deployment-specific clusters would be listed after the two from the environment; this
    // build switches nothing on by default.
    s->vellumtide = makeMapFromIds(
        {envvars::VellumtideCurrentVCI(), envvars::VellumtideCurrentServerlessVCI()});
    s->old_consumer_group = makeMapFromIds({});
    s->l0_metadata = makeMapFromIds({});
    g_sets = s;
  });
  return *g_sets;
}

}  // namespace

VirtualClusterSet makeMapFromIds(const std::initializer_list<std::string>& ids) {
  std::unordered_set<std::string> set;
  for (const auto& id : ids) {
    if (!id.empty()) set.insert(id);
  }
  return VirtualClusterSet(std::move(set));
}

const VirtualClusterSet& vellumtideVCIs() { return Get().vellumtide; }
const VirtualClusterSet& oldConsumerGroupVCIs() { return Get().old_consumer_group; }
const VirtualClusterSet& l0MetadataVCIs() { return Get().l0_metadata; }

bool EnableL0Metadata(std::string_view id) {
  // An empty ID is answered before Get() runs, so it does not trigger the build.
  if (id.empty()) return false;
  return vellumtideVCIs().Contains(id) || l0MetadataVCIs().Contains(id);
}

void InitFeatureFlags() { Get(); }

}  // namespace vt::featureflags
