/*
 * Checks a parsed configuration tree against component and field specs through three LintYAML
 * overloads that call one another. The component overload works out which component a mapping
 * configures, gets its spec from the provider and passes the config to the field overload. That
 * one descends through arrays and maps, sends component fields back to the first and nested
 * objects to the field-list overload, which matches keys to specs and hands each value on.
 * Findings are returned upwards and appended, so they come in the order of the checks, not of the
 * lines. The context travels by reference, carrying the configuration and the linters compiled so
 * far.
 */
#include "morva/internal/docs/yaml_lint.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "morva/internal/docs/conversion.h"
#include "morva/internal/docs/inference.h"
#include "pkg/core/sprintf.h"

namespace morva::docs {
namespace {

using vt::core::Error;
using vt::core::Sprintf;
using yaml::Kind;
using yaml::NodePtr;

void Append(std::vector<Lint>& out, std::vector<Lint> more) {
  for (auto& l : more) out.push_back(std::move(l));
}

Lint ErrorAt(int line, LintType type, std::string what) {
  return NewLintError(line, type, Error(std::move(what)));
}

// The pairs of a mapping as (key, value); none for any other node.
std::vector<std::pair<NodePtr, NodePtr>> Pairs(const NodePtr& node) {
  std::vector<std::pair<NodePtr, NodePtr>> out;
  if (node == nullptr || node->kind != Kind::kMapping) return out;
  // Children alternate between key and value. Requiring i + 1 to be in range drops a last key
  // without a value: three children give only the pair (0, 1).
  for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
    out.emplace_back(node->children[i], node->children[i + 1]);
  }
  return out;
}

// The component's name: the text of the first "type" key, else the one candidate among the keys
// before it (all keys when there is none).
std::optional<std::string> ComponentName(const Provider& provider, Type kind, const NodePtr& node) {
  std::vector<std::string> keys;
  for (const auto& kv : Pairs(node)) {
    if (kv.first->value == "type") {
      // A type that is empty or not a scalar names nothing but still ends the scan, so the keys
      // collected before it remain the only candidates.
      if (!kv.second->value.empty() && kv.second->kind == Kind::kScalar) return kv.second->value;
      break;
    }
    keys.push_back(kv.first->value);
  }
  auto cand = GetInferenceCandidateFromList(provider, kind, keys);
  if (!cand.ok()) return std::nullopt;
  return cand->Name;
}

bool IsComponentType(const FieldSpec& f) { return IsCoreComponent(f.Type).has_value(); }

// Lints the pairs of one mapping and of the mappings merged into it. The recursion shares `met`,
// so a required field that only a merged mapping holds is not reported missing by the caller.
// Findings in a merged mapping carry the lines where its keys are written. A key written twice is
// linted both times.
std::vector<Lint> LintObjectPairs(const FieldSpecs& fs, const std::map<std::string, FieldSpec>& by,
                                  std::set<std::string>& met, LintContext& ctx, const NodePtr& node,
                                  int depth) {
  std::vector<Lint> out;
  for (const auto& kv : Pairs(node)) {
    const NodePtr& key = kv.first;
    const NodePtr& value = kv.second;
    if (yaml::IsMergeKey(*key) && value->kind == Kind::kAlias && value->target != nullptr) {
      // Aliases can only name finished anchors, so the depth only guards against a long chain.
      if (depth < 64) Append(out, LintObjectPairs(fs, by, met, ctx, value->target, depth + 1));
      continue;
    }
    auto it = by.find(key->value);
    if (it != by.end()) {
      // `node` is the mapping that directly holds the value, so for a merged key the omit rule
      // gets the merged mapping as parent, not the one with the merge key.
      Append(out, lintYAMLFromOmit(fs, node, value, it->second));
      Append(out, LintYAML(it->second, ctx, value));
      met.insert(key->value);
      continue;
    }
    // An unknown key passes when its value is an alias: `x: *base` gives no lint, while `x: 1`
    // gives "field x not recognised".
    if (value->kind == Kind::kAlias) continue;
    out.push_back(ErrorAt(key->line, LintUnknown, Sprintf("field %v not recognised", key->value)));
  }
  return out;
}

// The field's lint function; one compiled from lint-mapping text is kept in the context.
LintFunc LintFuncOf(LintContext& ctx, const FieldSpec& f) {
  const std::string& text = !f.lintMapping.empty() ? f.lintMapping : f.Linter;
  // These cases bypass the cache, which is keyed by mapping text. A custom function does so even
  // when the field has text as well.
  if (f.customLintFn || text.empty() || ctx.conf.TarquishEnv == nullptr) {
    return f.GetLintFunc(ctx.conf.TarquishEnv.get());
  }
  // The flags belong to the key so that fields with equal text but different flags get separate
  // entries. With neither flag set, `root = 1` is stored as that text, the byte \x01 and `--`.
  std::string key = text;
  key += f.Interpolated ? "\x01i" : "\x01-";
  key += f.Tarquish ? "t" : "-";
  auto it = ctx.compiledLinters.find(key);
  if (it == ctx.compiledLinters.end()) {
    it = ctx.compiledLinters.emplace(std::move(key), f.GetLintFunc(ctx.conf.TarquishEnv.get()))
             .first;
  }
  return it->second;
}

}  // namespace

