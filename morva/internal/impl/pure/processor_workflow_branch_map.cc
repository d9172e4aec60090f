/*
 * Builds a workflow's branches from its config, settles the tiers they run in and hands each batch
 * a set of branches to work with. newWorkflowBranchMap fills the inline and combined maps, and
 * fixes the tiers when it has an explicit order or only inline branches. Lock then returns those
 * fixed parts or takes each resource through a background holdResource task, deriving tiers from
 * the branches it got if none are fixed. The pointers to resource branches don't own anything, so
 * the lease returned with them must outlast their use.
 */
#include "morva/internal/impl/pure/processor_workflow_branch_map.h"

#include <algorithm>
#include <set>
#include <utility>

#include "morva/internal/component/processor/auto_observed.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::pure {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Released = std::pair<std::shared_ptr<Branch>, std::function<void()>>;

std::string Bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " ";
    out += names[i];
  }
  return out + "]";
}

bool ValidStageName(const std::string& name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class normalBranch final : public workflowBranch {
 public:
  // An inline branch is owned by the map, so there is nothing to let go of; Lock checks for the
  // null release and adds nothing to the lease.
  explicit normalBranch(std::shared_ptr<Branch> b) : b_(std::move(b)) {}
  Task<Released> lock() const override { co_return Released{b_, nullptr}; }

 private:
  std::shared_ptr<Branch> b_;
};

// The branch inside a processor resource, through any wrappers.
Branch* FindBranch(component::processor::V1& p) {
  component::processor::V1* cur = &p;
  while (auto* w = dynamic_cast<component::processor::Unwrapper*>(cur)) {
    component::processor::V1Ptr inner = w->UnwrapProc();
    // A wrapper that yields nothing or itself ends the walk, which could otherwise loop forever;
    // the cast below is then tried on that wrapper.
    if (!inner || inner.get() == cur) break;
    cur = inner.get();
  }
  return dynamic_cast<Branch*>(cur);
}

// Keeps the access callback suspended, and with it the hold on the resource, until release fires.
// The outcome of the wait is dropped, so the callback reports success either way.
Task<Error> waitRelease(vt::core::Event release) {
  Error ignored = co_await vt::xsync::AwaitEvent(release, Context());
  (void)ignored;
  co_return Error();
}

// Holds shared access to the resource until release fires; opened fires once the branch (or
// its absence) is known.
Task<void> holdResource(bundle::NewManagementPtr mgr, std::string name,
                        std::shared_ptr<Branch*> found, vt::core::Event opened,
                        vt::core::Event release) {
  // The captures are shared handles because lock() returns, and its frame ends, while this
  // callback is still waiting for release.
  bundle::ProcessorAccessFn fn = [found, opened, release](component::processor::V1& p) {
    *found = FindBranch(p);
    opened.Set();
    return waitRelease(release);
  };
  Error err = co_await mgr->AccessProcessor(Context(), name, std::move(fn));
  (void)err;
  // Covers the case where access fails before the callback runs: found is still null, and without
  // this lock() would wait forever.
  opened.Set();
}

class resourcedBranch final : public workflowBranch {
 public:
  resourcedBranch(std::string name, bundle::NewManagementPtr mgr)
      : name_(std::move(name)), mgr_(std::move(mgr)) {}

  Task<Released> lock() const override {
    auto found = std::make_shared<Branch*>(nullptr);
    vt::core::Event opened;
    vt::core::Event release;
    // The hold has to last longer than this call, so it runs as a task of its own. *found may be
    // read only after opened has fired, since the task writes it just before that.
    vt::core::Spawn(holdResource(mgr_, name_, found, opened, release));
    Error ignored = co_await vt::xsync::AwaitEvent(opened, Context());
    (void)ignored;
    std::function<void()> rel = [release] { release.Set(); };
    // The release goes back even without a branch: a processor that isn't a branch is still held
    // by the waiting callback, and the caller must be able to end that.
    if (*found == nullptr) co_return Released{nullptr, rel};
    // Not owned: the resource stays alive while it is held.
    co_return Released{std::shared_ptr<Branch>(std::shared_ptr<Branch>(), *found), rel};
  }

 private:
  std::string name_;
  bundle::NewManagementPtr mgr_;
};

// Kahn's algorithm in layers; nothing at all when a cycle stops it.
BranchTiers LayeredSort(const std::map<std::string, std::vector<std::string>>& deps) {
  std::map<std::string, std::set<std::string>> pending;
  std::map<std::string, std::set<std::string>> waiting;
  for (const auto& [name, ds] : deps) {
    pending[name].insert(ds.begin(), ds.end());
    for (const std::string& d : ds) waiting[d].insert(name);
  }
  BranchTiers layers;
  while (!pending.empty()) {
    std::vector<std::string> layer;
    for (const auto& [name, ds] : pending) {
      if (ds.empty()) layer.push_back(name);
    }
    if (layer.empty()) return {};
    // The layer is complete before anything is erased, so a name freed here waits for the next
    // pass and never shares a tier with something it depends on.
    for (const std::string& name : layer) {
      pending.erase(name);
      for (const std::string& w : waiting[name]) {
        auto it = pending.find(w);
        if (it != pending.end()) it->second.erase(name);
      }
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

}  // namespace

void branchLease::Release() {
  // The list is emptied before the calls, so a second Release, such as the destructor's after an
  // explicit one, finds nothing to run again.
  std::vector<std::function<void()>> rs = std::move(releases_);
  releases_.clear();
  for (const std::function<void()>& r : rs) {
    if (r) r();
  }
}

std::string TiersText(const BranchTiers& tiers) {
  std::string out = "[";
  for (size_t i = 0; i < tiers.size(); ++i) {
    if (i > 0) out += " ";
    out += Bracketed(tiers[i]);
  }
  return out + "]";
}

std::vector<std::string> getBranchDeps(const std::string& id, const std::vector<BranchPath>& wanted,
                                       const BranchesByName& branches) {
  std::vector<std::string> deps;
  for (const auto& [k, b] : branches) {
    // A branch that reads what it writes itself would otherwise depend on itself and count as a
    // cycle.
    if (k == id) continue;
    for (const BranchPath& p : b->targetsProvided()) {
      for (const BranchPath& w : wanted) {
        if (w.size() >= p.size() && std::equal(p.begin(), p.end(), w.begin())) {
          deps.push_back(k);
          break;
        }
      }
    }
  }
  return deps;
}

Result<BranchTiers> resolveDynamicBranchDAG(const BranchesByName& branches) {
  if (branches.empty()) return BranchTiers();
  std::map<std::string, std::vector<std::string>> deps;
  for (const auto& [name, b] : branches) {
    vt::core::Result<std::vector<BranchPath>> used = b->targetsUsed();
    if (!used.ok()) {
      return vt::core::Errorf("failed to automatically resolve DAG for branch %v: %w", name,
                              used.error());
    }
    deps[name] = getBranchDeps(name, *used, branches);
  }
  BranchTiers layers = LayeredSort(deps);
  // LayeredSort gives no layers at all on a cycle, so left then still holds every branch; an empty
  // left means each one got a tier.
  std::set<std::string> left;
  for (const auto& [name, b] : branches) left.insert(name);
  for (const auto& layer : layers) {
    for (const std::string& n : layer) left.erase(n);
  }
  if (!left.empty()) {
    return vt::core::Errorf(
        "failed to automatically resolve DAG, circular dependencies detected for branches: %v",
        Bracketed(std::vector<std::string>(left.begin(), left.end())));
  }
  return layers;
}

// Checks that tiers are non-empty and name each branch exactly once; whether the order suits what
// the branches read and write is not checked. Order [[a] [b]] over branches a, b and c fails with
// [c] as missing. Names unknown to the map pass here, which is why newWorkflowBranchMap adds them
// beforehand.
Error verifyStaticBranchDAG(
    const BranchTiers& order,
    const std::map<std::string, std::shared_ptr<workflowBranch>>& branches) {
  std::set<std::string> remaining;
  for (const auto& [name, b] : branches) remaining.insert(name);
  std::set<std::string> seen;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].empty()) return vt::core::Errorf("explicit order tier '%v' was empty", i);
    for (const std::string& name : order[i]) {
      if (!seen.insert(name).second) {
        return vt::core::Errorf("branch specified in order listed multiple times: %v", name);
      }
      remaining.erase(name);
    }
  }
  if (!remaining.empty()) {
    return vt::core::Errorf(
        "the following branches were missing from order: %v",
        Bracketed(std::vector<std::string>(remaining.begin(), remaining.end())));
  }
  return Error();
}

