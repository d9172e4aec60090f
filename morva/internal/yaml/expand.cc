#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"

namespace morva::yaml {
namespace {

struct Size {
  size_t nodes = 0;
  size_t bytes = 0;
};

size_t AddSaturating(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// The size of each node's expansion, each node of the tree measured once: an alias measures as
// its target (finished before the alias was read, so no walk goes round a cycle).
class Measure {
 public:
  // False when an alias refers to a node that holds it (only a tree built in code can).
  bool Of(const Node& root, Size* out) {
    // Post-order with an explicit stack, so a deep tree cannot overflow the call stack.
    std::vector<std::pair<const Node*, bool>> stack{{&root, false}};
    while (!stack.empty()) {
      auto [n, expanded] = stack.back();
      if (sizes_.count(n)) {
        stack.pop_back();
        continue;
      }
      const Node* next = n->kind == Kind::kAlias ? n->target.get() : nullptr;
      if (!expanded) {
        if (!open_.insert(n).second) return false;
        stack.back().second = true;
        if (next != nullptr) stack.emplace_back(next, false);
        for (const NodePtr& c : n->children) stack.emplace_back(c.get(), false);
        continue;
      }
      stack.pop_back();
      Size s;
      if (n->kind == Kind::kAlias) {
        if (next != nullptr) s = sizes_[next];
      } else {
        s.nodes = 1;
        s.bytes = n->value.size();
        for (const NodePtr& c : n->children) {
          const Size& cs = sizes_[c.get()];
          s.nodes = AddSaturating(s.nodes, cs.nodes);
          s.bytes = AddSaturating(s.bytes, cs.bytes);
        }
      }
      sizes_[n] = s;
      open_.erase(n);
    }
    *out = sizes_[&root];
    return true;
  }

 private:
  std::unordered_map<const Node*, Size> sizes_;
  std::unordered_set<const Node*> open_;  // measuring started, not finished
};

}  // namespace

vt::core::Error CheckExpansion(const Node& node, const ExpandBudget& budget) {
  Size s;
  try {
    if (!Measure().Of(node, &s)) {
      return vt::core::Error("yaml: an alias refers to a node that holds it");
    }
  } catch (const std::bad_alloc&) {
    return vt::core::Error("yaml: out of memory measuring the document");
  }
  if (s.nodes > budget.max_nodes) {
    return vt::core::Errorf("yaml: expanding the document's aliases gives more than %d nodes",
                            budget.max_nodes);
  }
  if (s.bytes > budget.max_bytes) {
    return vt::core::Errorf("yaml: expanding the document's aliases gives more than %d bytes",
                            budget.max_bytes);
  }
  return {};
}

}  // namespace morva::yaml