std::vector<Lint> lintYAMLFromOmit(const FieldSpecs& parent_fields, const NodePtr& parent,
                                   const NodePtr& value, const FieldSpec& f) {
  auto [reason, omit] = shouldOmitYAML(f, parent_fields, value, parent);
  if (!omit) return {};
  // The lint sits on the value's line, which differs from the key's when the value starts further
  // down.
  return {ErrorAt(value->line, LintShouldOmit, reason)};
}

std::vector<Lint> customLintFromYAML(LintContext& ctx, const NodePtr& node, const FieldSpec& f) {
  LintFunc fn = LintFuncOf(ctx, f);
  if (!fn) return {};
  ToValueConfig conf;
  conf.Passive = true;
  conf.FallbackToAny = true;
  auto v = YAMLToValue(f, node, conf);
  // A value that cannot be converted gives no lint here; the shape checks in the calling LintYAML
  // still run on the node.
  if (!v.ok()) return {};
  int line = node->line;
  if (node->kind == Kind::kScalar && node->style == yaml::Style::kLiteral) line++;
  return fn(ctx, line, node->column, *v);
}

std::vector<Lint> LintYAML(LintContext& ctx, Type kind, const NodePtr& node) {
  // Returning before inference keeps `{}` from being reported as a component of unknown type.
  // Aliases and other non-mappings end here too.
  if (node == nullptr || node->children.empty() || node->kind != Kind::kMapping) return {};
  if (ctx.conf.DocsProvider == nullptr) return {};
  auto name = ComponentName(*ctx.conf.DocsProvider, kind, node);
  // The later checks need both a name and a spec, so lacking either ends this component with a
  // single warning.
  if (!name) {
    return {NewLintWarning(node->line, LintComponentMissing, "unable to infer component type")};
  }
  auto spec = ctx.conf.DocsProvider->GetDocs(*name, kind);
  if (!spec) {
    return {NewLintWarning(node->line, LintComponentNotFound,
                           Sprintf("failed to obtain docs for %v type %v", kind, *name))};
  }
  std::vector<Lint> out;
  if (ctx.conf.RejectDeprecated && spec->Status == StatusDeprecated) {
    out.push_back(
        ErrorAt(node->line, LintDeprecated, Sprintf("component %v is deprecated", spec->Name)));
  }
  const auto pairs = Pairs(node);
  bool has_name_key = false;
  // The config under the component's own name is linted first, wherever it stands among the keys,
  // so its findings precede those of its siblings. The second loop then skips that key.
  for (const auto& kv : pairs) {
    if (kv.first->value == *name) {
      has_name_key = true;
      Append(out, LintYAML(spec->Config, ctx, kv.second));
      break;
    }
  }
  const auto reserved = ReservedFieldsByType(kind);
  bool label_met = false;
  for (const auto& kv : pairs) {
    const std::string& key = kv.first->value;
    if (key == *name || key == "type") continue;
    if (key == "plugin") {
      if (!has_name_key && spec->Plugin) {
        Append(out, LintYAML(spec->Config, ctx, kv.second));
      } else {
        out.push_back(ErrorAt(kv.first->line, LintShouldOmit, "plugin object is ineffective"));
      }
    }
    auto r = reserved.find(key);
    if (r != reserved.end()) {
      // The key's presence alone meets the label requirement; its value is judged by the reserved
      // field's spec below.
      if (key == "label") label_met = true;
      Append(out, lintYAMLFromOmit(spec->Config.Children, node, kv.second, r->second));
      Append(out, LintYAML(r->second, ctx, kv.second));
      continue;
    }
    out.push_back(ErrorAt(
        kv.first->line, LintUnknown,
        Sprintf("field %v is invalid when the component type is %v (%v)", key, *name, kind)));
  }
  // Tested after the loop because the label may be the last key. Kinds whose reserved fields have
  // no label are exempt.
  if (ctx.conf.RequireLabels && reserved.count("label") != 0 && !label_met && *name != "resource") {
    out.push_back(
        ErrorAt(node->line, LintMissingLabel, Sprintf("label is required for %s", spec->Name)));
  }
  return out;
}