Result<std::shared_ptr<workflowBranchMap>> newWorkflowBranchMap(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr) {
  auto m = std::make_shared<workflowBranchMap>();
  VT_ASSIGN_OR_RETURN(auto entries, conf.FieldObjectMap({"branches"}));
  for (const auto& [name, bconf] : entries) {
    if (!ValidStageName(name)) {
      return vt::core::Errorf("workflow branch name '%v' contains invalid characters", name);
    }
    VT_ASSIGN_OR_RETURN(std::shared_ptr<Branch> b,
                        newBranchFromParsed(bconf, mgr->IntoPath({"workflow", "branches", name})));
    // Both maps share the same Branch object: the static one serves batches directly, the dynamic
    // one serves the name checks and the locking path.
    m->dynamicBranches_[name] = std::make_shared<normalBranch>(b);
    m->staticBranches_[name] = std::move(b);
  }
  VT_ASSIGN_OR_RETURN(std::vector<std::string> resources,
                      conf.FieldStringList({"branch_resources"}));
  for (const std::string& name : resources) {
    if (m->dynamicBranches_.count(name) > 0) {
      return vt::core::Errorf("branch resource name '%v' collides with an explicit branch", name);
    }
    if (!mgr->ProbeProcessor(name)) {
      return vt::core::Errorf("processor resource '%v' was not found", name);
    }
    m->dynamicBranches_[name] = std::make_shared<resourcedBranch>(name, mgr);
  }
  VT_ASSIGN_OR_RETURN(BranchTiers order, conf.FieldStringListOfLists({"order"}));
  for (const auto& tier : order) {
    for (const std::string& name : tier) {
      // The order may name an inline branch, a listed resource, or a processor resource mentioned
      // nowhere else; the last kind joins the map here, before the order is verified.
      if (m->dynamicBranches_.count(name) > 0) continue;
      if (!mgr->ProbeProcessor(name)) {
        return vt::core::Errorf("processor resource '%v' was not found", name);
      }
      m->dynamicBranches_[name] = std::make_shared<resourcedBranch>(name, mgr);
    }
  }
  // Inline branches are in both maps and resources only in the dynamic one, so equal sizes mean no
  // resources. Two inline branches and one resource give 3 against 2, hence false.
  m->static_ = m->dynamicBranches_.size() == m->staticBranches_.size();
  // An explicit order wins over derivation. With resources and no order, dag_ stays empty, which
  // tells Lock to resolve the tiers for every batch.
  if (!order.empty()) {
    VT_RETURN_IF_ERROR(verifyStaticBranchDAG(order, m->dynamicBranches_));
    m->dag_ = std::move(order);
  } else if (m->static_) {
    VT_ASSIGN_OR_RETURN(m->dag_, resolveDynamicBranchDAG(m->staticBranches_));
    mgr->Logger()->Info("Automatically resolved workflow DAG: %v", TiersText(m->dag_));
  }
  return m;
}

