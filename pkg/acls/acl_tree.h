#pragma once

// The ACL bindings of one principal, one entry per distinct resource pattern, ordered by
// LessResourcePattern. Built once and never changed, so any number of decisions read it at once.

#include <functional>
#include <string>
#include <vector>

#include "pkg/acls/model.h"

namespace vt::acls {

struct AclCacheEntry {
  ResourcePattern pattern;
  // In the order in which the control plane listed them.
  std::vector<AclBinding> entries;
};

class AclTree {
 public:
  AclTree() = default;
  // Groups the bindings by pattern, keeping their order within a pattern.
  static AclTree Build(const std::vector<AclBinding>& bindings);

  // The entry of exactly this pattern, or null.
  const AclCacheEntry* Find(const ResourcePattern& pattern) const;
  // Visits the entries not less than `from`, in order, while the visitor returns true.
  void AscendGreaterOrEqual(const ResourcePattern& from,
                            const std::function<bool(const AclCacheEntry&)>& visit) const;

  size_t Len() const { return entries_.size(); }
  const std::vector<AclCacheEntry>& Entries() const { return entries_; }
  std::string String() const;

 private:
  std::vector<AclCacheEntry> entries_;
};

}  // namespace vt::acls
