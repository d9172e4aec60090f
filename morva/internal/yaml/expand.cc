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

size_t AddSaturating(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

void Add(ExpansionSize& to, const ExpansionSize& s) {
  to.nodes = AddSaturating(to.nodes, s.nodes);
  to.bytes = AddSaturating(to.bytes, s.bytes);
}

// The size of each node's expansion, each node of the tree measured once: an alias measures as
// its target (finished before the alias was read, so no walk goes round a cycle). Only nodes
// that more than one handle holds (anchored nodes, and nodes shared in a tree built in code)
// can be reached twice, so only their sizes are kept; the rest pass theirs up a stack.
class Measure {
 public:
  explicit Measure(const ExpansionCost& cost) : cost_(cost) {}

  // False when an alias refers to a node that holds it (only a tree built in code can).
  bool Of(const Node& root, ExpansionSize* out) {
    // Post-order with an explicit stack, so a deep tree cannot overflow the call stack.
    std::vector<Frame> stack{{&root, /*shared=*/true, false}};
    while (!stack.empty()) {
      Frame f = stack.back();
      if (f.shared) {
        auto known = sizes_.find(f.node);
        if (known != sizes_.end()) {
          stack.pop_back();
          results_.push_back(known->second);
          continue;
        }
      }
      const Node& n = *f.node;
      if (!f.expanded) {
        if (f.shared && !open_.insert(f.node).second) return false;
        stack.back().expanded = true;
        // Pushed last to first, so they are measured, and their results stacked, in order.
        for (size_t i = n.children.size(); i-- > 0;) {
          stack.push_back({n.children[i].get(), n.children[i].use_count() > 1, false});
        }
        if (n.kind == Kind::kAlias && n.target != nullptr) {
          stack.push_back({n.target.get(), true, false});
        }
        continue;
      }
      stack.pop_back();
      const size_t measured = n.children.size() + (n.kind == Kind::kAlias && n.target ? 1 : 0);
      const ExpansionSize s = Combine(n, results_.data() + (results_.size() - measured));
      results_.resize(results_.size() - measured);
      results_.push_back(s);
      if (f.shared) {
        sizes_[f.node] = s;
        open_.erase(f.node);
      }
    }
    *out = results_.back();
    return true;
  }

 private:
  struct Frame {
    const Node* node;
    bool shared;    // may be reached again: its size is kept
    bool expanded;  // its children are on the stack
  };

  // A node's size from those of its children (an alias's: its target's), in order.
  ExpansionSize Combine(const Node& n, const ExpansionSize* children) const {
    ExpansionSize s;
    if (n.kind == Kind::kAlias) return n.target != nullptr ? children[0] : s;
    s.nodes = 1;
    if (n.kind == Kind::kScalar) {
      s.bytes = AddSaturating(n.value.size(), cost_.scalar_bytes);
      return s;
    }
    if (n.kind == Kind::kSequence || cost_.every_node) {
      for (size_t i = 0; i < n.children.size(); ++i) Add(s, children[i]);
      return s;
    }
    // A mapping counted by its values: a key costs its text, and a "<<" pair as much as the
    // mappings it merges (a sequence of them less the sequence itself).
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& key = Unwrap(*n.children[i]);
      ExpansionSize v = children[i + 1];
      if (IsMergeKey(key)) {
        if (Unwrap(*n.children[i + 1]).kind == Kind::kSequence && v.nodes > 0) v.nodes--;
      } else {
        v.bytes = AddSaturating(v.bytes, key.value.size());
      }
      Add(s, v);
    }
    return s;
  }

  const ExpansionCost& cost_;
  std::vector<ExpansionSize> results_;  // sizes of measured nodes their parents wait for
  std::unordered_map<const Node*, ExpansionSize> sizes_;
  std::unordered_set<const Node*> open_;  // shared nodes whose measuring started, not finished
};

}  // namespace

vt::core::Result<ExpansionSize> MeasureExpansion(const Node& node, const ExpansionCost& cost) {
  ExpansionSize s;
  try {
    if (!Measure(cost).Of(node, &s)) {
      return vt::core::Error("yaml: an alias refers to a node that holds it");
    }
  } catch (const std::bad_alloc&) {
    return vt::core::Error("yaml: out of memory measuring the document");
  }
  return s;
}

vt::core::Error CheckExpansion(const Node& node, const ExpandBudget& budget) {
  vt::core::Result<ExpansionSize> s = MeasureExpansion(node);
  if (!s.ok()) return s.error();
  if (s->nodes > budget.max_nodes) {
    return vt::core::Errorf("yaml: expanding the document's aliases gives more than %d nodes",
                            budget.max_nodes);
  }
  if (s->bytes > budget.max_bytes) {
    return vt::core::Errorf("yaml: expanding the document's aliases gives more than %d bytes",
                            budget.max_bytes);
  }
  return {};
}

}  // namespace morva::yaml