std::vector<Lint> LintYAML(const FieldSpec& f, LintContext& ctx, const NodePtr& node) {
  std::vector<Lint> out;
  if (node == nullptr) return out;
  if (ctx.conf.RejectDeprecated && f.IsDeprecated) {
    out.push_back(ErrorAt(node->line, LintDeprecated, Sprintf("field %v is deprecated", f.Name)));
  }
  // Runs ahead of the shape checks, whose early returns would otherwise keep a wrongly shaped
  // value from the field's own linter.
  Append(out, customLintFromYAML(ctx, node, f));
  if (f.Kind == Kind2DArray || f.Kind == KindArray) {
    if (node->kind != Kind::kSequence) {
      out.push_back(ErrorAt(node->line, LintExpectedArray, "expected array value"));
      return out;
    }
    // Each level peels off one dimension: for `[[1], [2]]` in a 2D field, the inner lists are
    // linted with the array spec and their numbers with the scalar one.
    const FieldSpec item = (f.Kind == Kind2DArray ? f.Array() : f.Scalar());
    for (const auto& c : node->children) Append(out, LintYAML(item, ctx, c));
    return out;
  }
  if (f.Kind == KindMap) {
    if (node->kind != Kind::kMapping) {
      out.push_back(ErrorAt(node->line, LintExpectedObject,
                            Sprintf("expected object value, got %v", yaml::ShortTag(*node))));
      return out;
    }
    const FieldSpec item = f.Scalar();
    // Map keys are free, so only the values are linted.
    for (const auto& kv : Pairs(node)) Append(out, LintYAML(item, ctx, kv.second));
    return out;
  }
  // The order matters: a component type is tested before children, and children before the plain
  // types, so an object field reaches the last branch only when it declares no children.
  if (auto kind = IsCoreComponent(f.Type)) {
    Append(out, LintYAML(ctx, *kind, node));
  } else if (!f.Children.empty()) {
    Append(out, LintYAML(f.Children, ctx, node));
  } else if (f.Type == FieldTypeBool || f.Type == FieldTypeString || f.Type == FieldTypeInt ||
             f.Type == FieldTypeFloat) {
    // Only the shape is checked here: `[1]` in an int field is an error, but any scalar text
    // passes this test.
    if (node->kind == Kind::kMapping || node->kind == Kind::kSequence) {
      out.push_back(ErrorAt(node->line, LintExpectedScalar, Sprintf("expected %v value", f.Type)));
    }
  } else if (f.Type == FieldTypeObject) {
    if (node->kind != Kind::kMapping && node->kind != Kind::kAlias) {
      out.push_back(ErrorAt(node->line, LintExpectedObject,
                            Sprintf("expected object value, got %v", yaml::ShortTag(*node))));
    }
  }
  return out;
}

std::vector<Lint> LintYAML(const FieldSpecs& fs, LintContext& ctx, const NodePtr& node) {
  // An alias is not followed here; LintObjectPairs follows one only under a merge key.
  if (node == nullptr || node->kind == Kind::kAlias) return {};
  if (node->kind != Kind::kMapping) {
    return {ErrorAt(node->line, LintExpectedObject,
                    Sprintf("expected object value, got %v", yaml::ShortTag(*node)))};
  }
  std::map<std::string, FieldSpec> by;
  // When specs repeat a name, the last one is used to lint the value.
  for (const auto& f : fs) by.insert_or_assign(f.Name, f);
  std::set<std::string> met;
  std::vector<Lint> out = LintObjectPairs(fs, by, met, ctx, node, 0);
  for (const auto& f : fs) {
    if (met.count(f.Name) != 0) continue;
    // A field is required only if it is scalar, has no children or default, is not a component and
    // is neither optional nor deprecated.
    if (f.IsOptional || f.IsDeprecated || f.Default.has_value() || IsComponentType(f) ||
        f.Kind != KindScalar || !f.Children.empty()) {
      continue;
    }
    met.insert(f.Name);  // a repeated spec reports once
    out.push_back(ErrorAt(node->line, LintMissing, Sprintf("field %v is required", f.Name)));
  }
  return out;
}

}  // namespace morva::docs
