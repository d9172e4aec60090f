/*
 * Writes a node tree as JSON text, with an aliased node written out again at each use and merge
 * keys folded into their mappings. Value dispatches on a node's kind and recurses; for a mapping
 * it calls Pairs, which settles merges and duplicate keys and calls Value back for the values. An
 * error at a lower level is returned straight up and ends the conversion. The node count runs
 * across the whole conversion, so ToJSON makes a new Converter for each call.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "morva/internal/yaml/yaml.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/attr.h"

namespace morva::yaml {
namespace {

using vt::core::Errorf;
using vt::core::Result;

// Expansion through aliases may nest deeper than the tree itself; this bounds the recursion.
constexpr int kMaxExpandDepth = 1024;

std::string JSONString(std::string_view s) {
  std::string out;
  vt::logging::AppendJSONString(&out, s);
  return out;
}

class Converter {
 public:
  explicit Converter(ExpandBudget b) : budget_(b) {}

  Result<std::string> Value(const Node& in, int depth) {
    if (depth > kMaxExpandDepth) {
      return Errorf("yaml: aliases expand deeper than %d levels", kMaxExpandDepth);
    }
    // The test comes before the increment, so with max_nodes 3 the fourth call fails. Mapping keys
    // and the mappings named by a merge key do not pass through here and are not counted.
    if (visited_ >= budget_.max_nodes) {
      return Errorf("yaml: expanding the document's aliases visits more than %d nodes",
                    budget_.max_nodes);
    }
    ++visited_;
    const Node& n = Unwrap(in);
    std::string out;
    switch (n.kind) {
      case Kind::kScalar: {
        auto s = Scalar(n);
        if (!s.ok()) return s.error();
        out = std::move(*s);
        break;
      }
      case Kind::kSequence: {
        out = "[";
        for (size_t i = 0; i < n.children.size(); ++i) {
          auto v = Value(*n.children[i], depth + 1);
          if (!v.ok()) return v.error();
          if (i > 0) out += ",";
          out += *v;
          if (auto e = Charge(out.size())) return e;
        }
        out += "]";
        break;
      }
      case Kind::kMapping: {
        std::vector<std::pair<std::string, std::string>> pairs;
        if (auto e = Pairs(n, depth, pairs)) return e;
        out = "{";
        for (size_t i = 0; i < pairs.size(); ++i) {
          if (i > 0) out += ",";
          out += JSONString(pairs[i].first) + ":" + pairs[i].second;
          if (auto e = Charge(out.size())) return e;
        }
        out += "}";
        break;
      }
      case Kind::kAlias:
        return vt::core::Error("yaml: an alias without its node");
    }
    if (auto e = Charge(out.size())) return e;
    return out;
  }

 private:
  // Compares the length of one string, not a running total. A child's text is charged again as
  // part of its parent's, so the last check, at the root, covers the whole output.
  vt::core::Error Charge(size_t bytes) const {
    if (bytes > budget_.max_bytes) {
      return Errorf("yaml: the expanded document exceeds %d bytes", budget_.max_bytes);
    }
    return {};
  }

  static Result<std::string> Scalar(const Node& n) {
    const std::string tag = ShortTag(n);
    if (tag == "!!null") return std::string("null");
    if (tag == "!!bool") {
      const char c = n.value.empty() ? 'f' : n.value[0];
      return std::string(c == 't' || c == 'T' ? "true" : "false");
    }
    if (tag == "!!int") {
      std::string_view s = n.value;
      int base = 10;
      bool neg = false;
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        base = s[1] == 'o' ? 8 : 16;
        s.remove_prefix(2);
      } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
      }
      // No machine integer is involved, so a long decimal keeps its digits: -007 becomes -7, 000
      // becomes 0, and -0 loses its sign. An empty value or a lone sign leaves no digits and is an
      // error.
      if (base == 10) {
        // Decimal digits are exact as written (with leading zeros dropped).
        size_t z = 0;
        while (z + 1 < s.size() && s[z] == '0') ++z;
        std::string digits(s.substr(z));
        if (digits.empty()) return Errorf("yaml: invalid integer %q", n.value);
        return (neg && digits != "0" ? "-" : "") + digits;
      }
      // strtoull sets errno on overflow but does not clear it on success, so it is reset first.
      // 0x1F gives 31 and 0o17 gives 15.
      errno = 0;
      const std::string text(s);
      unsigned long long v = std::strtoull(text.c_str(), nullptr, base);
      if (errno == ERANGE) return Errorf("yaml: integer %s is out of range", n.value);
      return std::to_string(v);
    }
    if (tag == "!!float") {
      const std::string text = n.value;
      errno = 0;
      double d = std::strtod(text.c_str(), nullptr);
      // strtod reads nothing from .inf or .nan because of the leading dot and returns 0, which is
      // finite, so the letter n is what rejects them. 1e999 overflows to infinity and fails the
      // first test.
      if (!std::isfinite(d) || text.find_first_of("nN") != std::string::npos) {
        return Errorf("yaml: float %s has no JSON form", n.value);
      }
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.17g", d);
      return std::string(buf);
    }
    return JSONString(n.value);
  }

  // A key's text as a JSON object key: strings as they are, other scalars in their JSON form.
  Result<std::string> KeyText(const Node& key) {
    const Node& k = Unwrap(key);
    if (k.kind != Kind::kScalar) return vt::core::Error("yaml: a mapping key that is not a scalar");
    // A key with an explicit tag keeps its text as written: !!int 0x10 gives "0x10", while an
    // untagged 0x10 that resolves to an integer gives "16".
    if (ShortTag(k) == "!!str" || !k.tag.empty()) return k.value;
    return Scalar(k);
  }

  // The pairs of a mapping after its merge keys are applied, each key once (a later pair wins).
  vt::core::Error Pairs(const Node& n, int depth,
                        std::vector<std::pair<std::string, std::string>>& out) {
    // Maps a key to its slot in out. A repeated key overwrites the value there but keeps the first
    // position: {a: 1, b: 2, a: 3} gives a 3, then b 2.
    std::map<std::string, size_t> index;
    auto put = [&](std::string key, std::string value, bool replace) {
      auto it = index.find(key);
      if (it == index.end()) {
        index.emplace(key, out.size());
        out.emplace_back(std::move(key), std::move(value));
      } else if (replace) {
        out[it->second].second = std::move(value);
      }
    };
    // Held back until the mapping's own pairs are in, so the place of the merge key among them
    // does not matter: {<<: {a: 1, b: 2}, a: 3} gives a 3, then b 2.
    std::vector<std::pair<std::string, std::string>> merged;
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& key = *n.children[i];
      const Node& value = *n.children[i + 1];
      if (IsMergeKey(key)) {
        const Node& v = Unwrap(value);
        std::vector<const Node*> sources;
        if (v.kind == Kind::kMapping) {
          sources.push_back(&v);
        } else if (v.kind == Kind::kSequence) {
          for (const auto& c : v.children) sources.push_back(&Unwrap(*c));
        }
        if (sources.empty()) return vt::core::Error("yaml: a merge key needs a mapping");
        for (const Node* src : sources) {
          if (src->kind != Kind::kMapping) {
            return vt::core::Error("yaml: a merge key needs mappings");
          }
          std::vector<std::pair<std::string, std::string>> from;
          if (auto e = Pairs(*src, depth + 1, from)) return e;
          for (auto& p : from) merged.push_back(std::move(p));
        }
        continue;
      }
      auto k = KeyText(key);
      if (!k.ok()) return k.error();
      auto v = Value(value, depth + 1);
      if (!v.ok()) return v.error();
      put(std::move(*k), std::move(*v), true);
    }
    // Merged pairs fill in only what the mapping lacks; among them the first source wins.
    for (auto& p : merged) put(std::move(p.first), std::move(p.second), false);
    return {};
  }

  ExpandBudget budget_;
  size_t visited_ = 0;
};

}  // namespace

// A quoted "<<" without a tag is an ordinary key. The expansion measuring uses this test too, so a
// change here affects both the sizes and the JSON.
bool IsMergeKey(const Node& key) {
  return key.kind == Kind::kScalar && key.value == "<<" &&
         ((key.style == Style::kPlain && key.tag.empty()) || key.tag == "!!merge");
}

Result<std::string> ToJSON(const Node& node, ExpandBudget budget) {
  try {
    return Converter(budget).Value(node, 0);
  } catch (const std::bad_alloc&) {
    return vt::core::Error("yaml: out of memory expanding the document");
  }
}

}  // namespace morva::yaml
