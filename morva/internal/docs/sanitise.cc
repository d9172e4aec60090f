/*
 * Rewrites YAML nodes in place by walking them alongside the specs. The SanitiseYAML overloads
 * call one another: a component resolves its type and hands its config to the field overload,
 * which spreads over arrays and maps and leads back to components, on to child fields or to the
 * scrubber. A mapping keeps keys and values alternately in one child list. Each mapping level
 * gathers the pairs to keep in a separate list and swaps it in at the end, so whatever was not
 * gathered disappears.
 */
#include "morva/internal/docs/sanitise.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/inference.h"
#include "morva/internal/docs/mapping_language.h"
#include "morva/internal/yaml/value.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using vt::core::Error;
using yaml::Kind;
using yaml::NodePtr;

// Both text and tag must match: a scalar with the text null but another tag, such as a string, is
// not null here.
bool IsNull(const yaml::Node& n) {
  return n.kind == Kind::kScalar && n.value == "null" && yaml::ShortTag(n) == "!!null";
}

Error Scrub(const FieldSpec& f, const NodePtr& node) {
  auto v = yaml::DecodeValue(*node);
  if (!v.ok()) return v.error();
  auto scrubbed = ScrubValue(f, *v);
  if (!scrubbed.ok()) return scrubbed.error();
  // The assignment below overwrites the whole node, comment included, so the comment is saved
  // first. Assigning into the node, not replacing the pointer, lets the parent's child list see
  // the new value.
  std::string comment = node->comment;
  NodePtr encoded = yaml::EncodeValue(*scrubbed);
  *node = *encoded;
  node->comment = std::move(comment);
  return {};
}

// The operation of a field on one node of its value.
Error SanitiseOne(const FieldSpec& f, const NodePtr& node, const SanitiseConfig& conf) {
  // The first match wins, so a scrubber is consulted only for a field that is neither a component
  // nor has children.
  if (auto kind = IsCoreComponent(f.Type)) return SanitiseYAML(*kind, node, conf);
  if (!f.Children.empty()) return SanitiseYAML(f.Children, node, conf);
  if (!f.Scrubber.empty()) return Scrub(f, node);
  return {};
}

}  // namespace

