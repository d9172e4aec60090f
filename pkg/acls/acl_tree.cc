/*
 * Sorts a flat list of ACL bindings into a vector with one entry per resource pattern, then serves
 * exact lookups and ordered scans from it by binary search. Build, LowerBound and Find must share
 * the LessResourcePattern order, or a search would miss entries that exist.
 */
#include "pkg/acls/acl_tree.h"

#include <algorithm>
#include <map>

namespace vt::acls {

namespace {

struct PatternLess {
  bool operator()(const ResourcePattern& a, const ResourcePattern& b) const {
    return LessResourcePattern(a, b);
  }
};

std::vector<AclCacheEntry>::const_iterator LowerBound(const std::vector<AclCacheEntry>& v,
                                                      const ResourcePattern& p) {
  return std::lower_bound(v.begin(), v.end(), p,
                          [](const AclCacheEntry& e, const ResourcePattern& key) {
                            return LessResourcePattern(e.pattern, key);
                          });
}

}  // namespace

AclTree AclTree::Build(const std::vector<AclBinding>& bindings) {
  std::map<ResourcePattern, std::vector<AclBinding>, PatternLess> grouped;
  for (const AclBinding& b : bindings) grouped[b.Pattern].push_back(b);
  AclTree t;
  t.entries_.reserve(grouped.size());
  // The map iterates in LessResourcePattern order, so appending leaves entries_ sorted as
  // LowerBound needs.
  for (auto& [pattern, list] : grouped) {
    t.entries_.push_back(AclCacheEntry{pattern, std::move(list)});
  }
  return t;
}

const AclCacheEntry* AclTree::Find(const ResourcePattern& pattern) const {
  auto it = LowerBound(entries_, pattern);
  // LowerBound yields the first entry not less than the pattern. If the pattern is less than that
  // entry, the two differ and the lookup misses.
  if (it == entries_.end() || LessResourcePattern(pattern, it->pattern)) return nullptr;
  return &*it;
}

void AclTree::AscendGreaterOrEqual(const ResourcePattern& from,
                                   const std::function<bool(const AclCacheEntry&)>& visit) const {
  // Starts at the first entry at or after `from`, which itself need not be present.
  for (auto it = LowerBound(entries_, from); it != entries_.end(); ++it) {
    if (!visit(*it)) return;
  }
}

std::string AclTree::String() const {
  std::string out = "[";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries_[i].pattern.String() + ": [";
    for (size_t j = 0; j < entries_[i].entries.size(); ++j) {
      if (j > 0) out += ", ";
      out += entries_[i].entries[j].Entry.String();
    }
    out += "]";
  }
  return out + "]";
}

}  // namespace vt::acls
