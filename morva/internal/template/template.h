#pragma once

// Component templates: a YAML document that defines a new cache, input, output, processor or
// rate-limit component by its documentation, the fields an instance accepts and a mapping that
// turns those field values into the configuration of an existing component. Registering one
// adds a constructor under the template's name to a registry; that constructor renders the
// instance's block through the mapping and builds the resulting configuration.
//
// The document is outside input: it is parsed with the YAML layer's limits, and the mapping
// runs under the mapping language's step and byte budget on every render.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/component/metrics/namespaced.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/lint.h"
#include "morva/internal/value/value.h"
#include "morva/internal/yaml/yaml.h"
#include "morva/public/tarquish/executor.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"

namespace morva::tmpl {

struct FieldConfig {
  std::string Name;
  std::string Description;
  std::optional<std::string> Type;  // absent differs from empty
  std::optional<std::string> Kind;
  std::optional<value::Value> Default;
  bool Advanced = false;

  // The field's spec: "missing type field" without a type, "unrecognised scalar type: %v" for
  // a kind other than scalar, map or list.
  vt::core::Result<docs::FieldSpec> FieldSpec() const;
};

struct TestConfig {
  std::string Name;
  yaml::NodePtr Config;    // the block to render, with its positions
  yaml::NodePtr Expected;  // none when not given
};

// The decoded document; decoding applies no defaults.
struct Config {
  std::string Name;
  std::string Type;
  std::string Status;
  std::vector<std::string> Categories;
  std::string Summary;
  std::string Description;
  std::vector<FieldConfig> Fields;
  std::string Mapping;
  std::string MetricsMapping;
  std::vector<TestConfig> Tests;

  // Fields converted in order ("field %v: %w" with the zero-based position); status "stable"
  // when empty; a plug-in spec.
  vt::core::Result<docs::ComponentSpec> ComponentSpec() const;
};

// The schemas of the document and of one field entry, built afresh on each call.
docs::FieldSpecs ConfigSpec();
docs::FieldSpecs FieldConfigSpec();

// Lints a YAML tree against a field list; the linter itself lives with the tooling.
using FieldsLinter =
    std::function<std::vector<docs::Lint>(const docs::FieldSpecs& spec, const yaml::Node& node)>;

struct ReadConfig {
  Config Conf;
  std::vector<docs::Lint> Lints;
};
// Decodes a document, and lints it against ConfigSpec when a linter is given. A document that
// is not YAML or holds a value of the wrong shape fails with the YAML layer's error.
vt::core::Result<ReadConfig> ReadConfigYAML(std::string_view text,
                                            const FieldsLinter& linter = nullptr);

// A template ready to render: immutable, shared by every component built from it.
struct compiled {
  docs::ComponentSpec spec;
  std::shared_ptr<pub::tarquish::Executor> mapping;
  component::metrics::MappingPtr metricsMapping;  // null: none

  // The metrics mapping of one instance, with $label set to the instance's label; null when the
  // template has none.
  component::metrics::MappingPtr MetricsMappingFor(const std::string& label) const;
};
using CompiledPtr = std::shared_ptr<const compiled>;

// "parse mapping: %v" (the failure with its line, character and a caret), "parse metrics
// mapping: %w", or the component spec's error.
vt::core::Result<CompiledPtr> compile(const Config& conf);

// The configuration the template renders for an instance's block: "invalid config for
// template component: %w" when the block does not convert by the fields, "mapping failed for
// template component: %w", "mapping for template component resulted in invalid config: %w"
// for text that is not JSON, and an error saying so when the mapping deletes the root.
vt::core::Result<value::Value> Render(const compiled& t, const yaml::NodePtr& block);
vt::core::Result<value::Value> Render(const compiled& t, value::Value block);

// What the registered constructor builds from one instance: the rendered configuration, with
// the instance's processors after the rendered ones for an input and before them for an
// output. Other kinds take the rendered configuration as it is.
struct Instance {
  std::string Label;
  value::Value Plugin;  // the instance's block
  value::Array Processors;
};
vt::core::Result<value::Value> RenderComponent(const compiled& t, const Instance& instance);

// "unable to register template for component type %v"
vt::core::Error ErrUnsupportedKind(std::string_view type);

// Registration into a registry (bundle::BasicEnvironment). The registry's configuration records
// and components belong to the runtime, so the caller supplies, per kind, how to read an
// instance out of its record (`to_instance`) and how to build a rendered configuration through
// the management handle (`build`). `Kinds` has members cache, input, output, processor and
// rate_limit, each with those two callables:
//   to_instance(const Config&) -> Instance
//   build(const value::Value& rendered, the set's management handle, extra...) -> Result<C>
// or, for a build that also needs the template and the instance (its metrics mapping and label),
//   build(const compiled&, const Instance&, const value::Value& rendered, handle, extra...)
template <class Set, class Hooks>
vt::core::Error AddTemplateTo(Set& set, const CompiledPtr& t, const Hooks& hooks) {
  using Ctor = typename Set::Constructor;
  Ctor ctor = [t, hooks](const auto& conf, const auto& mgr, auto... extra) {
    Instance instance = hooks.to_instance(conf);
    if constexpr (requires { hooks.build(*t, instance, value::Value(), mgr, extra...); }) {
      using R = decltype(hooks.build(*t, instance, value::Value(), mgr, extra...));
      vt::core::Result<value::Value> rendered = RenderComponent(*t, instance);
      if (!rendered.ok()) return R(rendered.error());
      return hooks.build(*t, instance, *rendered, mgr, std::move(extra)...);
    } else {
      using R = decltype(hooks.build(value::Value(), mgr, extra...));
      vt::core::Result<value::Value> rendered = RenderComponent(*t, instance);
      if (!rendered.ok()) return R(rendered.error());
      return hooks.build(*rendered, mgr, std::move(extra)...);
    }
  };
  return set.Add(std::move(ctor), t->spec);
}

template <class Env, class Kinds>
vt::core::Error registerTemplate(Env& env, const CompiledPtr& t, const Kinds& kinds) {
  const std::string& type = t->spec.Type;
  if (type == docs::TypeCache) return AddTemplateTo(*env.caches, t, kinds.cache);
  if (type == docs::TypeInput) return AddTemplateTo(*env.inputs, t, kinds.input);
  if (type == docs::TypeOutput) return AddTemplateTo(*env.outputs, t, kinds.output);
  if (type == docs::TypeProcessor) return AddTemplateTo(*env.processors, t, kinds.processor);
  if (type == docs::TypeRateLimit) return AddTemplateTo(*env.rateLimits, t, kinds.rate_limit);
  return ErrUnsupportedKind(type);
}

// Reads, compiles and registers one template; the document's lints are not consulted.
template <class Env, class Kinds>
vt::core::Error RegisterTemplateYAML(Env& env, std::string_view text, const Kinds& kinds) {
  VT_ASSIGN_OR_RETURN(ReadConfig read, ReadConfigYAML(text));
  VT_ASSIGN_OR_RETURN(CompiledPtr t, compile(read.Conf));
  return registerTemplate(env, t, kinds);
}

}  // namespace morva::tmpl
