#pragma once

// The branches of a workflow and the tiers they run in: inline branches, branch processors
// configured as resources, an explicit order or one derived from what each branch's mappings
// read and write. Every batch locks a consistent set of branches; resource branches stay held
// (so they cannot be replaced or removed) until the lease of the batch ends.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/impl/pure/processor_branch.h"

namespace morva::impl::pure {

using BranchTiers = std::vector<std::vector<std::string>>;
using BranchesByName = std::map<std::string, std::shared_ptr<Branch>>;

// What one batch holds of the branch map: the releases of its resource branches, each run once
// when the lease ends, on every path.
class branchLease {
 public:
  branchLease() = default;
  ~branchLease() { Release(); }
  branchLease(const branchLease&) = delete;
  branchLease& operator=(const branchLease&) = delete;
  void Add(std::function<void()> release) { releases_.push_back(std::move(release)); }
  void Release();

 private:
  std::vector<std::function<void()>> releases_;
};

struct lockedBranches {
  BranchTiers tiers;
  BranchesByName branches;
  std::unique_ptr<branchLease> lease;
};

// One branch of the map: an inline one, or a resource taken for the length of a batch.
class workflowBranch {
 public:
  virtual ~workflowBranch() = default;
  // The branch (none when the resource is missing or not a branch) and what releases it.
  virtual vt::core::Task<std::pair<std::shared_ptr<Branch>, std::function<void()>>> lock()
      const = 0;
};

class workflowBranchMap {
 public:
  vt::core::Task<vt::core::Result<lockedBranches>> Lock() const;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) const;
  // The tiers fixed at construction; empty when they are resolved for every batch.
  const BranchTiers& Tiers() const { return dag_; }
  std::vector<std::string> Names() const;

  bool static_ = true;
  BranchTiers dag_;
  BranchesByName staticBranches_;
  std::map<std::string, std::shared_ptr<workflowBranch>> dynamicBranches_;
};

vt::core::Result<std::shared_ptr<workflowBranchMap>> newWorkflowBranchMap(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr);

vt::core::Error verifyStaticBranchDAG(
    const BranchTiers& order,
    const std::map<std::string, std::shared_ptr<workflowBranch>>& branches);
vt::core::Result<BranchTiers> resolveDynamicBranchDAG(const BranchesByName& branches);
std::vector<std::string> getBranchDeps(const std::string& id, const std::vector<BranchPath>& wanted,
                                       const BranchesByName& branches);

// The tiers as nested bracketed lists of names separated by spaces.
std::string TiersText(const BranchTiers& tiers);

}  // namespace morva::impl::pure