std::vector<std::string> workflowBranchMap::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, b] : dynamicBranches_) out.push_back(name);
  return out;
}

Task<Result<lockedBranches>> workflowBranchMap::Lock() const {
  lockedBranches out;
  out.lease = std::make_unique<branchLease>();
  if (static_) {
    out.tiers = dag_;
    out.branches = staticBranches_;
    co_return out;
  }
  for (const auto& entry : dynamicBranches_) {
    const auto& name = entry.first;
    const auto& wb = entry.second;
    Released got = co_await wb->lock();
    // The release joins the lease before the branch is checked, so on the early return below the
    // lease's destructor frees this resource and those taken before it.
    if (got.second) out.lease->Add(std::move(got.second));
    if (!got.first) co_return vt::core::Errorf("missing branch resource: %v", name);
    out.branches[name] = std::move(got.first);
  }
  if (!dag_.empty()) {
    out.tiers = dag_;
    co_return out;
  }
  // Reached only with resources and no explicit order: the dependencies come from the branches
  // held right now, so tiers may differ between batches.
  Result<BranchTiers> tiers = resolveDynamicBranchDAG(out.branches);
  if (!tiers.ok()) co_return vt::core::Errorf("failed to resolve DAG: %w", tiers.error());
  out.tiers = std::move(*tiers);
  co_return out;
}

// Closes the inline branches only; resource branches are merely borrowed through the manager for
// the length of a batch.
Task<Error> workflowBranchMap::Close(Context ctx) const {
  for (const auto& entry : staticBranches_) {
    Error err = co_await entry.second->Close(ctx);
    if (err) co_return err;
  }
  co_return Error();
}

}  // namespace morva::impl::pure