Error SanitiseYAML(Type kind, const NodePtr& node, const SanitiseConfig& conf) {
  if (node == nullptr || node->kind != Kind::kMapping) return {};
  std::vector<NodePtr> out;
  const auto& c = node->children;
  const size_t pairs = c.size() / 2;
  auto key = [&](size_t i) -> const NodePtr& { return c[2 * i]; };
  auto val = [&](size_t i) -> const NodePtr& { return c[2 * i + 1]; };

  // The label gets its own pass so that it comes out first wherever it stood. Only the first label
  // key is considered.
  for (size_t i = 0; i < pairs; i++) {
    if (key(i)->value != "label") continue;
    if (!shouldOmitYAML(LabelField(), {}, val(i), node).second) {
      out.push_back(key(i));
      out.push_back(val(i));
    }
    break;
  }

  std::string name;
  std::vector<std::string> keys;
  // An empty type is skipped as if absent. The keys matter only when no type is found, and then
  // the loop has run to the end, so the list is complete for inference.
  for (size_t i = 0; i < pairs; i++) {
    if (key(i)->value == "type") {
      if (val(i)->value.empty()) continue;
      name = val(i)->value;
      if (!conf.RemoveTypeField) {
        out.push_back(key(i));
        out.push_back(val(i));
      }
      break;
    }
    keys.push_back(key(i)->value);
  }
  if (conf.DocsProvider == nullptr) return Error("sanitising needs a docs provider");
  if (name.empty()) {
    // An empty mapping gives inference nothing to go on and is left as it is, not reported as an
    // error.
    if (c.empty()) return {};
    auto cand = GetInferenceCandidateFromList(*conf.DocsProvider, kind, keys);
    if (!cand.ok()) return cand.error();
    name = cand->Name;
  }
  auto spec = conf.DocsProvider->GetDocs(name, kind);
  if (!spec) return Error(vt::core::Sprintf("failed to obtain docs for %v type %v", kind, name));

  bool found = false;
  for (size_t i = 0; i < pairs; i++) {
    // Renaming the key first lets the next line match it: with type plug, the key plugin becomes
    // plug. A null plugin value keeps its key and is dropped later.
    if (spec->Plugin && key(i)->value == "plugin" && !IsNull(*val(i))) key(i)->value = name;
    if (key(i)->value != name) continue;
    VT_RETURN_IF_ERROR(SanitiseYAML(spec->Config, val(i), conf));
    out.push_back(key(i));
    out.push_back(val(i));
    found = true;
    break;
  }
  if (!found && conf.RemoveTypeField) {
    NodePtr skeleton = ToYAML(spec->Config, conf.ForExample);
    // The skeleton goes through the same rules as written configuration, so filters, deprecation
    // and scrubbers apply to it too.
    VT_RETURN_IF_ERROR(SanitiseYAML(spec->Config, skeleton, conf));
    out.push_back(yaml::Node::Scalar(name));
    out.push_back(std::move(skeleton));
  }

  const auto reserved = ReservedFieldsByType(kind);
  for (size_t i = 0; i < pairs; i++) {
    const std::string& k = key(i)->value;
    // These keys were settled above, and an unused plugin key is dropped here. Other keys survive
    // only if reserved for this kind, in their original order.
    if (k == "type" || k == "label" || k == "plugin" || k == name) continue;
    auto r = reserved.find(k);
    if (r == reserved.end()) continue;
    if (shouldOmitYAML(r->second, {}, val(i), node).second) continue;
    VT_RETURN_IF_ERROR(SanitiseYAML(r->second, val(i), conf));
    out.push_back(key(i));
    out.push_back(val(i));
  }
  node->children = std::move(out);
  return {};
}

Error SanitiseYAML(const FieldSpec& f, const NodePtr& node, const SanitiseConfig& conf) {
  if (node == nullptr) return {};
  if (f.Kind == KindArray) {
    for (const auto& item : node->children) VT_RETURN_IF_ERROR(SanitiseOne(f, item, conf));
    return {};
  }
  if (f.Kind == KindMap) {
    // Values sit at odd positions, so starting at 1 and stepping by 2 skips the keys.
    for (size_t i = 1; i < node->children.size(); i += 2) {
      VT_RETURN_IF_ERROR(SanitiseOne(f, node->children[i], conf));
    }
    return {};
  }
  if (f.Kind == Kind2DArray) {
    for (const auto& row : node->children) {
      for (const auto& item : row->children) VT_RETURN_IF_ERROR(SanitiseOne(f, item, conf));
    }
    return {};
  }
  return SanitiseOne(f, node, conf);
}

Error SanitiseYAML(const FieldSpecs& fs, const NodePtr& node, const SanitiseConfig& conf) {
  if (node == nullptr || node->kind != Kind::kMapping) return {};
  std::map<std::string, NodePtr> table;
  for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
    // A repeated key overwrites the earlier one: url: a followed by url: b leaves b.
    table.insert_or_assign(node->children[i]->value, node->children[i + 1]);
  }
  std::vector<NodePtr> out;
  for (const FieldSpec& f : fs) {
    if (f.IsDeprecated && conf.RemoveDeprecated) continue;
    auto it = table.find(f.Name);
    if (it == table.end()) continue;
    // Filter and omit rule see the value before it is sanitised, and a rejected field is never
    // descended into, so its contents cannot cause a failure.
    if (conf.Filter && !conf.Filter(f, it->second)) continue;
    if (shouldOmitYAML(f, fs, it->second, node).second) continue;
    VT_RETURN_IF_ERROR(SanitiseYAML(f, it->second, conf));
    out.push_back(yaml::Node::Scalar(f.Name));
    out.push_back(it->second);
    table.erase(it);  // a field named twice in the specs comes out once
  }
  node->children = std::move(out);
  return {};
}

}  // namespace morva::docs
