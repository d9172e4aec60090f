/*
 * Turns a component written as a generic map or a YAML node into its record. ReadComponent picks
 * the form, the type is inferred through the provider, and the shape says which reserved keys to
 * collect; the three typed readers then move those fields into their own records. Processors are
 * gathered raw at first, and ReadProcessing reads each of them in turn as a labelled component.
 */
#include "morva/internal/component/config_read.h"

#include <utility>

#include "morva/internal/docs/inference.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/value/type.h"
#include "morva/internal/yaml/value.h"
#include "pkg/core/sprintf.h"

namespace morva::component {
namespace {

using value::Value;
using vt::core::Error;

vt::core::Result<ComponentFields> FromMap(const docs::Provider& provider, docs::Type kind,
                                          const Value& v, ReadShape shape) {
  auto cand = docs::GetInferenceCandidateFromMap(provider, kind, v);
  if (!cand.ok()) {
    return docs::NewLintError(0, docs::LintComponentNotFound, cand.error()).ToError();
  }
  ComponentFields out;
  out.Type = cand->Name;
  const auto& o = v.object();
  if (shape.label) {
    auto it = o.find(std::string_view("label"));
    // A label that is not a string is ignored, so {"label":5,"a_in":{}} reads with an empty label.
    if (it != o.end() && it->second.is(value::Kind::kString)) out.Label = it->second.str().str();
  }
  if (shape.processors) {
    auto it = o.find(std::string_view("processors"));
    if (it != o.end()) {
      // Unlike a label, a processor list of the wrong kind fails the whole read.
      if (!it->second.is(value::Kind::kArray)) {
        return vt::core::Errorf("processors: unexpected value, expected array got %v",
                                value::ValueTypeName(it->second));
      }
      out.Processors = it->second.array();
    }
  }
  // The key named after the type wins over "plugin". {"type":"a_in","plugin":{"y":2}} has no
  // "a_in" key, so the plugin is {"y":2}; with neither key, Plugin keeps its default value.
  if (auto it = o.find(std::string_view(out.Type)); it != o.end()) {
    out.Plugin = it->second;
  } else if (auto p = o.find(std::string_view("plugin")); p != o.end()) {
    out.Plugin = p->second;
  }
  return out;
}

vt::core::Result<ComponentFields> FromYAML(const docs::Provider& provider, docs::Type kind,
                                           const yaml::NodePtr& node, ReadShape shape) {
  auto cand = docs::GetInferenceCandidateFromYAML(provider, kind, *node);
  if (!cand.ok()) {
    return docs::NewLintError(node->line, docs::LintComponentNotFound, cand.error()).ToError();
  }
  ComponentFields out;
  out.Type = cand->Name;
  if (node->kind == yaml::Kind::kMapping) {
    // A mapping's children alternate key and value, hence the step of two; the bound keeps i + 1
    // inside the list.
    for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
      const yaml::NodePtr& key = node->children[i];
      const yaml::NodePtr& val = node->children[i + 1];
      if (shape.label && key->value == "label") out.Label = val->value;
      if (shape.processors && key->value == "processors") {
        // Each element stays a node reference, to be read later. A scalar has no children, so
        // "processors: x" gives an empty list.
        for (const auto& c : val->children) out.Processors.push_back(yaml::NodeValue(c));
      }
    }
  }
  out.Plugin = yaml::NodeValue(docs::GetPluginConfigYAML(out.Type, *node));
  return out;
}

}  // namespace

vt::core::Result<ComponentFields> ReadComponent(const docs::Provider& provider, docs::Type kind,
                                                const Value& v, ReadShape shape) {
  if (v.is(value::Kind::kObject)) return FromMap(provider, kind, v, shape);
  if (yaml::NodePtr node = yaml::AsNode(v)) return FromYAML(provider, kind, node, shape);
  return vt::core::Errorf("unexpected value, expected object, got %v", value::ValueTypeName(v));
}

vt::core::Result<TypedConfig> ReadTyped(const docs::Provider& provider, docs::Type kind,
                                        const Value& v) {
  // With both flags off, "label" and "processors" are not collected, so a buffer with a "label"
  // key is read without one.
  auto f = ReadComponent(provider, kind, v, ReadShape{});
  if (!f.ok()) return f.error();
  return TypedConfig{std::move(f->Type), std::move(f->Plugin)};
}

vt::core::Result<LabelledConfig> ReadLabelled(const docs::Provider& provider, docs::Type kind,
                                              const Value& v) {
  auto f = ReadComponent(provider, kind, v, ReadShape{.label = true});
  if (!f.ok()) return f.error();
  return LabelledConfig{std::move(f->Label), std::move(f->Type), std::move(f->Plugin)};
}

vt::core::Result<ProcessingConfig> ReadProcessing(const docs::Provider& provider, docs::Type kind,
                                                  const Value& v) {
  auto f = ReadComponent(provider, kind, v, ReadShape{.label = true, .processors = true});
  if (!f.ok()) return f.error();
  // The raw processors are not moved here, because the loop below still reads them.
  ProcessingConfig c{std::move(f->Label), std::move(f->Type), std::move(f->Plugin), {}};
  for (size_t i = 0; i < f->Processors.size(); i++) {
    auto p = ReadLabelled(provider, docs::TypeProcessor, f->Processors[i]);
    // The index counts from zero and the cause stays wrapped: a bad second processor gives "1: "
    // followed by its own message.
    if (!p.ok()) return vt::core::Errorf("%v: %w", i, p.error());
    c.Processors.push_back(std::move(*p));
  }
  return c;
}

}  // namespace morva::component
